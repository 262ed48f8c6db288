// kestrel: the camcorder's window.

#include <QApplication>

#include <cstdio>

#include "app/main_app.h"

int main(int argc, char** argv) {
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
    app.applicationDidFinishLaunching();
    return QApplication::exec();
}
