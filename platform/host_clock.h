#pragma once
// The host clock: CLOCK_MONOTONIC counted in 100-nanosecond units, the time base of every
// recording. Also the sync marks shared by the test tone and the test pattern: both mark the
// same moments (the first 150 ms of every whole second), so their offset in a movie is
// measurable.

#include <chrono>
#include <cstdint>

constexpr uint64_t kHostTicksPerSecond = 10'000'000;  // 100 ns units
constexpr uint64_t kSyncMarkPeriod = kHostTicksPerSecond;
constexpr uint64_t kSyncMarkLength = 1'500'000;  // 150 ms

// Now, in 100 ns units of CLOCK_MONOTONIC.
uint64_t hostTime100ns();

// The same moment on steady_clock, which is CLOCK_MONOTONIC too: for timed waits.
inline std::chrono::steady_clock::time_point hostTimeAsSteady(uint64_t time) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(time * 100));
}

// Sleeps until the host clock reaches `time` (100 ns units); returns at once when it has.
void sleepUntilHostTime100ns(uint64_t time);

// True while the host clock is within the first 150 ms of a whole second.
constexpr bool isSyncMarkTime(uint64_t time) {
    return time % kSyncMarkPeriod < kSyncMarkLength;
}
