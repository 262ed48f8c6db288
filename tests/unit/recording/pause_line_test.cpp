// The pause line on presses and buffers made up here: what of each buffer is kept, where a
// picture stands, and the host time paused, against a sample-by-sample account of the pauses
// kept beside it.

#include "capture/pause_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kTicks = 10'000'000;  // 100 ns units a second

int64_t timeOfSample(int64_t sample, uint32_t rate) {
    return sample * kTicks / rate;
}

// What a press asks and what it is to do.
struct Press {
    bool pause;
    int64_t at;     // on the microphone's timeline, samples
    bool accepted;  // whether the line takes it
    int64_t cutAt;  // where the cut is to fall, samples (when accepted)
};

struct Case {
    const char* name;
    std::vector<int32_t> buffers;  // delivered in order; a press comes before buffer `before`
    std::vector<std::pair<size_t, Press>> presses;
};

// Every case is checked sample by sample: each buffer keeps exactly the samples outside the
// cuts, in order, and each sample's time stands in the recording where the kept samples
// before it end (or is left out, inside a cut).
TEST(PauseLine, KeepsTheSoundOutsideTheCutsAndPlacesPicturesAlike) {
    const Case cases[] = {
        {"no pause", {1024, 1024, 1024}, {}},
        {"a pause and its resume within one buffer",
         {1024, 1024, 1024},
         {{1, {true, 1100, true, 1100}}, {1, {false, 1500, true, 1500}}}},
        {"a pause across buffers",
         {1024, 1024, 1024, 1024},
         {{1, {true, 1500, true, 1500}}, {3, {false, 3500, true, 3500}}}},
        {"a cut asked behind what was delivered falls where the delivery stands",
         {1024, 1024, 1024},
         {{2, {true, 900, true, 2048}}, {3, {false, 1000, true, 3072}}}},
        {"a second pause while paused, a resume while not, change nothing",
         {1024, 1024, 1024, 1024},
         {{1, {false, 1200, false, 0}},
          {1, {true, 1200, true, 1200}},
          {1, {true, 1300, false, 0}},
          {2, {false, 2100, true, 2100}},
          {2, {false, 2200, false, 0}}}},
        {"a pause that goes on to the end", {1024, 1024, 1024}, {{1, {true, 1536, true, 1536}}}},
        {"pauses at the very start and back to back",
         {512, 512, 512, 512},
         {{0, {true, 0, true, 0}},
          {0, {false, 100, true, 100}},
          {0, {true, 100, true, 100}},
          {0, {false, 300, true, 300}},
          {3, {true, 1600, true, 1600}},
          {3, {false, 1700, true, 1700}}}},
    };
    for (const uint32_t rate : {8000u, 48000u})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate) + " Hz");
            PauseLine line;
            line.newRecording(rate);
            std::vector<bool> cut;  // per delivered sample: left out
            int64_t cutFrom = -1;   // the pause going on, samples
            bool heldTold = false;  // its cut has been reached
            std::vector<PauseLine::Span> kept;
            size_t press = 0;
            int64_t delivered = 0;
            for (size_t b = 0; b <= c.buffers.size(); ++b) {
                for (; press < c.presses.size() && c.presses[press].first == b; ++press) {
                    const Press& p = c.presses[press].second;
                    const uint64_t host = uint64_t(100 + press) * uint64_t(kTicks);
                    const int64_t at = timeOfSample(p.at, rate);
                    EXPECT_EQ(p.pause ? line.startPause(host, at) : line.endPause(host, at),
                              p.accepted)
                        << "press " << press;
                    if (!p.accepted) continue;
                    if (p.pause) {
                        cutFrom = p.cutAt;
                        heldTold = false;
                    } else {
                        if (cut.size() < size_t(p.cutAt)) cut.resize(size_t(p.cutAt), false);
                        for (int64_t s = cutFrom; s < p.cutAt; ++s) cut[size_t(s)] = true;
                        cutFrom = -1;
                    }
                    EXPECT_EQ(line.paused(), p.pause);
                }
                if (b == c.buffers.size()) break;
                const int32_t count = c.buffers[b];
                const bool reached = line.keep(count, &kept);
                // The buffer that first reaches the cut of the pause going on says so.
                const bool reaches = cutFrom >= 0 && !heldTold && cutFrom <= delivered + count;
                EXPECT_EQ(reached, reaches) << "buffer " << b;
                heldTold = heldTold || reaches;
                EXPECT_EQ(line.held(), cutFrom >= 0 && heldTold);
                std::vector<bool> keptHere(size_t(count), false);
                int32_t last = -1;
                for (const PauseLine::Span& s : kept) {
                    ASSERT_GT(s.count, 0);
                    ASSERT_GT(s.offset, last) << "spans out of order";
                    for (int32_t i = s.offset; i < s.offset + s.count; ++i)
                        keptHere[size_t(i)] = true;
                    last = s.offset + s.count - 1;
                }
                if (cut.size() < size_t(delivered + count))
                    cut.resize(size_t(delivered + count), false);
                if (cutFrom >= 0)
                    for (int64_t s = std::max(cutFrom, delivered); s < delivered + count; ++s)
                        cut[size_t(s)] = true;
                for (int32_t i = 0; i < count; ++i)
                    ASSERT_EQ(keptHere[size_t(i)], !cut[size_t(delivered + i)])
                        << "sample " << delivered + i;
                delivered += count;
                EXPECT_EQ(line.delivered(), delivered);
            }
            // Each sample's picture stands after the kept samples before it.
            int64_t keptBefore = 0;
            for (int64_t s = 0; s < delivered; ++s) {
                bool open = false;
                const int64_t t = line.recordedTime(timeOfSample(s, rate), &open);
                if (cut[size_t(s)]) {
                    ASSERT_EQ(t, PauseLine::kLeftOut) << "sample " << s;
                    EXPECT_EQ(open, cutFrom >= 0 && s >= cutFrom);
                    continue;
                }
                ASSERT_NEAR(t, timeOfSample(keptBefore, rate), 1) << "sample " << s;
                ++keptBefore;
            }
        }
}

