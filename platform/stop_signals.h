#pragma once
// Signals read from a descriptor (signalfd) instead of run as handlers, so that whoever acts on
// them waits on that descriptor beside whatever else it waits on, and nothing is kept where a
// handler could reach it: SIGINT, SIGTERM and SIGHUP, which stop (StopSignals), and SIGUSR1 and
// SIGUSR2, which pause and resume a recording of the command line (PauseSignals).
//
// Threads: the constructor blocks the signals in the calling thread, and every thread started
// after it inherits that; so it is made on the main thread before any other thread starts (the
// Qt application object, D-Bus, the devices, the encoding job). The signals then wait, pending,
// until the descriptor is read. A hang-up ignored when the program started (nohup) stays
// ignored. One object of each kind per process at a time; it may be read on any one thread.

#include <csignal>
#include <initializer_list>

class SignalDescriptor {
  public:
    // Closes the descriptor. The signals stay blocked: one that comes while the process winds
    // down changes nothing.
    ~SignalDescriptor();
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;

    // Readable while a signal waits; -1 when none could be opened (the signals then do what they
    // would by default).
    int fd() const { return fd_; }
    // Takes the oldest signal waiting: its number, 0 when none waited. Never blocks.
    int next();
    // Takes every signal waiting: the last one's number, 0 when none waited. Never blocks.
    int take();

  protected:
    // Blocks `numbers`, and `unlessIgnored` (when not 0) unless it is ignored.
    explicit SignalDescriptor(std::initializer_list<int> numbers, int unlessIgnored = 0);

  private:
    sigset_t set_;
    int fd_ = -1;
};

class StopSignals : public SignalDescriptor {
  public:
    StopSignals();
    // Ends the process as `signalNumber` would have without this object.
    [[noreturn]] static void actAsByDefault(int signalNumber);
};

class PauseSignals : public SignalDescriptor {
  public:
    static constexpr int kPause = SIGUSR1;
    static constexpr int kResume = SIGUSR2;
    PauseSignals();
};
