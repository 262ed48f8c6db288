#pragma once
// The settings as the application has them, read once the way the application reads them at
// start-up: media folders made, the settings file loaded or created, and what a killed recording
// left settled.

#include "capture/audio_engine.h"
#include "config/app_config.h"
#include "config/owner.h"

class SettingsOwner final : public AppOwner {
  public:
    SettingsOwner() {
        loadSettingsAtStartUp(&config_);
        settleKilledMovies(mediaDirectoryPath());
    }
    AppConfig* getAppConfig() override { return &config_; }

  private:
    AppConfig config_{};
};
