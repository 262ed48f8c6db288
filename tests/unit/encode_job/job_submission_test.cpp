// What the job hands to the encoder: picture times and durations, the order of sound and
// pictures, stereo duplication, gain, progress. Exact values come from the observer; the
// movie written alongside is checked where the values alone could hide a fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/job_fixture.h"

namespace {

using namespace jobtest;

// Where the last video packet ends, in seconds.
double videoEndSeconds(const std::string& movie) {
    const auto video = movietest::packets(movie, "v:0");
    const movietest::Movie m = movietest::probeMovie(movie);
    const auto stream = m.stream("video");
    const auto tb = stream.find("time_base");
    if (video.empty() || tb == stream.end()) return -1;
    const double unit = 1.0 / std::atof(tb->second.substr(tb->second.find('/') + 1).c_str());
    return double(video.back().pts + video.back().duration) * unit;
}

// "S" for a sound step, "P<pts>x<frameCount>" for a picture, in submission order.
std::string sequence(const std::vector<Submission>& all) {
    std::ostringstream out;
    for (const Submission& s : all) {
        if (out.tellp() > 0) out << ' ';
        if (s.isPicture)
            out << 'P' << s.pts << 'x' << s.frameCount;
        else
            out << 'S';
    }
    return out.str();
}

struct TimingCase {
    const char* name;
    std::vector<int64_t> times;  // capture times
    size_t soundBytes;
    const char* expected;
    std::vector<int> leftOut = {};  // pictures that have no free period within one of them
};
void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class PictureTiming : public JobTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(PictureTiming, SubmissionsFollowCaptureTimesAndEveryPictureWithAPeriodGoesIn) {
    const TimingCase& c = GetParam();
    ProjectContent content;
    content.times = c.times;
    content.sound = markedSound(c.soundBytes / 2);
    ASSERT_TRUE(writeProject(project, content));
    // A recording whose sound never started: audio.dat is there but empty.
    if (c.soundBytes == 0) testsupport::writeBytes(project + "/audio.dat", {});

    Recorder rec;
    EXPECT_EQ(runJob(1).outcome, Outcome::Completed);
    EXPECT_EQ(sequence(rec.all()), c.expected);

    // Each stored picture that has a period exactly once, in order, at the folder's size.
    std::vector<int> expected;
    for (int i = 0; i < int(c.times.size()); ++i)
        if (std::find(c.leftOut.begin(), c.leftOut.end(), i) == c.leftOut.end())
            expected.push_back(i);
    std::vector<int> numbers;
    for (const Submission& p : rec.pictures()) {
        numbers.push_back(p.number);
        EXPECT_EQ(p.width, kWidth);
        EXPECT_EQ(p.height, kHeight);
    }
    EXPECT_EQ(numbers, expected);
    // All the sound, each sample twice.
    EXPECT_EQ(rec.sound(), doubled(content.sound));
    EXPECT_FALSE(std::filesystem::exists(project));
    EXPECT_EQ(moviesIn(media).size(), 1u);
}

const TimingCase kTimingCases[] = {
    // 0.22 s is nearest period 4; the last picture lasts until the sound ends (0.256 s).
    {"FourPictures", {0, 500000, 1000000, 2200000}, 4096, "S P0x1 P1x1 P2x2 P4x1"},
    // The picture shown at time zero, then a camera of 20 a second 43 ms into each period:
    // the second picture has a period of its own, as every later one.
    {"TheSecondPictureKeepsItsPeriod",
     {0, 430000, 930000, 1430000, 1930000},
     4096,
     "S P0x1 P1x1 P2x1 P3x1 P4x1"},
    // Two taken at one moment (0.1 s) and two soon after: the first of the pair goes a period
    // early, as the period before is free; the one at 0.12 s has no free period within one of
    // it (2 and 3 are taken) and is left out. The last still reaches the sound's end.
    {"SameMomentAndCloseBehind",
     {0, 1000000, 1000000, 1200000, 1400000},
     4096,
     "S P0x1 P1x1 P2x1 P3x2",
     {3}},
    // Pictures taken in pairs a third of a second apart, as a camera of 30 a second seen 20
    // times a second gives them: the second of a pair is shown in the period after the first,
    // which would otherwise repeat it.
    {"UnevenPairsFillEveryPeriod",
     {0, 330000, 1000000, 1330000, 2000000},
     4096,
     "S P0x1 P1x1 P2x1 P3x1 P4x1"},
    // After each step the pictures taken up to its end are read, and one beyond; each goes to
    // the encoder once the place of the one after it is known.
    {"PicturesKeepUpWithTheSound", regularTimes(8, 1000000), 3 * 4096,
     "S P0x2 P2x2 S P4x2 P6x2 P8x2 S P10x2 P12x2 P14x1"},
    // Pictures end first: the sound goes on to its end (1 s), the last picture lasts until it.
    {"PicturesRunOutFirst", {0, 500000, 1000000}, 16000, "S P0x1 S S S P1x1 P2x18"},
    // Sound ends first: the remaining pictures still go in.
    {"SoundRunsOutFirst", regularTimes(10, 500000), 4096,
     "S P0x1 P1x1 P2x1 P3x1 P4x1 P5x1 P6x1 P7x1 P8x1 P9x1"},
    {"NoPictures", {}, 10000, "S S S"},
    {"EmptySound", {0, 500000, 1000000}, 0, "P0x1 P1x1 P2x1"},
    // A single picture spans the whole sound.
    {"OnePicture", {0}, 8192, "S S P0x10"},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, PictureTiming, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

using EncodeJobSubmissions = JobTest;

TEST_F(EncodeJobSubmissions, LastPictureLastsUntilTheSoundEndsWhateverTheCaptureRate) {
    // A camera of 100 a second at 320 x 240, which keeps them all: five pictures share a
    // period, and each period shows the one taken at its start. The last one must still reach
    // the end of the sound (0.512 s) from where it is shown (pts 4 = 0.2 s), and so must the
    // movie's video.
    ProjectContent content;
    content.times = regularTimes(21, 100000);  // 0 .. 0.2 s
    content.sound = markedSound(4096);         // 0.512 s
    ASSERT_TRUE(writeProject(project, content));

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    const std::vector<Submission> pictures = rec.pictures();
    std::vector<int> numbers;
    for (const Submission& p : pictures) numbers.push_back(p.number);
    EXPECT_EQ(numbers, (std::vector<int>{0, 5, 10, 15, 20}));
    EXPECT_EQ(pictures.back().pts, 4);
    EXPECT_EQ(pictures.back().frameCount, 6);  // (5120000 - 2000000) / 500000, truncated

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_NEAR(videoEndSeconds(movies[0]), 0.5, 1e-6);
}

TEST_F(EncodeJobSubmissions, FourPicturesMakeAMovieOfFourPicturesAtTheirTimes) {
    ProjectContent content;
    content.times = {0, 500000, 1000000, 2200000};
    content.sound = markedSound(2048);
    content.paint = [](int i, int64_t) { return movietest::picture(kWidth, kHeight, i); };
    ASSERT_TRUE(writeProject(project, content));
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    const synccheck::DecodedMovie d = synccheck::decodeMovie(movies[0]);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.pictureTimes.size(), 4u);
    const double expected[] = {0.0, 0.05, 0.1, 0.2};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(d.pictureTimes[i], expected[i], 1e-6) << i;
}

// A camera of 20 a second 43 ms into each period, after the picture shown at time zero:
// ffprobe's decode of the movie shows every one of the pictures, each in its own period.
TEST_F(EncodeJobSubmissions, EveryPictureOfACameraAsFastAsTheMovieIsInIt) {
    constexpr int kPictures = 60;
    ProjectContent content;
    content.times = {0};
    for (int k = 1; k < kPictures; ++k) content.times.push_back(430000 + int64_t(k - 1) * 500000);
    content.sound = markedSound(8000 * 3);
    content.paint = [](int i, int64_t) { return movietest::picture(kWidth, kHeight, i); };
    ASSERT_TRUE(writeProject(project, content));
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    const synccheck::DecodedMovie d = synccheck::decodeMovie(movies[0]);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.pictureTimes.size(), size_t(kPictures));
    for (int k = 0; k < kPictures; ++k) EXPECT_NEAR(d.pictureTimes[size_t(k)], k * 0.05, 1e-6) << k;
}

