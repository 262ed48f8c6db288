#pragma once
// What the engine (encoding job, recording threads) asks of whoever runs it: the application,
// the command-line tool or a test.

struct AppConfig;

class AppOwner {
public:
    virtual ~AppOwner() = default;
    virtual AppConfig* getAppConfig() = 0;
};
