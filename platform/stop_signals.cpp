/*
 * Gathers signal numbers into a set, opens a non-blocking signalfd over it and blocks the set in
 * the calling thread; reads then consume pending signals one by one.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/log.h"

SignalDescriptor::SignalDescriptor(std::initializer_list<int> numbers, int unlessIgnored) {
    sigemptyset(&set_);
    for (const int number : numbers) sigaddset(&set_, number);
    // Blocked, an ignored signal would still be queued for the descriptor.
    struct sigaction action {};
    if (unlessIgnored != 0 && sigaction(unlessIgnored, nullptr, &action) == 0 &&
        action.sa_handler != SIG_IGN)
        sigaddset(&set_, unlessIgnored);
    fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        logLine(LogLevel::Error, "signals", "Signals cannot be received: %s", std::strerror(errno));
        return;
    }
    // Comes only after the descriptor opened: the failure path above leaves the thread's mask as
    // it was.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

SignalDescriptor::~SignalDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int SignalDescriptor::next() {
    signalfd_siginfo info;
    // With nothing pending the non-blocking read gives -1, not a full record, so the result is 0.
    if (fd_ >= 0 && ::read(fd_, &info, sizeof info) == ssize_t(sizeof info))
        return int(info.ssi_signo);
    return 0;
}

int SignalDescriptor::take() {
    int last = 0;
    while (const int signal = next()) last = signal;
    return last;
}

StopSignals::StopSignals() : SignalDescriptor({SIGINT, SIGTERM}, SIGHUP) {}

void StopSignals::actAsByDefault(int signalNumber) {
    // Default action before unblocking: a pending instance is delivered as soon as the mask opens,
    // and raise() needs it open to take effect at once.
    std::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);  // not reached: the default of these three ends the process
}

PauseSignals::PauseSignals() : SignalDescriptor({kPause, kResume}) {}