TEST_F(EncodeJobSubmissions, SoundStepReachesTheEncoderDoubledIntoStereo) {
    // 4096 stored bytes become one submission of 8192 bytes: every sample twice in a row.
    ProjectContent content;
    content.sound = markedSound(2048);
    content.times = {0};
    ASSERT_TRUE(writeProject(project, content));

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    const std::vector<Submission> all = rec.all();
    ASSERT_EQ(rec.soundSubmissions(), 1u);
    const Submission& s = all.front();
    ASSERT_FALSE(s.isPicture);
    ASSERT_EQ(s.samples.size() * 2, 8192u);
    for (size_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(s.samples[2 * i], content.sound[i]) << i;
        ASSERT_EQ(s.samples[2 * i + 1], content.sound[i]) << i;
    }
}

TEST_F(EncodeJobSubmissions, SoundCutInsideASampleIsHandedOverAsWholeStereoSamples) {
    // A recording cut off mid-write can leave audio.dat with an odd length; the odd byte is
    // no sample and must not become half a stereo frame.
    ProjectContent content;
    content.sound = markedSound(2048);
    content.times = {0, 500000};
    ASSERT_TRUE(writeProject(project, content));
    {
        std::vector<uint8_t> audio = testsupport::readBytes(project + "/audio.dat");
        audio.push_back(0x7f);
        testsupport::writeBytes(project + "/audio.dat", audio);
    }
    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    for (const Submission& s : rec.all()) {
        if (!s.isPicture) {
            EXPECT_EQ(s.samples.size() % 2, 0u);
        }
    }
    EXPECT_EQ(rec.sound(), doubled(content.sound));
    EXPECT_FALSE(std::filesystem::exists(project));
}

