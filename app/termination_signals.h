#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the main thread, so that the application
// can end a recording properly instead of dying in the middle of it. They are read from the
// StopSignals that main() makes before any thread starts (platform/stop_signals.h).

#include <QObject>

class QSocketNotifier;
class StopSignals;

class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    // Reads `source` from the calling thread's event loop (the main thread's, once the Qt
    // application object exists). `source` outlives this object.
    explicit TerminationSignals(StopSignals& source, QObject* parent = nullptr);

  signals:
    void received(int signalNumber);

  private:
    void drain();

    StopSignals& source_;
    QSocketNotifier* notifier_ = nullptr;
};
