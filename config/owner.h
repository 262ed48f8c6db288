#pragma once
// What the engine (encoding job, recording threads) asks of whoever runs it: the application,
// the command-line tool or a test.

#include <string>

#include "config/app_config.h"

class AppOwner {
  public:
    virtual ~AppOwner() = default;
    virtual AppConfig* getAppConfig() = 0;
    // Where new movies go; tests and tools may point it elsewhere.
    virtual std::string mediaDirectoryPath() { return mediaDirectory(); }
};
