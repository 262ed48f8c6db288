#include "platform/host_clock.h"

#include <cerrno>
#include <ctime>

uint64_t hostTime100ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec)) / 100u;
}

void sleepUntilHostTime100ns(uint64_t time) {
    timespec ts{};
    ts.tv_sec = time_t(time / kHostTicksPerSecond);
    ts.tv_nsec = long((time % kHostTicksPerSecond) * 100u);
    // An absolute deadline, so a signal interrupting the sleep costs nothing but a retry.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
