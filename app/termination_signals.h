#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the main thread, so that the application
// can end a recording properly instead of dying in the middle of it.

#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers on first use; the object lives as long as the process. Call on the
    // main thread after the Qt application object exists. Null if the handlers could not be set.
    static TerminationSignals* install();

  signals:
    void received(int signalNumber);

  private:
    explicit TerminationSignals(int readFd);
    void drain();

    int readFd_;
    QSocketNotifier* notifier_;
};
