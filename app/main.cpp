// kestrel: the camcorder's window.

#include <QApplication>
#include <QIcon>

#include <cstdio>

#include "app/main_app.h"
#include "platform/playback.h"

int main(int argc, char** argv) {
    preferFfmpegMediaBackend();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));
    // The installed theme icon when there is one; the compiled-in copy when run from a build.
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("kestrel"), QIcon(QStringLiteral(":/desktop/kestrel-256.png"))));
    // Lets Wayland shells match the window to its menu entry.
    QApplication::setDesktopFileName(QStringLiteral("kestrel"));

    LaunchOptions options;
    QString message;
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    switch (parseLaunchOptions(arguments, &options, &message)) {
        case ParseResult::Help:
            std::fputs(launchUsage().toUtf8().constData(), stdout);
            return 0;
        case ParseResult::Error:
            std::fprintf(stderr, "kestrel: %s\n%s", message.toUtf8().constData(),
                         launchUsage().toUtf8().constData());
            return 2;
        case ParseResult::Run:
            break;
    }

    MainApp app(options);
    // Closing the window or a termination signal during a recording or an encoding first lets
    // it end properly; the application quits when it says it is ready.
    QObject::connect(&app, &MainApp::readyToQuit, &qapp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    app.quitOnTerminationSignals();
    app.applicationDidFinishLaunching();
    return QApplication::exec();
}
