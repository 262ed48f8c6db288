#pragma once
// The settings as the application has them, read once the way the application reads them at
// start-up: media folders made, the settings file loaded or created, and what a killed live
// recording left empty removed.

#include "capture/audio_engine.h"
#include "config/app_config.h"
#include "config/owner.h"

class SettingsOwner final : public AppOwner {
  public:
    SettingsOwner() {
        loadSettingsAtStartUp(&config_);
        removeEmptyLiveMovies(mediaDirectoryPath());
    }
    AppConfig* getAppConfig() override { return &config_; }

  private:
    AppConfig config_{};
};
