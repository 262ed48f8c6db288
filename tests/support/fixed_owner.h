#pragma once
// An owner with settings of its own (the defaults unless a test changes them) and a media
// folder of its own, for tests and benchmarks that run the engine without the application.

#include <string>
#include <utility>

#include "config/app_config.h"
#include "config/owner.h"

class FixedOwner : public AppOwner {
  public:
    explicit FixedOwner(std::string media) : media_(std::move(media)) {}
    AppConfig* getAppConfig() override { return &config; }
    std::string mediaDirectoryPath() override { return media_; }

    AppConfig config = defaultAppConfig();

  private:
    std::string media_;
};
