// The sound clock's fit on arrivals made up here: a microphone whose clock is off by a known
// ratio, buffers that arrive late by scheduling jitter and now and then by a long stall.

#include "capture/sound_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kOrigin = 5'000'000'000;  // some host time, 100 ns units
constexpr uint64_t kBufferSamples = 4096;    // 0.512 s at 8000 Hz, as the store road's

// A repeatable jitter of 0 to 15 ms, and a 250 ms stall every 17th buffer.
uint64_t lateness(size_t k) {
    uint32_t x = uint32_t(k) * 2654435761u + 12345u;
    x ^= x >> 13;
    const uint64_t jitter = x % 150'000;
    return jitter + (k % 17 == 16 ? 2'500'000 : 0);
}

struct Feed {
    double ratio;
    const char* name;
};

// After a minute the fitted ratio is within 30 ppm of the true one, and a picture taken at
// the end lands within 5 ms of where the true ratio puts it. Once the first few seconds have
// set the ratio, the sound's time of pictures 10 ms apart never goes back. The same at the
// stored projects' 8000 Hz and at a microphone's own 48000 Hz.
TEST(SoundClock, FitsTheMicrophonesRateThroughJitterAndStalls) {
    const Feed feeds[] = {
        {1.0, "agreeing"}, {1.0001, "100 ppm fast"}, {1.01, "1 % fast"}, {0.99, "1 % slow"}};
    for (const uint32_t rate : {8000u, 48000u})
        for (const Feed& f : feeds) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(rate) + " Hz");
            SoundClock clock;
            int64_t last = INT64_MIN;
            uint64_t host = kOrigin;
            const uint64_t bufferSamples = rate * 512 / 1000;
            for (size_t k = 1; k <= 118; ++k) {  // 60.4 s of sound
                const uint64_t samples = k * bufferSamples;
                const uint64_t taken = kOrigin + uint64_t(double(samples) * 1e7 / rate / f.ratio);
                const uint64_t arrival = taken + lateness(k);
                // Pictures between arrivals, every 10 ms of host time.
                for (; host < arrival; host += 100'000) {
                    const int64_t t = clock.soundTime(host, kOrigin);
                    if (host - kOrigin > 50'000'000) {
                        ASSERT_GE(t, last) << "went back at host " << host - kOrigin;
                    }
                    last = t;
                }
                clock.addArrival(kOrigin, arrival, samples, rate);
            }
            EXPECT_NEAR(clock.ratio(), f.ratio, 30e-6);
            const uint64_t end = kOrigin + 600'000'000;  // 60 s of host time
            const double truth = 600'000'000.0 * f.ratio;
            EXPECT_NEAR(double(clock.soundTime(end, kOrigin)), truth, 50'000);
        }
}

// Before it can tell (under 2 s of sound), and for another recording's origin, the host's
// own time is the sound's. A ratio beyond 5 % is no microphone's and is not taken.
TEST(SoundClock, HostTimeUntilItCanTell) {
    SoundClock clock;
    EXPECT_EQ(clock.soundTime(kOrigin + 1234, kOrigin), 1234);
    for (size_t k = 1; k <= 3; ++k)
        clock.addArrival(kOrigin, kOrigin + uint64_t(k * kBufferSamples * 1250 / 1.01),
                         k * kBufferSamples, 8000);
    EXPECT_EQ(clock.ratio(), 1.0);
    EXPECT_EQ(clock.soundTime(kOrigin + 10'000'000, kOrigin), 10'000'000);
    EXPECT_EQ(clock.soundTime(kOrigin + 10'000'000, kOrigin + 5), 9'999'995);

    std::vector<std::pair<double, double>> wild;
    for (int k = 0; k < 20; ++k) wild.emplace_back(k * 0.5, k * 0.5 * 1.2);
    EXPECT_EQ(SoundClock::fitRatio(wild), 1.0);
    std::vector<std::pair<double, double>> fast;
    for (int k = 0; k < 20; ++k) fast.emplace_back(k * 0.5, k * 0.5 * 1.04);
    EXPECT_NEAR(SoundClock::fitRatio(fast), 1.04, 1e-9);
}

// With fitting off the ratio stays 1 whatever the arrivals say.
TEST(SoundClock, FittingOffKeepsTheHostsTime) {
    SoundClock clock;
    clock.setFitting(false);
    for (size_t k = 1; k <= 40; ++k)
        clock.addArrival(kOrigin, kOrigin + uint64_t(k * kBufferSamples * 1250 / 1.01),
                         k * kBufferSamples, 8000);
    EXPECT_EQ(clock.ratio(), 1.0);
    EXPECT_EQ(clock.soundTime(kOrigin + 200'000'000, kOrigin), 200'000'000);
}

}  // namespace
