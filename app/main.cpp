// kestrel: the camcorder's window.

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main_app.h"
#include "config/log.h"
#include "config/version.h"
#include "platform/playback.h"
#include "platform/qt_log.h"
#include "platform/stop_signals.h"

namespace {

// Qt's own options ("-platform offscreen", "-style X") are single-dash words that only the
// application object understands; ours all begin with two dashes.
bool hasQtOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '-' && argv[i][1] != '\0' &&
            std::strcmp(argv[i], "-h") != 0)
            return true;
    return false;
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Help and usage errors need no window, so they are answered before Qt looks for a display.
// Returns the exit status, or -1 to go on.
int answerWithoutWindow(const QStringList& arguments, bool final, LaunchOptions* options) {
    QString message;
    switch (parseLaunchOptions(arguments, options, &message)) {
        case ParseResult::Help:
            std::fputs(launchUsage().toUtf8().constData(), stdout);
            return 0;
        case ParseResult::Error:
            if (!final) return -1;
            std::fprintf(stderr, "kestrel: %s\n%s", message.toUtf8().constData(),
                         launchUsage().toUtf8().constData());
            return 2;
        case ParseResult::Run:
            break;
    }
    return -1;
}

bool displayNamed(int argc, char** argv) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "-platform")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that none dies of them or runs a handler: the window reads
    // them and quits properly.
    StopSignals stopSignals;
    routeQtMessagesToLog();
    // Set at once, so that what Qt says while it starts is shown too.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--verbose")) logSetVerbose(true);
    // Answered as help is, without a window.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("kestrel %s\n", kKestrelVersion);
            return 0;
        }
    LaunchOptions options;
    const bool qtOptions = hasQtOptions(argc, argv);
    if (const int status = answerWithoutWindow(argumentsOf(argc, argv), !qtOptions, &options);
        status >= 0)
        return status;
    if (!displayNamed(argc, argv)) {
        std::fprintf(stderr,
                     "kestrel: there is no display to open the window on (DISPLAY is not set); "
                     "kestrel-cli records without one\n");
        return 1;
    }

    preferFfmpegMediaBackend();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));
    // The installed theme icon when there is one; the compiled-in copy when run from a build.
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("kestrel"), QIcon(QStringLiteral(":/desktop/kestrel-256.png"))));
    // Lets Wayland shells match the window to its menu entry.
    QApplication::setDesktopFileName(QStringLiteral("kestrel"));
    if (qtOptions) {
        // Qt has taken its own options out; what is left is ours.
        options = LaunchOptions();
        QStringList arguments = QApplication::arguments();
        arguments.removeFirst();
        if (const int status = answerWithoutWindow(arguments, true, &options); status >= 0)
            return status;
    }

    MainApp app(options);
    // Closing the window or a termination signal during a recording or an encoding first lets
    // it end properly; the application quits when it says it is ready.
    QObject::connect(&app, &MainApp::readyToQuit, &qapp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    app.quitOnTerminationSignals(stopSignals);
    app.applicationDidFinishLaunching();
    return QApplication::exec();
}
