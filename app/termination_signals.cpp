#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

int g_writeFd = -1;

void onSignal(int signalNumber) {
    // Only async-signal-safe work here: one byte into the pipe.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (g_writeFd >= 0 && ::write(g_writeFd, &byte, 1) < 0) {
        // A full pipe already holds a pending request; nothing more is needed.
    }
    errno = saved;
}

}  // namespace

TerminationSignals* TerminationSignals::install() {
    static TerminationSignals* instance = nullptr;
    if (instance) return instance;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kestrel: pipe for termination signals");
        return nullptr;
    }
    g_writeFd = fds[1];
    instance = new TerminationSignals(fds[0]);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
    return instance;
}

TerminationSignals::TerminationSignals(int readFd)
    : readFd_(readFd), notifier_(new QSocketNotifier(readFd, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
}

void TerminationSignals::drain() {
    unsigned char byte = 0;
    while (::read(readFd_, &byte, 1) == 1) emit received(int(byte));
}