// Three 4096-byte steps: quiet (peak 1000), loud (peak 16384, a lone -100 elsewhere) and at
// full scale (32767). Limiting works step by step.
std::vector<int16_t> threeSteps() {
    std::vector<int16_t> s(3 * 2048);
    for (size_t i = 0; i < 2048; ++i) {
        s[i] = int16_t(i % 2 ? -500 : 1000);
        s[2048 + i] = int16_t(i % 2 ? -100 : 16384);
        s[4096 + i] = int16_t(i % 2 ? -12000 : 32767);
    }
    return s;
}

struct GainCase {
    const char* name;
    float gain;
    int16_t quiet[2];  // what 1000 and -500 become
    int16_t loud[2];   // what 16384 and -100 become
    int16_t full[2];   // what 32767 and -12000 become
};
void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.name;
}

class SoundGain : public JobTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(SoundGain, SettingsGainIsAppliedPerStepWithTheLimit) {
    const GainCase& c = GetParam();
    ProjectContent content;
    content.sound = threeSteps();
    content.times = {0};
    content.gainMilli = 3000;  // the gain while recording does not count, the current one does
    ASSERT_TRUE(writeProject(project, content));
    owner.config.recordingGain = c.gain;

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    const std::vector<int16_t> got = rec.sound();
    ASSERT_EQ(got.size(), 2 * content.sound.size());
    const int16_t* expected[3] = {c.quiet, c.loud, c.full};
    for (size_t i = 0; i < content.sound.size(); ++i) {
        const int16_t want = expected[i / 2048][i % 2];
        ASSERT_EQ(got[2 * i], want) << "sample " << i;
        ASSERT_EQ(got[2 * i + 1], want) << "sample " << i;
    }
}

const GainCase kGainCases[] = {
    {"Unity", 1.0f, {1000, -500}, {16384, -100}, {32767, -12000}},
    // 2.0 doubles the quiet step; 16384 x 2 would pass 0.999 of full scale, so that step gets
    // 1.998 (32735, -199, truncated); at full scale the limit leaves about 0.999, within 2 %
    // of unity, so the step stays as it was.
    {"Double", 2.0f, {2000, -1000}, {32735, -199}, {32767, -12000}},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, SoundGain, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncodeJobSubmissions, ProgressRisesWithTheSoundAndEndsAt101) {
    ProjectContent content;
    content.sound = markedSound(5000);  // 10000 bytes: steps end at 4096, 8192, 10000
    content.times = regularTimes(7, 500000);
    ASSERT_TRUE(writeProject(project, content));

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    std::vector<int> progress;
    for (const Submission& s : rec.all()) {
        EXPECT_TRUE(s.running);  // the job says it runs while it submits
        if (!s.isPicture) progress.push_back(s.progress);
    }
    EXPECT_EQ(progress, (std::vector<int>{40, 81, 100}));
    EXPECT_EQ(lastJob->progress(), 101);
    EXPECT_FALSE(lastJob->running());
}

