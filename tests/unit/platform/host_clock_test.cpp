/*
 * Holds the host clock to the system's CLOCK_MONOTONIC, then uses that clock to judge the sleep
 * function's wake-ups. The sync mark is checked on fixed times alone, so it needs no waiting.
 */
#include "platform/host_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

uint64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

TEST(HostClock, IsMonotonicIn100NanosecondUnits) {
    // The two direct readings bracket the host's one; dividing by 100 rounds down on both sides,
    // so equality must pass.
    const uint64_t before = monotonicNanos();
    const uint64_t t = hostTime100ns();
    const uint64_t after = monotonicNanos();
    EXPECT_GE(t, before / 100);
    EXPECT_LE(t, after / 100);

    // Equal neighbours are allowed, since two calls can fall within one 100 ns unit.
    uint64_t last = hostTime100ns();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = hostTime100ns();
        ASSERT_GE(now, last);
        last = now;
    }

    const uint64_t start = hostTime100ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t elapsed = hostTime100ns() - start;
    EXPECT_GE(elapsed, 2'000'000u);  // 200 ms
    // The wide upper bound, 1.2 s, leaves room for a late wake-up on a busy machine.
    EXPECT_LT(elapsed, 12'000'000u);
}

TEST(HostClock, SleepUntilNeverWakesEarly) {
    // Now, 100 ns, 3 ms and 50 ms ahead.
    for (uint64_t ahead : {0ull, 1ull, 30'000ull, 500'000ull}) {
        const uint64_t deadline = hostTime100ns() + ahead;
        sleepUntilHostTime100ns(deadline);
        EXPECT_GE(hostTime100ns(), deadline) << ahead;
    }
    const uint64_t past = hostTime100ns() - 10'000'000;
    const uint64_t before = hostTime100ns();
    sleepUntilHostTime100ns(past);
    EXPECT_LT(hostTime100ns() - before, 5'000'000u);
}

TEST(HostClock, SyncMarkIsTheFirst150msOfEverySecond) {
    struct Case {
        uint64_t time;
        bool mark;
    };
    const Case cases[] = {
        {0, true},
        {1'499'999, true},
        {1'500'000, false},
        {9'999'999, false},
        {10'000'000, true},
        {123 * 10'000'000ull + 750'000, true},
        {123 * 10'000'000ull + 5'000'000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isSyncMarkTime(c.time), c.mark) << c.time;
}

}  // namespace