// The clock a person reads: host time paused, the pause going on counted to now, and the
// last resume's time for the silence watch.
TEST(PauseLine, CountsTheHostTimePaused) {
    PauseLine line;
    line.newRecording(8000);
    EXPECT_EQ(line.pausedHostTime(50 * kTicks), 0u);
    EXPECT_EQ(line.resumedAt(), 0u);
    ASSERT_TRUE(line.startPause(10 * kTicks, 0));
    EXPECT_EQ(line.pausedHostTime(12 * kTicks), uint64_t(2 * kTicks));
    ASSERT_TRUE(line.endPause(13 * kTicks, kTicks));
    EXPECT_EQ(line.pausedHostTime(20 * kTicks), uint64_t(3 * kTicks));
    EXPECT_EQ(line.resumedAt(), uint64_t(13 * kTicks));
    ASSERT_TRUE(line.startPause(30 * kTicks, 2 * kTicks));
    EXPECT_EQ(line.pausedHostTime(31 * kTicks), uint64_t(4 * kTicks));
    EXPECT_TRUE(line.paused());
    line.newRecording(8000);
    EXPECT_FALSE(line.paused());
    EXPECT_EQ(line.pausedHostTime(31 * kTicks), 0u);
}

// Random presses over random buffers: the kept sound and the pictures' places never disagree.
TEST(PauseLine, RandomPausesKeepSoundAndPicturesTogether) {
    std::mt19937 random(7);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        PauseLine line;
        line.newRecording(8000);
        int64_t delivered = 0, keptSamples = 0;
        std::vector<PauseLine::Span> kept;
        for (int b = 0; b < 200; ++b) {
            if (random() % 4 == 0) {
                const int64_t ahead = delivered + int64_t(random() % 3000);
                const int64_t at = timeOfSample(ahead, 8000);
                if (line.paused())
                    line.endPause(0, at);
                else
                    line.startPause(0, at);
            }
            const int32_t count = int32_t(1 + random() % 2048);
            line.keep(count, &kept);
            for (const PauseLine::Span& s : kept) {
                // The first and last kept sample of each span stand where the sound has them.
                for (const int32_t i : {s.offset, s.offset + s.count - 1}) {
                    const int64_t t = line.recordedTime(timeOfSample(delivered + i, 8000));
                    ASSERT_NEAR(t, timeOfSample(keptSamples + (i - s.offset), 8000), 1);
                }
                keptSamples += s.count;
            }
            delivered += count;
        }
    }
}

}  // namespace