// Each job object keeps its own Stop and progress and tells its own listener. Two jobs made at
// once run one after the other (the encoder writes one movie at a time): the first, stopped
// half-way by its owner, leaves the second untouched.
TEST_F(EncodeJobSubmissions, EachJobTellsItsOwnListenerAndKeepsItsOwnStop) {
    const std::string other = media + "/Cam-2008-05-17 14-03-23.proj";
    ProjectContent shorter, longer;
    shorter.sound = markedSound(5000);  // 10000 bytes: 0 at the start, then 40, 81, 100
    shorter.times = regularTimes(7, 500000);
    longer.sound = markedSound(8000);  // 16000 bytes: 25, 51, 76, 100
    longer.times = regularTimes(12, 500000);
    ASSERT_TRUE(writeProject(project, shorter));
    ASSERT_TRUE(writeProject(other, longer));

    // What each owner heard, on the job's thread; read after the join.
    struct Heard {
        std::vector<int> progress;
        int ends = 0;
        int progressAtEnd = -1;
        bool runningAtEnd = true;
    };
    Heard heard[2];
    std::unique_ptr<EncodeJob> jobs[2];
    const std::string folders[2] = {other, project};
    for (int i = 0; i < 2; ++i) {
        Heard& h = heard[i];
        std::unique_ptr<EncodeJob>& job = jobs[i];
        EncodeJob::Listener listener;
        listener.progressed = [&h, &job, i](int percent) {
            h.progress.push_back(percent);
            if (i == 0 && percent > 50) job->requestStop();
        };
        listener.ended = [&h, &job] {
            ++h.ends;
            h.progressAtEnd = job->progress();
            h.runningAtEnd = job->running();
        };
        job = std::make_unique<EncodeJob>(newRecord(1, kWidth, kHeight, folders[i]),
                                          std::move(listener));
    }
    for (std::unique_ptr<EncodeJob>& job : jobs)
        std::thread([&job] { EncodeThreadProc(*job); }).join();

    EXPECT_EQ(jobs[0]->result().outcome, Outcome::Stopped);
    EXPECT_TRUE(jobs[0]->stopRequested());
    EXPECT_EQ(heard[0].progress, (std::vector<int>{0, 25, 51}));
    EXPECT_TRUE(std::filesystem::exists(other));

    EXPECT_EQ(jobs[1]->result().outcome, Outcome::Completed);
    EXPECT_FALSE(jobs[1]->stopRequested());
    EXPECT_EQ(heard[1].progress, (std::vector<int>{0, 40, 81, 100}));
    EXPECT_FALSE(std::filesystem::exists(project));
    EXPECT_EQ(std::string(jobs[1]->result().kept).find(media), 0u);

    for (const Heard& h : heard) {
        EXPECT_EQ(h.ends, 1);
        EXPECT_EQ(h.progressAtEnd, 101);
        EXPECT_FALSE(h.runningAtEnd);
    }
}

TEST_F(EncodeJobSubmissions, NoPicturesGiveAMovieWithTheSoundAlone) {
    ProjectContent content;
    content.sound = markedSound(8000);  // 1 s
    ASSERT_TRUE(writeProject(project, content));
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    EXPECT_TRUE(movietest::packets(movies[0], "v:0").empty());
    EXPECT_NEAR(movietest::decodedSeconds(movies[0], 8000), 1.0, 0.13);
    EXPECT_FALSE(std::filesystem::exists(project));
}

TEST_F(EncodeJobSubmissions, MovieHoldsAllPicturesAndAllSoundWhicheverEndsFirst) {
    struct Case {
        const char* name;
        int pictures;  // every 50 ms
        size_t soundSamples;
    };
    // Either way the pictures cover one second: four stretched to the sound's end, or twenty.
    for (const Case& c :
         {Case{"pictures end first", 4, 8000}, Case{"sound ends first", 20, 2048}}) {
        SCOPED_TRACE(c.name);
        ProjectContent content;
        content.times = regularTimes(c.pictures, 500000);
        content.sound = markedSound(c.soundSamples);
        content.paint = [](int i, int64_t) { return movietest::picture(kWidth, kHeight, i); };
        const std::string folder = media + "/" + c.name + ".proj";
        ASSERT_TRUE(writeProject(folder, content));
        for (const std::string& m : moviesIn(media)) std::filesystem::remove(m);

        ASSERT_EQ(runJob(1, kWidth, kHeight, folder).outcome, Outcome::Completed);
        const std::vector<std::string> movies = moviesIn(media);
        ASSERT_EQ(movies.size(), 1u);
        EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
        EXPECT_EQ(movietest::packets(movies[0], "v:0").size(), size_t(c.pictures));
        EXPECT_NEAR(videoEndSeconds(movies[0]), 1.0, 1e-6);
        EXPECT_NEAR(movietest::decodedSeconds(movies[0], 8000), double(c.soundSamples) / 8000.0,
                    0.13);
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

}  // namespace
