#pragma once
// The devices need Qt's application object. It always draws off screen: the command line shows
// no window, and a display named but gone (an ended desktop, a closed SSH session) would
// otherwise end the process before anything is recorded.

#include <QGuiApplication>

#include <cstdlib>
#include <memory>

// Qt keeps the arguments it is given for as long as the application lives.
struct CliApplication {
    int argc = 1;
    char name[12] = "kestrel-cli";
    char* argv[2] = {name, nullptr};
    QGuiApplication app{argc, argv};
};

inline std::unique_ptr<CliApplication> makeApplication() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<CliApplication>();
}
