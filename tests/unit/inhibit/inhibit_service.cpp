// A stand-in desktop on the bus at argv[1]: the screen saver (org.freedesktop.ScreenSaver) and
// the login manager (org.freedesktop.login1), and a probe of its own (org.kestrel.InhibitProbe)
// through which a test asks what is held at that moment.
//   --no-screensaver, --no-login1  leave that name untaken
//   --refuse                       answer every inhibit with an error
//   --silent                       never answer an inhibit
// Prints "ready" on standard output once its names are taken. Its events: "inhibit COOKIE\tAPP\t
// REASON", "uninhibit COOKIE", "login1 ID\tWHAT\tWHO\tWHY\tMODE" and "closed ID".

#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QMap>
#include <QStringList>

#include <cstdio>

namespace {

struct Desktop {
    bool refuse = false;
    bool silent = false;
    uint nextCookie = 41;
    QMap<uint, QString> cookies;    // cookie -> "application\treason"
    QMap<int, QString> inhibitors;  // our read end -> "what\twho\twhy\tmode"
    QStringList events;

    // A client's inhibition ends when its end of the pipe is closed; seen when asked.
    void noticeClosed() {
        for (auto it = inhibitors.begin(); it != inhibitors.end();) {
            pollfd p{it.key(), POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
                events << QStringLiteral("closed %1").arg(it.key());
                ::close(it.key());
                it = inhibitors.erase(it);
            } else {
                ++it;
            }
        }
    }
};

Desktop desktop;

}  // namespace

class ScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
  public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        if (desktop.silent) {
            setDelayedReply(true);
            return 0;
        }
        if (desktop.refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Inhibiting is not allowed"));
            return 0;
        }
        const uint cookie = desktop.nextCookie++;
        desktop.cookies[cookie] = application + QLatin1Char('\t') + reason;
        desktop.events << QStringLiteral("inhibit %1\t%2").arg(cookie).arg(desktop.cookies[cookie]);
        return cookie;
    }
    void UnInhibit(uint cookie) {
        desktop.events << QStringLiteral("uninhibit %1").arg(cookie);
        if (desktop.cookies.remove(cookie) == 0)
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No such cookie"));
    }
};

class LoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        if (desktop.silent) {
            setDelayedReply(true);
            return {};
        }
        int fds[2];
        if (desktop.refuse || pipe(fds) != 0) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Inhibiting is not allowed"));
            return {};
        }
        desktop.inhibitors[fds[0]] = QStringList{what, who, why, mode}.join(QLatin1Char('\t'));
        desktop.events
            << QStringLiteral("login1 %1\t%2").arg(fds[0]).arg(desktop.inhibitors[fds[0]]);
        QDBusUnixFileDescriptor handed(fds[1]);  // a copy goes to the client
        ::close(fds[1]);
        return handed;
    }
};

class Probe : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kestrel.InhibitProbe")
  public slots:
    QStringList Cookies() { return desktop.cookies.values(); }
    QStringList OpenInhibitors() {
        desktop.noticeClosed();
        return desktop.inhibitors.values();
    }
    QStringList Events() {
        desktop.noticeClosed();
        return desktop.events;
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: inhibit_service ADDRESS [--no-screensaver] [--no-login1] "
                     "[--refuse] [--silent]\n");
        return 2;
    }
    desktop.refuse = args.contains(QStringLiteral("--refuse"));
    desktop.silent = args.contains(QStringLiteral("--silent"));
    QDBusConnection bus = QDBusConnection::connectToBus(args[1], QStringLiteral("desktop"));
    ScreenSaver screenSaver;
    LoginManager loginManager;
    Probe probe;
    const auto exportAll = QDBusConnection::ExportAllSlots;
    bool ok = bus.isConnected() &&
              bus.registerObject(QStringLiteral("/probe"), &probe, exportAll) &&
              bus.registerService(QStringLiteral("org.kestrel.InhibitProbe"));
    if (ok && !args.contains(QStringLiteral("--no-screensaver")))
        ok = bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &screenSaver,
                                exportAll) &&
             bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    if (ok && !args.contains(QStringLiteral("--no-login1")))
        ok = bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &loginManager,
                                exportAll) &&
             bus.registerService(QStringLiteral("org.freedesktop.login1"));
    if (!ok) {
        std::fprintf(stderr, "inhibit_service: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    // Ends with its bus.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), &app,
                SLOT(quit()));
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "inhibit_service.moc"
