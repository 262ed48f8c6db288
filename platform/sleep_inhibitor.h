#pragma once
// Holds off screen blanking and suspend while a recording or an encoding runs, through the
// desktop's inhibit services on D-Bus: the screen saver on the session bus and the login manager
// on the system bus. Where one refuses or does not answer, that is said once on standard error
// (where one is missing, as on a machine without a desktop session, only when verbose) and the
// work goes on without it.

#include <QDBusConnection>
#include <QString>

#include <mutex>

class SleepInhibitor {
  public:
    // On the session and system buses the environment names. Made by the program (the window,
    // the command line), which lets its holds go before it.
    SleepInhibitor();
    // `session` is asked for the screen saver, `system` for the login manager.
    SleepInhibitor(const QDBusConnection& session, const QDBusConnection& system);
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Counted: the first hold asks the services (and its reason is the one they see), the last
    // release lets them go. Each call waits at most a short timeout per service.
    void acquire(const QString& why);
    void release();

    int holds() const;
    bool blankingHeld() const;  // the screen saver gave a cookie
    bool suspendHeld() const;   // the login manager gave a descriptor

  private:
    void inhibit(const QString& why);
    void uninhibit();

    mutable std::mutex mutex_;
    QDBusConnection session_;
    QDBusConnection system_;
    int holds_ = 0;
    bool haveCookie_ = false;
    uint cookie_ = 0;
    int fd_ = -1;
    bool blankingToldMissing_ = false;
    bool suspendToldMissing_ = false;
};

// One hold on an inhibitor, which outlives it, for as long as it is set and lives.
class SleepHold {
  public:
    explicit SleepHold(SleepInhibitor* on) : inhibitor_(on) {}
    // Set from the start.
    SleepHold(const QString& why, SleepInhibitor* on) : inhibitor_(on) { set(true, why); }
    ~SleepHold() { set(false, QString()); }
    SleepHold(const SleepHold&) = delete;
    SleepHold& operator=(const SleepHold&) = delete;

    // Setting it again while set keeps the first reason.
    void set(bool held, const QString& why);
    bool isSet() const { return held_; }

  private:
    SleepInhibitor* const inhibitor_;
    bool held_ = false;
};
