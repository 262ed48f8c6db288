#pragma once
// What the screens may ask of the application. The screens hold a pointer to this and nothing
// else of the application, so they can be built and tested apart from the recording engine.

#include <QString>
#include <QUrl>

#include "config/owner.h"

// Screens that take turns in the window.
enum : int {
    SCREEN_MAIN = 0,
    SCREEN_SETTINGS = 1,
    SCREEN_CAPTURE = 2,
};

class MainAppOps : public AppOwner {
  public:
    // Library: a movie row's "Playback".
    virtual void playMovie(const QString& path) = 0;
    // Library: "Re-encoding" (fromBeginning 1) and "Finish the rest" (0) on a project.
    virtual void encodingProj(const QString& path, int fromBeginning) = 0;
    // Library: "Delete" on a project.
    virtual void removeProj(const QString& path) = 0;
    // Hands a request (the e-mail request) to the desktop. True when something took it.
    virtual bool openURL(const QUrl& url) = 0;
    // Settings screen: after every change of the shared settings record.
    virtual void saveConfig() = 0;
    // Swaps the screen shown in the window; pairs without a transition do nothing.
    virtual void makeACoolMoveFrom(int from, int to) = 0;
    // Capture screen's "Stop" (1); 2 when the application is leaving.
    virtual void stopCapturing(int reason) = 0;
    // Tells the user, in the window's message place, what went wrong or needs attention.
    virtual void tellUser(const QString& message) = 0;
    // Library: a project that a recording or an encoding (of any program) is using now.
    virtual bool projectIsBusy(const QString& path) = 0;
};
