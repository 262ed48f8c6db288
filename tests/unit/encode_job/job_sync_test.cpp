// Sound and pictures stay together in the movie: a project whose pictures flash white and whose
// sound beeps at the same whole seconds gives a movie where each flash is within one picture
// period of its beep, encoded in one go or stopped and finished later.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/job_fixture.h"

namespace {

using namespace jobtest;

constexpr int kSyncWidth = 32;
constexpr int kSyncHeight = 24;
constexpr int kSeconds = 6;
constexpr int64_t kMarkLength = 1500000;  // flash and beep: 150 ms
// The marks start 0.725 s into every second: none is already under way where a movie starts (it
// would have no onset to measure), in the full movie or in either part of a resumed one, and
// each lies mid-way between two picture periods, where whole-period picture times place it.
constexpr int64_t kMarkStart = 7250000;

bool isMark(int64_t time) {
    return time >= kMarkStart && (time - kMarkStart) % kSecond < kMarkLength;
}

// Pictures every 50 ms, each grabbed a little late as a real grab is (0..9 ms): white for the
// 150 ms of every second, otherwise dark with a moving bar. The sound beeps at 1 kHz
// over the same 150 ms and is silent in between.
ProjectContent syncProject() {
    ProjectContent content;
    content.width = kSyncWidth;
    content.height = kSyncHeight;
    for (int i = 0; i < kSeconds * 20; ++i)
        content.times.push_back(int64_t(i) * kPeriod + 10000 * ((i * 3) % 10));
    content.paint = [](int i, int64_t time) {
        const size_t luma = size_t(kSyncWidth) * kSyncHeight;
        std::vector<uint8_t> p(size_t(pictureBytes(kSyncWidth, kSyncHeight)), 128);
        const bool flash = isMark(time);
        for (size_t at = 0; at < luma; ++at) {
            const int x = int(at % kSyncWidth);
            p[at] = flash ? 235 : ((x + i) % kSyncWidth < 4 ? 110 : 40);
        }
        return p;
    };
    content.sound.resize(size_t(kSeconds) * 8000);
    for (size_t n = 0; n < content.sound.size(); ++n) {
        const int64_t time = int64_t(n) * 1250;  // 100 ns units per sample
        if (isMark(time))
            content.sound[n] =
                int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(n) / 8000.0)));
    }
    return content;
}

void expectInSync(const std::string& movie, size_t marks) {
    SCOPED_TRACE(movie);
    const synccheck::SyncReport r = synccheck::measureSync(movie);
    ASSERT_EQ(r.error, "");
    // Every mark is found in both streams and paired, so the bound below is not vacuous.
    EXPECT_EQ(r.flashes.size(), marks);
    EXPECT_EQ(r.beeps.size(), marks);
    EXPECT_EQ(r.offsets.size(), marks);
    EXPECT_EQ(synccheck::syncFaults(r, marks), "");
    for (size_t i = 0; i < r.offsets.size(); ++i)
        ::testing::Test::RecordProperty("offset" + std::to_string(i), std::to_string(r.offsets[i]));
}

using EncodeJobSync = JobTest;

TEST_F(EncodeJobSync, FullEncodeKeepsEachFlashWithItsBeep) {
    ASSERT_TRUE(writeProject(project, syncProject()));
    owner.config.recordingGain = 2.0f;
    ASSERT_EQ(runJob(1, kSyncWidth, kSyncHeight).outcome, Outcome::Completed);
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    expectInSync(movies[0], kSeconds);
}

TEST_F(EncodeJobSync, ResumedEncodeStartsAtTheResumePointInSync) {
    ASSERT_TRUE(writeProject(project, syncProject()));
    owner.config.recordingGain = 2.0f;
    {
        // Stopped at 2.304 s: a resume point that is no whole number of picture periods.
        Recorder rec;
        rec.onSubmit = [](const std::vector<Submission>& all, EncodeJob& job) {
            size_t sound = 0;
            for (const Submission& s : all) sound += s.isPicture ? 0 : 1;
            if (sound == 9) job.requestStop();
        };
        ASSERT_EQ(runJob(1, kSyncWidth, kSyncHeight).outcome, Outcome::Stopped);
    }
    ASSERT_EQ(storedInfo().audioReadPos, 9 * kStepBytes);
    const std::vector<std::string> stopped = moviesIn(media);
    ASSERT_EQ(stopped.size(), 1u);

    ASSERT_EQ(runJob(0, kSyncWidth, kSyncHeight).outcome, Outcome::Completed);
    std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 2u);
    const std::string rest = movies[0] == stopped[0] ? movies[1] : movies[0];

    expectInSync(stopped[0], 2);  // marks at 0.725 and 1.725 s
    expectInSync(rest, 4);        // marks at 2.725 to 5.725 s, shown from 0.421 s on
    const synccheck::SyncReport r = synccheck::measureSync(rest);
    ASSERT_FALSE(r.beeps.empty());
    EXPECT_NEAR(r.beeps.front(), 2.725 - 2.304, 0.01);
}

}  // namespace
