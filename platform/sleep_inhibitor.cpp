#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include "config/log.h"

namespace {

// A desktop that answers at all answers well within this; a missing service answers at once.
constexpr int kCallTimeoutMs = 1500;

const QString kApplication = QStringLiteral("Kestrel");

QDBusMessage screenSaverCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QStringLiteral("/org/freedesktop/ScreenSaver"),
                                          QStringLiteral("org.freedesktop.ScreenSaver"), method);
}

// Why a service could not be asked or would not do it, in the bus's own words.
QString failure(const QDBusConnection& bus, const QDBusError& error) {
    const QDBusError why = bus.isConnected() ? error : bus.lastError();
    return why.message().isEmpty() ? QDBusError::errorString(why.type()) : why.message();
}

// The one line said for a service that did not hold: missing, silent or refusing. Without a
// desktop session (no bus, no such service) there is nothing to hold off, and that is said only
// when verbose; a desktop that is there and does not hold is said always.
void tell(const char* what, const char* service, const QDBusConnection& bus,
          const QDBusError& error) {
    const char* how = " refused";
    if (!bus.isConnected() || error.type() == QDBusError::ServiceUnknown ||
        error.type() == QDBusError::Disconnected)
        how = nullptr;
    else if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
        how = " did not answer";
    if (!how && !logVerbose()) return;
    logLine(LogLevel::Warning, "inhibit",
            "%s is not held off while recording or encoding: %s%s%s (%s)", what,
            how ? "the " : "no ", service, how ? how : "",
            failure(bus, error).toUtf8().constData());
}

}  // namespace

SleepInhibitor::SleepInhibitor()
    : SleepInhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus()) {}

SleepInhibitor::SleepInhibitor(const QDBusConnection& session, const QDBusConnection& system)
    : session_(session), system_(system) {}

SleepInhibitor::~SleepInhibitor() {
    std::lock_guard lock(mutex_);
    uninhibit();
}

void SleepInhibitor::acquire(const QString& why) {
    std::lock_guard lock(mutex_);
    if (holds_++ == 0) inhibit(why);
}

void SleepInhibitor::release() {
    std::lock_guard lock(mutex_);
    if (holds_ == 0) return;
    if (--holds_ == 0) uninhibit();
}

int SleepInhibitor::holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
}

bool SleepInhibitor::blankingHeld() const {
    std::lock_guard lock(mutex_);
    return haveCookie_;
}

bool SleepInhibitor::suspendHeld() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

void SleepInhibitor::inhibit(const QString& why) {
    QDBusError blankingError(QDBusError::Disconnected, QString());
    if (session_.isConnected()) {
        QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
        call << kApplication << why;
        const QDBusReply<uint> reply = session_.call(call, QDBus::Block, kCallTimeoutMs);
        haveCookie_ = reply.isValid();
        if (haveCookie_) cookie_ = reply.value();
        blankingError = reply.error();
    }
    if (!haveCookie_ && !blankingToldMissing_) {
        blankingToldMissing_ = true;
        tell("Screen blanking", "screen saver service", session_, blankingError);
    }

    QDBusError suspendError(QDBusError::Disconnected, QString());
    if (system_.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        // Idle as well as sleep: some desktops suspend on idle through the login manager.
        call << QStringLiteral("sleep:idle") << kApplication << why << QStringLiteral("block");
        const QDBusReply<QDBusUnixFileDescriptor> reply =
            system_.call(call, QDBus::Block, kCallTimeoutMs);
        // The inhibition lasts while the descriptor is open: a copy of our own, not inherited
        // by child processes, outlives the reply.
        if (reply.isValid() && reply.value().isValid())
            fd_ = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
        suspendError = reply.error();
    }
    if (fd_ < 0 && !suspendToldMissing_) {
        suspendToldMissing_ = true;
        tell("Suspend", "login manager", system_, suspendError);
    }
}

void SleepInhibitor::uninhibit() {
    if (haveCookie_) {
        QDBusMessage call = screenSaverCall(QStringLiteral("UnInhibit"));
        call << cookie_;
        // Waited for, so that it is sent before a program that ends next exits.
        session_.call(call, QDBus::Block, kCallTimeoutMs);
        haveCookie_ = false;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void SleepHold::set(bool held, const QString& why) {
    if (held == held_) return;
    if (held)
        inhibitor_->acquire(why);
    else
        inhibitor_->release();
    held_ = held;
}
