// kestrel: the camcorder's window.

#include <QApplication>

#include <cstdio>

#include "app/main_app.h"
#include "platform/playback.h"

int main(int argc, char** argv) {
    preferFfmpegMediaBackend();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));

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
