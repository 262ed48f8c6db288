#pragma once
// SIGINT, SIGTERM and SIGHUP read from a descriptor (signalfd) instead of run as handlers, so that
// whoever stops on them waits on that descriptor beside whatever else it waits on, and nothing
// is kept where a handler could reach it.
//
// Threads: the constructor blocks the signals in the calling thread, and every thread started
// after it inherits that; so it is made on the main thread before any other thread starts (the
// Qt application object, D-Bus, the devices, the encoding job). The signals then wait, pending,
// until the descriptor is read. A hang-up ignored when the program started (nohup) stays
// ignored. One object per process at a time; it may be read on any one thread.

#include <csignal>

class StopSignals {
  public:
    StopSignals();
    // Closes the descriptor. The signals stay blocked: one that comes while the process winds
    // down changes nothing.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable while a signal waits; -1 when none could be opened (the signals then do what they
    // would by default).
    int fd() const { return fd_; }
    // Takes every signal waiting: the last one's number, 0 when none waited. Never blocks.
    int take();
    // Ends the process as `signalNumber` would have without this object.
    [[noreturn]] static void actAsByDefault(int signalNumber);

  private:
    sigset_t set_;
    int fd_ = -1;
};
