/*
 * Installs a process-wide Qt message handler that turns each message into a log line, its level
 * chosen by the message type and its category taken from Qt's.
 */
#include "platform/qt_log.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstring>

#include "config/log.h"

namespace {

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    // Qt files most of its text under "default"; "qt" says whose it is.
    const char* category =
        context.category && *context.category && std::strcmp(context.category, "default") != 0
            ? context.category
            : "qt";
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
        case QtWarningMsg:
            // The text goes in as an argument, since a percent sign in it would otherwise be read
            // as a format.
            logLine(LogLevel::Trace, category, "%s", text.constData());
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            logLine(LogLevel::Error, category, "%s", text.constData());
            break;
    }
}

}  // namespace

void routeQtMessagesToLog() {
    qInstallMessageHandler(qtMessage);
}
