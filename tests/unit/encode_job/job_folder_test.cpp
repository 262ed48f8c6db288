// What becomes of the project folder: removed once everything is in the movie, kept with its
// resume point when stopped, finished by a resumed run, untouched when refused or when the
// movie cannot be made. Folders that are damaged or unusual in the ways a recording can leave
// them.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "tests/support/job_fixture.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;

namespace {

using namespace jobtest;

// Two seconds: 32000 bytes of sound (eight steps, the last one short) and forty pictures every
// 50 ms, slightly late as a real grab would be.
ProjectContent twoSeconds() {
    ProjectContent content;
    content.sound = markedSound(16000);
    for (int i = 0; i < 40; ++i) content.times.push_back(int64_t(i) * 500000 + 1000 * (i % 7));
    return content;
}

// Asks the job to stop once it has handed over `steps` sound steps.
void stopAfter(Recorder& rec, size_t steps) {
    rec.onSubmit = [steps](const std::vector<Submission>& all, EncodeJob& job) {
        size_t sound = 0;
        for (const Submission& s : all) sound += s.isPicture ? 0 : 1;
        if (sound == steps) job.requestStop();
    };
}

int libraryPercent(const std::string& folder) {
    // What the library shows for an unfinished project: audioReadPos over audio.dat's length.
    const std::vector<uint8_t> info = testsupport::readBytes(folder + "/info.dat");
    const auto length = fs::file_size(folder + "/audio.dat");
    const int32_t readPos = int32_t(uint32_t(info[24]) | uint32_t(info[25]) << 8 |
                                    uint32_t(info[26]) << 16 | uint32_t(info[27]) << 24);
    return int(int64_t(readPos) * 100 / int64_t(length));
}

using EncodeJobFolder = JobTest;

TEST_F(EncodeJobFolder, CompletedJobRemovesTheFolderAndNamesItsMovie) {
    ASSERT_TRUE(writeProject(project, twoSeconds()));
    const EncodeJobResult r = runJob(1);
    EXPECT_EQ(r.outcome, Outcome::Completed);
    EXPECT_FALSE(fs::exists(project));
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0], r.kept);
    EXPECT_EQ(fs::path(r.kept).filename(), "Cam-2008-05-17 14-03-22.mp4");
    EXPECT_EQ(lastJob->progress(), 101);
    EXPECT_FALSE(lastJob->running());

    const movietest::Movie m = movietest::probeMovie(movies[0]);
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
    EXPECT_EQ(movietest::number(m.stream("video"), "width"), kWidth);
    EXPECT_EQ(movietest::number(m.stream("video"), "height"), kHeight);
    EXPECT_EQ(movietest::number(m.stream("audio"), "channels"), 2);
    EXPECT_EQ(movietest::number(m.stream("audio"), "sample_rate"), 8000);
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
}

// A movie is named after its project, so that it keeps the time its recording began; a name
// that is taken (by a live recording of that second, a movie of an earlier run) goes on with the
// count of the rule every new name follows.
struct NamingCase {
    const char* name;
    std::string project;             // the folder's name
    std::vector<std::string> taken;  // already in the media folder
    std::string movie;               // the name the movie gets
};
void PrintTo(const NamingCase& c, std::ostream* os) {
    *os << c.name;
}

