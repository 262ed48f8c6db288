#pragma once
// A D-Bus daemon of the test's own and, on it, the stand-in desktop (inhibit_service) with its
// probe: what the screen saver and the login manager hold at the moment they are asked.

#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <ostream>

// Qt's strings as text in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << "{\n  " << list.join(QStringLiteral("\n  ")).toStdString() << "\n}";
}

namespace inhibittest {

inline const QString kService = QStringLiteral(KESTREL_BINARY_DIR "/bin/inhibit_service");

// The daemon and the desktop end with the test, even when it crashes.
inline void endWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// The next whole line the process prints; empty when it ends first.
inline QByteArray nextLine(QProcess& process) {
    while (!process.canReadLine())
        if (!process.waitForReadyRead(60000)) return {};
    return process.readLine().trimmed();
}

inline void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(60000);
}

class PrivateBus {
  public:
    PrivateBus() {
        daemon_.setChildProcessModifier(endWithParent);
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address")});
        address_ = QString::fromUtf8(nextLine(daemon_));
    }
    ~PrivateBus() {
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
        stop(daemon_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }

    // A connection of its own to this bus.
    QDBusConnection connect() {
        static int connections = 0;
        names_ << QStringLiteral("kestrel-test-%1").arg(++connections);
        return QDBusConnection::connectToBus(address_, names_.last());
    }

  private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// The stand-in desktop; `options` as inhibit_service takes them.
class Desktop {
  public:
    Desktop(PrivateBus& bus, const QStringList& options = {}) : probe_(bus.connect()) {
        process_.setChildProcessModifier(endWithParent);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(kService, QStringList{bus.address()} + options);
        ready_ = nextLine(process_) == "ready";
    }
    ~Desktop() { stop(process_); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ready() const { return ready_; }
    // "APP\tREASON" of each cookie given and not yet taken back.
    QStringList cookies() { return ask("Cookies"); }
    // "WHAT\tWHO\tWHY\tMODE" of each login manager inhibition whose descriptor is still open.
    QStringList openInhibitors() { return ask("OpenInhibitors"); }
    QStringList events() { return ask("Events"); }

  private:
    QStringList ask(const char* method) {
        const QDBusMessage reply = probe_.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.kestrel.InhibitProbe"), QStringLiteral("/probe"),
            QStringLiteral("org.kestrel.InhibitProbe"), QLatin1String(method)));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {QStringLiteral("probe failed: ") + reply.errorMessage()};
        return reply.arguments().constFirst().toStringList();
    }

    QDBusConnection probe_;
    QProcess process_;
    bool ready_ = false;
};

}  // namespace inhibittest
