// Pictures taken at uneven times on an even grid of periods: none left out that has a free
// period within one period of its time, none more than a period from when it was taken.

#include "store/picture_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 10'000;  // 100 ns units
constexpr int64_t kPeriod = 50 * kMs;

// The places the grid gives a run of pictures taken at `times`, each knowing its successor.
std::vector<int64_t> placeAll(const std::vector<int64_t>& times, int64_t period = kPeriod) {
    PictureGrid grid(period);
    std::vector<int64_t> places;
    for (size_t i = 0; i < times.size(); ++i)
        places.push_back(
            grid.place(times[i], i + 1 < times.size() ? times[i + 1] : PictureGrid::kNoNext));
    return places;
}

std::vector<int64_t> ms(std::initializer_list<int64_t> values) {
    std::vector<int64_t> out;
    for (int64_t v : values) out.push_back(v * kMs);
    return out;
}

// Small runs whose right places can be told by hand.
TEST(PictureGrid, PlacesEachPictureInAFreePeriodNearIt) {
    struct Case {
        const char* name;
        std::vector<int64_t> times;
        std::vector<int64_t> places;  // -1: left out
    };
    const Case cases[] = {
        // The picture shown at time zero, then a camera of 20 a second 43 ms into each period:
        // the second one is no longer lost to the first.
        {"the first two", ms({0, 43, 93, 143, 193}), {0, 1, 2, 3, 4}},
        // Uneven: the third goes a period early, since the fourth wants its period.
        {"uneven 20 a second", ms({20, 65, 130, 160, 215, 250}), {0, 1, 2, 3, 4, 5}},
        // Taken late in a period that the one before holds: the next period.
        {"one late", ms({0, 30, 110, 160}), {0, 1, 2, 3}},
        // Three that want one period spread over it and both its neighbours; a fourth has no
        // free period left within one of it.
        {"three in one period", ms({100, 110, 120, 200}), {1, 2, 3, 4}},
        {"four in one period", ms({100, 105, 110, 115, 200}), {1, 2, -1, 3, 4}},
        // 30 a second: every third goes, and no period stays empty.
        {"30 a second", ms({0, 33, 67, 100, 133, 167, 200}), {0, 1, -1, 2, 3, -1, 4}},
        // Slower than the grid: every picture, periods between them empty.
        {"15 a second", ms({0, 67, 133, 200, 267}), {0, 1, 3, 4, 5}},
        // The last picture has no successor to give way to.
        {"the last late", ms({0, 60}), {0, 1}},
        // A camera of 100 a second: each period shows the picture taken at its start.
        {"100 a second",
         ms({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}),
         {0, -1, -1, -1, -1, 1, -1, -1, -1, -1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placeAll(c.times), c.places);
    }
}

// Cameras of many rates, phases and jitters: places rise, each within a period of its picture's
// time; a camera no faster than the grid loses no picture; a faster one fills every period.
TEST(PictureGrid, KeepsWhatTheGridCanShow) {
    struct Camera {
        double rate;     // pictures a second
        double phaseMs;  // of the first picture
        double jitterMs;
    };
    const Camera cameras[] = {{20, 0, 0},   {20, 25, 0}, {20, 43, 0},  {20, 25, 6}, {20, 10, 8},
                              {19.5, 3, 4}, {15, 7, 10}, {10, 20, 15}, {25, 0, 0},  {30, 5, 2},
                              {30, 20, 5},  {60, 1, 1},  {20, 25, 9},  {100, 3, 1}};
    std::mt19937 random(7);
    for (const Camera& camera : cameras) {
        SCOPED_TRACE("rate " + std::to_string(camera.rate) + " phase " +
                     std::to_string(camera.phaseMs) + " jitter " + std::to_string(camera.jitterMs));
        std::uniform_real_distribution<double> jitter(-camera.jitterMs, camera.jitterMs);
        std::vector<int64_t> times;
        for (int k = 0; k < 600; ++k) {
            const double t = camera.phaseMs + 1000.0 * k / camera.rate + jitter(random);
            times.push_back(std::max<int64_t>(0, int64_t(std::llround(t * kMs))));
        }
        const std::vector<int64_t> places = placeAll(times);
        int64_t last = -1;
        size_t kept = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            if (places[i] < 0) continue;
            ++kept;
            EXPECT_GT(places[i], last) << i;
            EXPECT_LE(std::llabs(places[i] * kPeriod - times[i]), kPeriod) << i;
            if (camera.rate > 20 && last >= 0) {
                EXPECT_EQ(places[i], last + 1) << "an empty period before picture " << i;
            }
            last = places[i];
        }
        if (camera.rate <= 20) {
            EXPECT_EQ(kept, times.size());
        }
    }
}

}  // namespace
