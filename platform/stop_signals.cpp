/*
 * Turns stop signals into reads on a non-blocking descriptor: the constructor opens it and then
 * blocks them, take() drains it, and actAsByDefault() lifts the block for one signal to end the
 * process by it.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/log.h"

StopSignals::StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked, an ignored signal would still be queued for the descriptor.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaddset(&set_, SIGHUP);
    fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        logLine(LogLevel::Error, "signals", "Stop signals cannot be received: %s",
                std::strerror(errno));
        return;
    }
    // Blocked only once the descriptor exists: after a failure above, the signals keep their
    // effect instead of waiting unread.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
}

int StopSignals::take() {
    int last = 0;
    signalfd_siginfo info;
    while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == ssize_t(sizeof info))
        last = int(info.ssi_signo);
    return last;
}

void StopSignals::actAsByDefault(int signalNumber) {
    std::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    // While blocked, the raised signal would only stay pending and raise() would return.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);  // not reached: the default of these three ends the process
}