class MovieName : public JobTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(MovieName, TakesTheProjectsNameOrTheNextFreeOne) {
    const NamingCase& c = GetParam();
    const std::string folder = media + "/" + c.project;
    ASSERT_TRUE(writeProject(folder, twoSeconds()));
    for (const std::string& name : c.taken) testsupport::writeBytes(media + "/" + name, {1, 2});
    const EncodeJobResult r = runJob(1, kWidth, kHeight, folder);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.problem;
    EXPECT_EQ(r.kept, media + "/" + c.movie);
    EXPECT_TRUE(movietest::decodesCleanly(r.kept));
    EXPECT_FALSE(fs::exists(folder));
    // What was there before is as it was.
    for (const std::string& name : c.taken)
        EXPECT_EQ(testsupport::readBytes(media + "/" + name), (std::vector<uint8_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovieName,
    ::testing::Values(
        NamingCase{"fresh", "Cam-2026-12-15 18-28-31.proj", {}, "Cam-2026-12-15 18-28-31.mp4"},
        NamingCase{"taken",
                   "Cam-2026-12-15 18-28-31.proj",
                   {"Cam-2026-12-15 18-28-31.mp4"},
                   "Cam-2026-12-15 18-28-31-1.mp4"},
        NamingCase{"taken twice",
                   "Cam-2026-12-15 18-28-31.proj",
                   {"Cam-2026-12-15 18-28-31.mp4", "Cam-2026-12-15 18-28-31-1.mp4"},
                   "Cam-2026-12-15 18-28-31-2.mp4"},
        NamingCase{"second of its second",
                   "Cam-2026-12-15 18-28-31-2.proj",
                   {},
                   "Cam-2026-12-15 18-28-31-2.mp4"},
        NamingCase{"second of its second, taken",
                   "Cam-2026-12-15 18-28-31-2.proj",
                   {"Cam-2026-12-15 18-28-31-2.mp4"},
                   "Cam-2026-12-15 18-28-31-3.mp4"},
        NamingCase{"another name", "holiday.proj", {}, "holiday.mp4"},
        NamingCase{"another name, taken", "holiday.proj", {"holiday.mp4"}, "holiday-1.mp4"}),
    [](const ::testing::TestParamInfo<NamingCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Each job's result is the one it returns, whatever ran after it: a completed job keeps its
// movie, a refused one has none, and a second completed one names its own movie.
TEST_F(EncodeJobFolder, EachJobReturnsItsOwnResult) {
    const std::string second = media + "/Cam-2008-05-17 14-05-00.proj";
    ASSERT_TRUE(writeProject(project, twoSeconds()));
    ASSERT_TRUE(writeProject(second, twoSeconds()));
    const EncodeJobResult completed = runJob(1);
    const EncodeJobResult refused = runJob(1, kWidth, kHeight, media + "/Cam-missing.proj");
    const EncodeJobResult again = runJob(1, kWidth, kHeight, second);

    EXPECT_EQ(completed.outcome, Outcome::Completed);
    EXPECT_EQ(refused.outcome, Outcome::Refused);
    EXPECT_EQ(again.outcome, Outcome::Completed);
    EXPECT_EQ(refused.kept, "");
    EXPECT_FALSE(refused.problem.empty());
    EXPECT_TRUE(completed.problem.empty());
    EXPECT_NE(std::string(completed.kept), std::string(again.kept));
    std::vector<std::string> movies{completed.kept, again.kept};
    std::sort(movies.begin(), movies.end());
    EXPECT_EQ(moviesIn(media), movies);
    for (const EncodeJobResult* r : {&completed, &refused, &again}) EXPECT_GT(r->seconds, 0.0);
}

struct StopCase {
    const char* name;
    size_t steps;        // sound steps handed over before the stop request
    int32_t readFrames;  // pictures read when it takes effect: the resume point
    int percent;         // what the library shows afterwards
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopAndFinish : public JobTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAndFinish, StoppedFolderKeepsItsResumePointAndTheRestFinishesIt) {
    const StopCase& c = GetParam();
    const ProjectContent content = twoSeconds();
    ASSERT_TRUE(writeProject(project, content));
    const int32_t bytes = pictureBytes(kWidth, kHeight);
    const auto before = folder::snapshot(project);

    // The stopped run.
    std::vector<Submission> first;
    {
        Recorder rec;
        if (c.steps == 0)
            stopAtStart = true;
        else
            stopAfter(rec, c.steps);
        EXPECT_EQ(runJob(1).outcome, Outcome::Stopped);
        first = rec.all();
    }
    EXPECT_EQ(lastJob->progress(), 101);
    ASSERT_TRUE(fs::exists(project));
    const int32_t readPos = int32_t(c.steps) * kStepBytes;
    EXPECT_EQ(testsupport::readBytes(project + "/info.dat"),
              folder::infoBytes({1001, kWidth, kHeight, bytes, 8000, 2, readPos, c.readFrames}));
    EXPECT_EQ(libraryPercent(project), c.percent);
    // Every file of the recording is still there.
    for (const char* name : {"audio.dat", "audio-gain.dat", "video-1.dat"})
        EXPECT_TRUE(fs::exists(project + "/" + name)) << name;
    // A stop before any sound was handed over makes no movie and changes nothing; any other
    // makes one with sound and pictures.
    const std::vector<std::string> stopped = moviesIn(media);
    if (c.steps == 0) {
        EXPECT_TRUE(stopped.empty());
        EXPECT_EQ(folder::snapshot(project), before);
    } else {
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_TRUE(movietest::decodesCleanly(stopped[0]));
        EXPECT_EQ(int(movietest::packets(stopped[0], "v:0").size()), c.readFrames);
        EXPECT_NEAR(
            movietest::number(movietest::probeMovie(stopped[0]).stream("audio"), "duration"),
            double(readPos) / kBytesPerSecond, 0.13);
    }

    // "Finish the rest".
    std::vector<Submission> rest;
    {
        Recorder rec;
        EXPECT_EQ(runJob(0).outcome, Outcome::Completed);
        rest = rec.all();
    }
    EXPECT_FALSE(fs::exists(project));
    EXPECT_EQ(moviesIn(media).size(), stopped.size() + 1);

    // Together the two runs handed over every picture once, in order, and all the sound once;
    // the stopped run's pictures are the ones its resume point counts.
    std::vector<int> numbers;
    std::vector<int16_t> sound;
    int firstRunPictures = 0;
    for (const auto* run : {&first, &rest})
        for (const Submission& s : *run) {
            if (s.isPicture) {
                numbers.push_back(s.number);
                firstRunPictures += run == &first;
            }
            sound.insert(sound.end(), s.samples.begin(), s.samples.end());
        }
    std::vector<int> all(content.times.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
    EXPECT_EQ(numbers, all);
    EXPECT_EQ(sound, doubled(content.sound));
    EXPECT_EQ(firstRunPictures, c.readFrames);

    // The resumed movie starts at the resume point: its first picture is shown in the period
    // nearest its capture time less that point.
    for (const Submission& s : rest)
        if (s.isPicture) {
            const int64_t origin = int64_t(readPos) * 625;
            const int64_t since = std::max<int64_t>(0, content.times[size_t(s.number)] - origin);
            EXPECT_EQ(s.pts, (since + kPeriod / 2) / kPeriod);
            break;
        }
}

const StopCase kStopCases[] = {
    // Stopped before the first step: nothing is encoded, the resume point stays at the start.
    {"BeforeTheFirstStep", 0, 0, 0},
    // Sound read to 0.256 s: the pictures up to the first past it (0.3 s) were read, and all of
    // them are in the stopped movie.
    {"AfterOneStep", 1, 7, 12},
    // 0.768 s: up to the picture at 0.8 s.
    {"Halfway", 3, 17, 38},
    // 1.792 s of 2 s: up to 1.8 s.
    {"BeforeTheLastStep", 7, 37, 89},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, StopAndFinish, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncodeJobFolder, TwoMoviesOfAStoppedAndFinishedJobHoldAllTheSound) {
    ProjectContent content = twoSeconds();
    content.paint = [](int i, int64_t) { return movietest::picture(kWidth, kHeight, i); };
    ASSERT_TRUE(writeProject(project, content));
    {
        Recorder rec;
        stopAfter(rec, 3);
        ASSERT_EQ(runJob(1).outcome, Outcome::Stopped);
    }
    ASSERT_EQ(runJob(0).outcome, Outcome::Completed);

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 2u);
    double total = 0;
    for (const std::string& m : movies) {
        EXPECT_TRUE(movietest::decodesCleanly(m)) << m;
        const double seconds =
            movietest::number(movietest::probeMovie(m).stream("audio"), "duration");
        EXPECT_GT(seconds, 0.5) << m;
        total += seconds;
    }
    // 0.768 s and 1.232 s; each movie may round its sound up to a whole AAC frame (0.128 s).
    EXPECT_GE(total, 2.0 - 1e-6);
    EXPECT_LE(total, 2.0 + 2 * 0.128 + 1e-6);
}

TEST_F(EncodeJobFolder, StopAfterTheLastSoundStepStillFinishes) {
    // A stop request that arrives when no sound is left has nothing to keep.
    const ProjectContent content = twoSeconds();
    ASSERT_TRUE(writeProject(project, content));
    Recorder rec;
    stopAfter(rec, 8);
    EXPECT_EQ(runJob(1).outcome, Outcome::Completed);
    EXPECT_FALSE(fs::exists(project));
    EXPECT_EQ(rec.pictures().size(), content.times.size());
}

TEST_F(EncodeJobFolder, ReencodingAStoppedFolderStartsFromTheBeginning) {
    const ProjectContent content = twoSeconds();
    ASSERT_TRUE(writeProject(project, content));
    {
        Recorder rec;
        stopAfter(rec, 3);
        ASSERT_EQ(runJob(1).outcome, Outcome::Stopped);
    }
    Recorder rec;
    EXPECT_EQ(runJob(1).outcome, Outcome::Completed);
    EXPECT_FALSE(fs::exists(project));
    const std::vector<Submission> pictures = rec.pictures();
    ASSERT_EQ(pictures.size(), content.times.size());
    EXPECT_EQ(pictures.front().number, 0);
    EXPECT_EQ(pictures.front().pts, 0);
    EXPECT_EQ(rec.sound(), doubled(content.sound));
    EXPECT_EQ(rec.all().front().progress, 12);  // 4096 of 32000 bytes: counted from the start
}

TEST_F(EncodeJobFolder, StoppingAResumedRunMovesTheResumePointOn) {
    const ProjectContent content = twoSeconds();
    ASSERT_TRUE(writeProject(project, content));
    for (size_t steps : {2u, 2u}) {
        Recorder rec;
        stopAfter(rec, steps);
        ASSERT_EQ(runJob(0).outcome, Outcome::Stopped);
    }
    EXPECT_EQ(storedInfo().audioReadPos, 4 * kStepBytes);
    Recorder rec;
    ASSERT_EQ(runJob(0).outcome, Outcome::Completed);
    EXPECT_EQ(rec.sound().size(), 2 * (content.sound.size() - 2 * kStepBytes));
    EXPECT_EQ(rec.pictures().back().number, int(content.times.size()) - 1);
    EXPECT_EQ(moviesIn(media).size(), 3u);
}

// Damage of the kinds the store refuses.
struct DamageCase {
    const char* name;
    std::function<void(const std::string& info)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedFolder : public JobTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(RefusedFolder, EndsAtOnceWithNoMovieAndTheFolderUntouched) {
    ASSERT_TRUE(writeProject(project, twoSeconds()));
    GetParam().damage(project + "/info.dat");
    const auto before = folder::snapshot(project);

    Recorder rec;
    testing::internal::CaptureStderr();
    const EncodeJobResult r = runJob(0);
    const std::string out = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_EQ(lastJob->progress(), 101);
    EXPECT_FALSE(lastJob->running());
    EXPECT_TRUE(rec.all().empty());
    EXPECT_EQ(folder::snapshot(project), before);
    // Not even an empty movie is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1);
    // One line says why.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(project), std::string::npos) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

void setField(const std::string& info, int index, int32_t value) {
    std::vector<uint8_t> b = testsupport::readBytes(info);
    for (int i = 0; i < 4; ++i) b[size_t(4 * index + i)] = uint8_t(uint32_t(value) >> (8 * i));
    testsupport::writeBytes(info, b);
}

const DamageCase kDamageCases[] = {
    {"FrameBytesDoNotFitTheSize", [](const std::string& info) { setField(info, 3, 400); }},
    {"ZeroWidth", [](const std::string& info) { setField(info, 1, 0); }},
    {"HugeHeight", [](const std::string& info) { setField(info, 2, 1 << 20); }},
    {"NegativeResumePoint", [](const std::string& info) { setField(info, 6, -4096); }},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, RefusedFolder, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoMovieCase {
    const char* name;
    bool stoppedBefore;  // the folder holds a resume point
    bool withoutInfo;    // the folder has no info.dat
    int fromBeginning;
};
void PrintTo(const NoMovieCase& c, std::ostream* os) {
    *os << c.name;
}

class MovieCannotBeCreated : public JobTest, public ::testing::WithParamInterface<NoMovieCase> {};

TEST_P(MovieCannotBeCreated, JobEndsAndTheFolderStaysAsItWas) {
    const NoMovieCase& c = GetParam();
    ASSERT_TRUE(writeProject(project, twoSeconds()));
    if (c.stoppedBefore) {
        Recorder rec;
        stopAfter(rec, 3);
        ASSERT_EQ(runJob(1).outcome, Outcome::Stopped);
        for (const std::string& m : moviesIn(media)) fs::remove(m);
    }
    if (c.withoutInfo) fs::remove(project + "/info.dat");
    const auto before = folder::snapshot(project);

    for (const char* where : {"missing", "file"}) {
        SCOPED_TRACE(where);
        // The movie's directory is missing, or is a file.
        const std::string moviesDir = dir / (std::string("movies-") + where);
        if (std::string(where) == "file") testsupport::writeBytes(moviesDir, {1, 2, 3});
        TestOwner elsewhere(moviesDir);
        elsewhere.config = owner.config;
        auto* job = new ENCODE_CONFIG{};
        job->width = kWidth;
        job->height = kHeight;
        job->audioChannels = 2;
        job->audioBitrate = 32;
        job->fromBeginning = c.fromBeginning;
        job->owner = &elsewhere;
        std::snprintf(job->projectPath, sizeof job->projectPath, "%s", project.c_str());

        Recorder rec;
        testing::internal::CaptureStderr();
        EncodeJobResult r;
        r = runRecord(std::unique_ptr<ENCODE_CONFIG>(job));
        const std::string out = testing::internal::GetCapturedStderr();

        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_EQ(lastJob->progress(), 101);
        EXPECT_FALSE(lastJob->running());
        EXPECT_TRUE(rec.all().empty());
        EXPECT_EQ(folder::snapshot(project), before);
        EXPECT_NE(out.find("Cannot encode " + project), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(r.kept)) << r.kept;
        if (std::string(where) == "missing") {
            EXPECT_FALSE(fs::exists(moviesDir));
        }
        EXPECT_TRUE(moviesIn(media).empty());
    }
}

const NoMovieCase kNoMovieCases[] = {
    {"NewFolder", false, false, 1},
    {"ReencodingAStoppedFolder", true, false, 1},
    {"FinishingAStoppedFolder", true, false, 0},
    {"FolderWithoutInfo", false, true, 1},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, MovieCannotBeCreated, ::testing::ValuesIn(kNoMovieCases),
                         [](const auto& info) { return std::string(info.param.name); });

using EncodeJobUnusualFolder = JobTest;

TEST_F(EncodeJobUnusualFolder, PictureSizeComesFromTheFolderNotTheCurrentMode) {
    // Recorded at 320 x 416; the current mode is 240 x 320.
    ASSERT_EQ(owner.config.videoMode, VIDEO_MODE_240X320);
    const CaptureRect rect = cameraRectForVideoMode(owner.config.videoMode);
    ASSERT_EQ(int32_t(rect.width), 240);
    ASSERT_EQ(int32_t(rect.height), 320);

    ProjectContent content;
    content.width = 320;
    content.height = 416;
    content.times = regularTimes(6, 500000);
    content.sound = markedSound(2400);  // 0.3 s
    content.paint = [](int i, int64_t) { return movietest::picture(320, 416, i); };
    ASSERT_TRUE(writeProject(project, content));

    Recorder rec;
    ASSERT_EQ(runJob(1, int32_t(rect.width), int32_t(rect.height)).outcome, Outcome::Completed);
    const std::vector<Submission> pictures = rec.pictures();
    ASSERT_EQ(pictures.size(), 6u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, 320);
        EXPECT_EQ(pictures[i].height, 416);
        EXPECT_EQ(pictures[i].picture, movietest::picture(320, 416, int(i))) << i;
    }
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    const movietest::Movie m = movietest::probeMovie(movies[0]);
    EXPECT_EQ(movietest::number(m.stream("video"), "width"), 320);
    EXPECT_EQ(movietest::number(m.stream("video"), "height"), 416);
    EXPECT_EQ(movietest::packets(movies[0], "v:0").size(), 6u);
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    EXPECT_FALSE(fs::exists(project));
}

TEST_F(EncodeJobUnusualFolder, WithoutInfoTheJobRecordGivesTheSize) {
    ProjectContent content;
    content.width = 32;
    content.height = 24;
    content.times = regularTimes(5, 500000);
    content.sound = markedSound(2048);
    ASSERT_TRUE(writeProject(project, content));
    fs::remove(project + "/info.dat");

    Recorder rec;
    ASSERT_EQ(runJob(1, 32, 24).outcome, Outcome::Completed);
    const std::vector<Submission> pictures = rec.pictures();
    ASSERT_EQ(pictures.size(), 5u);
    EXPECT_EQ(pictures[4].number, 4);
    EXPECT_EQ(pictures[4].width, 32);
    EXPECT_EQ(pictures[4].height, 24);
    const movietest::Movie m = movietest::probeMovie(moviesIn(media).at(0));
    EXPECT_EQ(movietest::number(m.stream("video"), "width"), 32);
    EXPECT_FALSE(fs::exists(project));
}

TEST_F(EncodeJobUnusualFolder, MissingGainHistoryEncodesWithTheCurrentGain) {
    // A recording cut off before its end leaves no audio-gain.dat.
    ProjectContent content;
    content.times = regularTimes(4, 500000);
    content.sound = markedSound(4096);
    content.saveGain = false;
    ASSERT_TRUE(writeProject(project, content));
    ASSERT_FALSE(fs::exists(project + "/audio-gain.dat"));
    owner.config.recordingGain = 2.0f;

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    std::vector<int16_t> louder;
    for (int16_t v : content.sound) louder.push_back(int16_t(2 * v));  // quiet: no limiting
    EXPECT_EQ(rec.sound(), doubled(louder));
    EXPECT_EQ(rec.pictures().size(), 4u);
    EXPECT_FALSE(fs::exists(project));
}

TEST_F(EncodeJobUnusualFolder, ShortLastRecordIsLeftOutAndTheFolderStillCleared) {
    // A recording killed while writing a picture leaves its record cut short.
    ProjectContent content;
    content.times = regularTimes(6, 500000);
    content.sound = markedSound(8000);  // 1 s
    ASSERT_TRUE(writeProject(project, content));
    std::vector<uint8_t> video = testsupport::readBytes(project + "/video-1.dat");
    video.resize(video.size() - 100);
    testsupport::writeBytes(project + "/video-1.dat", video);

    Recorder rec;
    ASSERT_EQ(runJob(1).outcome, Outcome::Completed);
    const std::vector<Submission> pictures = rec.pictures();
    ASSERT_EQ(pictures.size(), 5u);
    EXPECT_EQ(pictures.back().number, 4);
    EXPECT_EQ(pictures.back().pts, 4);
    EXPECT_EQ(pictures.back().frameCount, 16);  // from 0.2 s to the sound's end at 1 s
    EXPECT_EQ(rec.sound(), doubled(content.sound));
    EXPECT_FALSE(fs::exists(project));
}

TEST_F(EncodeJobUnusualFolder, PicturesAcrossVideoFilesAreAllEncoded) {
    // More than 1000 pictures: video-1.dat and video-1001.dat, and a stop inside the second.
    ProjectContent content;
    content.times = regularTimes(1100, 500000);  // 55 s
    content.sound = markedSound(55 * 8000);
    ASSERT_TRUE(writeProject(project, content));
    ASSERT_TRUE(fs::exists(project + "/video-1001.dat"));

    std::vector<int> numbers;
    {
        Recorder rec;
        stopAfter(rec, 200);  // 51.2 s
        ASSERT_EQ(runJob(1).outcome, Outcome::Stopped);
        for (const Submission& s : rec.pictures()) numbers.push_back(s.number);
    }
    EXPECT_GT(storedInfo().videoReadFrames, 1000);
    {
        Recorder rec;
        ASSERT_EQ(runJob(0).outcome, Outcome::Completed);
        for (const Submission& s : rec.pictures()) numbers.push_back(s.number);
    }
    ASSERT_EQ(numbers.size(), 1100u);
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], int(i));
    EXPECT_FALSE(fs::exists(project));
}

}  // namespace
