#pragma once
// The microphone's clock against the host's. A microphone's sample clock commonly runs 100 ppm
// fast or slow, and a movie's timeline is its sound's sample count: pictures, taken on the host
// clock, must be placed by the sound's clock or they drift away from it (0.36 s an hour at
// 100 ppm). The ratio of the two rates is fitted to the host times at which runs of sound
// arrive. Arrivals are only ever late (the input's thread was not scheduled at once), so the
// fit keeps to the earliest of them: a least-squares line, refitted through the share that
// arrived earliest against it.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class SoundClock {
  public:
    // Both clocks start at host time `origin` (100 ns units, the recording's time zero): all of
    // `samples` (`sampleRate` a second by the microphone's clock) had arrived at host time
    // `arrival`. A new origin starts a new fit; the ratio is 1 until enough sound has come to
    // tell.
    void addArrival(uint64_t origin, uint64_t arrival, uint64_t samples, uint32_t sampleRate);
    // Where host time `host` falls on the sound's timeline, in 100 ns units from `origin`:
    // the time since the origin times the ratio (the host's own time while no sound of a
    // recording with this origin has come). A refit moves it by the change in the ratio times
    // the time since the origin, a few milliseconds at most once the ratio is known.
    int64_t soundTime(uint64_t host, uint64_t origin) const;
    // Sound samples per host second over the stated rate: above 1 when the microphone's clock runs
    // fast.
    double ratio() const;
    // With fitting off the ratio stays 1, as if both clocks agreed (for measuring what the
    // fit is worth).
    void setFitting(bool on);

    // The fitted ratio of a run of (host seconds, sound seconds) arrivals; 1 when they do not
    // tell (fewer than 4, spanning less than 1 s, or a ratio beyond 5 %).
    static double fitRatio(const std::vector<std::pair<double, double>>& arrivals);

  private:
    mutable std::mutex lock_;
    uint64_t origin_ = 0;
    std::vector<std::pair<double, double>> arrivals_;  // (host s, sound s) since the origin
    double ratio_ = 1.0;
    double fittedAt_ = -1.0;  // host seconds of the last refit
    bool fitting_ = true;
};
