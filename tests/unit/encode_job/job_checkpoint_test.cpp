// Resume points saved while encoding: each stands behind a part of the movie that is on the disk
// and plays, a crash costs only what came after the last one, and what a crash left is settled
// the next time: the movie so far kept, the project resuming behind it, other leftovers removed.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/job_fixture.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;

namespace {

using namespace jobtest;

constexpr int kSeconds = 30;
constexpr int32_t kCheckpointBytesAtMost = 10 * kBytesPerSecond;  // ten seconds of sound

ProjectContent halfAMinute() {
    ProjectContent content;
    content.times = regularTimes(kSeconds * 20, kPeriod);
    content.sound = markedSound(size_t(kSeconds) * 8000);
    // Pictures that cost a bit rate, each carrying its number as the numbered ones do.
    content.paint = [](int i, int64_t) {
        std::vector<uint8_t> p = movietest::picture(kWidth, kHeight, i);
        const std::vector<uint8_t> numbered = numberedPicture(kWidth, kHeight, i);
        std::copy(numbered.begin(), numbered.begin() + 2, p.begin());
        return p;
    };
    return content;
}

// A checkpoint as the job left it, with the folder and the movie as they were at that moment.
struct Seen {
    CAVStorageCheckpoint checkpoint;
    CAVStorageInfo info{};
    std::string copy;  // the partial movie's first movieBytes, copied then
};

class EncodeJobCheckpoints : public JobTest {
  protected:
    // Runs the job, looking at the project after every sound step it hands over; a new
    // checkpoint is copied with the part of the movie it covers. `onCheckpoint` sees each.
    std::vector<Seen> runWatched(const std::function<void(const Seen&)>& onCheckpoint = {}) {
        std::vector<Seen> seen;
        Recorder rec;
        rec.onSubmit = [&](const std::vector<Submission>& all, EncodeJob&) {
            if (all.back().isPicture) return;
            CAVStorageCheckpoint c;
            if (CAVStorage_ReadCheckpoint(project.c_str(), &c) != CAVStorageCheckpointRead::Read)
                return;
            if (!seen.empty() && seen.back().checkpoint.movieBytes == c.movieBytes) return;
            Seen s;
            s.checkpoint = c;
            EXPECT_TRUE(CAVStorage_ReadInfoBlock(project.c_str(), &s.info));
            std::vector<uint8_t> bytes = testsupport::readBytes(c.moviePath);
            EXPECT_GE(bytes.size(), size_t(c.movieBytes));
            bytes.resize(size_t(c.movieBytes));
            s.copy = dir / ("checkpoint-" + std::to_string(seen.size()) + ".mp4");
            testsupport::writeBytes(s.copy, bytes);
            seen.push_back(s);
            if (onCheckpoint) onCheckpoint(s);
        };
        result = runJob(1);
        submissions = rec.all();
        return seen;
    }

    EncodeJobResult result;
    std::vector<Submission> submissions;
};

// Every checkpoint cuts a whole movie out of the one being written: all pictures before its
// resume point and the sound up to it, nothing else, and info.dat says so; they come at most ten
// seconds of movie apart, from the start to the end.
TEST_F(EncodeJobCheckpoints, EachCutsAPlayableMovieBehindItsResumePoint) {
    const ProjectContent content = halfAMinute();
    ASSERT_TRUE(writeProject(project, content));
    const std::vector<Seen> seen = runWatched();
    ASSERT_EQ(result.outcome, Outcome::Completed) << result.problem;
    ASSERT_GE(seen.size(), 2u);

    int32_t lastPos = 0;
    for (const Seen& s : seen) {
        const CAVStorageCheckpoint& c = s.checkpoint;
        SCOPED_TRACE(c.audioReadPos);
        EXPECT_TRUE(c.moviePath.ends_with(".mp4.part")) << c.moviePath;
        EXPECT_EQ(fs::path(c.moviePath).parent_path(), fs::path(media));
        EXPECT_EQ(c.priorAudioReadPos, 0);
        EXPECT_EQ(c.priorVideoReadFrames, 0);
        EXPECT_EQ(s.info.audioReadPos, c.audioReadPos);
        EXPECT_EQ(s.info.videoReadFrames, c.videoReadFrames);
        EXPECT_EQ(int64_t(c.audioReadPos), 2 * c.soundSamples);
        EXPECT_GT(c.audioReadPos, lastPos);
        EXPECT_LE(c.audioReadPos - lastPos, kCheckpointBytesAtMost);
        lastPos = c.audioReadPos;

        EXPECT_TRUE(movietest::decodesCleanly(s.copy));
        const std::vector<movietest::Packet> pictures = movietest::packets(s.copy, "v:0");
        EXPECT_EQ(int(pictures.size()), c.videoReadFrames);
        ASSERT_FALSE(pictures.empty());
        EXPECT_NEAR(double(pictures.back().pts + pictures.back().duration) / 20.0,
                    double(c.pictureEnd) / 1e7, 1e-6);
        const std::vector<movietest::Packet> sound = movietest::packets(s.copy, "a:0");
        ASSERT_FALSE(sound.empty());
        EXPECT_EQ(sound.back().pts + sound.back().duration, c.soundSamples);
    }
    EXPECT_LE(int32_t(content.sound.size() * 2) - lastPos, kCheckpointBytesAtMost);

    // The checkpoint went with the folder; the movie is whole.
    EXPECT_FALSE(fs::exists(project));
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movietest::packets(movies[0], "v:0").size(), content.times.size());
    EXPECT_TRUE(movietest::indexBeforeMedia(movies[0]));
}

// A crash right after a checkpoint, with half of the next fragment written: the next start keeps
// the movie up to the checkpoint, the project resumes behind it, and "Finish the rest" gives
// everything else, each picture and each sample once.
TEST_F(EncodeJobCheckpoints, ACrashCostsOnlyWhatCameAfterTheLastOne) {
    const ProjectContent content = halfAMinute();
    ASSERT_TRUE(writeProject(project, content));
    const std::string crashed = dir / "crashed/Media/Kestrel";
    const std::string crashedProject = crashed + "/" + fs::path(project).filename().string();
    Seen at;
    const std::vector<Seen> seen = runWatched([&](const Seen& s) {
        if (s.checkpoint.audioReadPos < 12 * kBytesPerSecond || !at.copy.empty()) return;
        // The media directory as a kill would have left it at this moment.
        at = s;
        fs::create_directories(crashedProject);
        for (const auto& e : fs::directory_iterator(project))
            fs::copy_file(e.path(), crashedProject + "/" + e.path().filename().string());
        std::vector<uint8_t> part = testsupport::readBytes(s.copy);
        const std::vector<uint8_t> tail(part.end() - std::min<size_t>(part.size(), 5000),
                                        part.end());
        part.insert(part.end(), tail.begin(), tail.end());  // a fragment begun, not ended
        testsupport::writeBytes(
            crashed + "/" + fs::path(s.checkpoint.moviePath).filename().string(), part);
    });
    ASSERT_EQ(result.outcome, Outcome::Completed) << result.problem;
    ASSERT_FALSE(at.copy.empty()) << seen.size() << " checkpoints";
    // The copy names its own movie.
    {
        CAVStorage* s = CAVStorage_Init(crashedProject.c_str(), kWidth, kHeight,
                                        pictureBytes(kWidth, kHeight), 8000, 2, 1, 1);
        ASSERT_NE(s, nullptr);
        CAVStorageCheckpoint c = at.checkpoint;
        c.moviePath = crashed + "/" + fs::path(c.moviePath).filename().string();
        ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, c));
        CAVStorage_DeinitUnchanged(s);
    }

    EncodeJob_RemoveStaleMovies(crashed);
    const std::vector<std::string> kept = moviesIn(crashed);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].ends_with(".mp4")) << kept[0];
    EXPECT_FALSE(fs::exists(crashedProject + "/encoding.dat"));
    CAVStorageInfo info{};
    ASSERT_TRUE(CAVStorage_ReadInfoBlock(crashedProject.c_str(), &info));
    EXPECT_EQ(info.audioReadPos, at.checkpoint.audioReadPos);
    EXPECT_EQ(info.videoReadFrames, at.checkpoint.videoReadFrames);
    // Rewritten with one index at its end; what it holds is what the checkpoint covered.
    EXPECT_TRUE(movietest::decodesCleanly(kept[0]));
    EXPECT_TRUE(movietest::indexBeforeMedia(kept[0]));
    EXPECT_EQ(int(movietest::packets(kept[0], "v:0").size()), at.checkpoint.videoReadFrames);
    EXPECT_NEAR(movietest::number(movietest::probeMovie(kept[0]).stream("audio"), "duration"),
                double(at.checkpoint.soundSamples) / 8000.0, 1e-3);

    // "Finish the rest" on the kept project.
    TestOwner there(crashed);
    there.config = owner.config;
    Recorder rest;
    auto* job = new ENCODE_CONFIG{};
    job->width = kWidth;
    job->height = kHeight;
    job->audioChannels = 2;
    job->audioBitrate = owner.config.audioBitrate;
    job->fromBeginning = 0;
    job->owner = &there;
    std::snprintf(job->projectPath, sizeof job->projectPath, "%s", crashedProject.c_str());
    const EncodeJobResult finished = runRecord(std::unique_ptr<ENCODE_CONFIG>(job));
    ASSERT_EQ(finished.outcome, Outcome::Completed) << finished.problem;
    EXPECT_FALSE(fs::exists(crashedProject));

    std::vector<int> numbers;
    for (int i = 0; i < at.checkpoint.videoReadFrames; ++i) numbers.push_back(i);
    for (const Submission& s : rest.pictures()) numbers.push_back(s.number);
    std::vector<int> all(content.times.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
    EXPECT_EQ(numbers, all);
    const std::vector<int16_t> restSound = rest.sound();
    EXPECT_EQ(restSound.size(), 2 * (content.sound.size() - size_t(at.checkpoint.soundSamples)));
    EXPECT_EQ(restSound,
              doubled(std::vector<int16_t>(content.sound.begin() + at.checkpoint.soundSamples,
                                           content.sound.end())));
    double total = 0;
    for (const std::string& m : moviesIn(crashed))
        total += movietest::number(movietest::probeMovie(m).stream("audio"), "duration");
    EXPECT_GE(total, double(kSeconds) - 1e-6);
    EXPECT_LE(total, double(kSeconds) + 2 * 0.128 + 1e-6);
}

// A job that cannot finish its movie after a checkpoint (the disk fills up) keeps what the
// checkpoint covers, as a crash there would: the movie up to it, the project resuming there.
TEST_F(EncodeJobCheckpoints, AFailureAfterACheckpointKeepsWhatItCovers) {
    ASSERT_TRUE(writeProject(project, halfAMinute()));
    // Room for the first checkpoint's fragments, not for the whole movie.
    FileSizeLimit limit;
    bool limited = false;
    const std::vector<Seen> seen = runWatched([&](const Seen& s) {
        if (!limited) limited = limit.set(uint64_t(s.checkpoint.movieBytes) + 4096);
    });
    limit.lift();
    ASSERT_TRUE(limited);
    ASSERT_FALSE(seen.empty());
    const CAVStorageCheckpoint& first = seen.front().checkpoint;

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_NE(result.problem.find("disk"), std::string::npos) << result.problem;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0], result.kept);
    EXPECT_NE(result.problem.find(movies[0]), std::string::npos) << result.problem;
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    EXPECT_EQ(int(movietest::packets(movies[0], "v:0").size()), first.videoReadFrames);
    EXPECT_FALSE(fs::exists(project + "/encoding.dat"));
    EXPECT_EQ(storedInfo().audioReadPos, first.audioReadPos);
    EXPECT_EQ(storedInfo().videoReadFrames, first.videoReadFrames);
}

// A partial movie left in the media directory, and whatever holds something meanwhile.
struct Scene {
    std::string part;
    std::shared_ptr<void> hold;
};

struct Leftover {
    const char* name;
    std::function<Scene(const std::string& media, const std::string& project)> make;
    bool partStays;        // the partial movie is still there afterwards
    bool checkpointStays;  // and the project's checkpoint
    int32_t resumeAt;      // audioReadPos in info.dat afterwards
};
void PrintTo(const Leftover& c, std::ostream* os) {
    *os << c.name;
}

class StaleMovies : public JobTest, public ::testing::WithParamInterface<Leftover> {};

constexpr int32_t kPrior = 8192;      // the project's resume point before the encoding
constexpr int32_t kCovered = 131072;  // the one a checkpoint saved

void saveCheckpoint(const std::string& project, const std::string& part, int64_t bytes) {
    CAVStorage* s = CAVStorage_Init(project.c_str(), kWidth, kHeight, pictureBytes(kWidth, kHeight),
                                    8000, 2, 1, 1);
    ASSERT_NE(s, nullptr);
    CAVStorageCheckpoint c;
    c.moviePath = part;
    c.movieBytes = bytes;
    c.audioReadPos = kCovered;
    c.videoReadFrames = 160;
    c.priorAudioReadPos = kPrior;
    c.priorVideoReadFrames = 10;
    c.soundSamples = kCovered / 2;
    ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, c));
    CAVStorage_DeinitUnchanged(s);
}

TEST_P(StaleMovies, AreRemovedOrSettledAsTheyDeserve) {
    const Leftover& c = GetParam();
    ProjectContent content;
    content.times = regularTimes(400, kPeriod);
    content.sound = markedSound(20 * 8000);
    ASSERT_TRUE(writeProject(project, content));
    {
        folder::Info info;
        info.width = kWidth;
        info.height = kHeight;
        info.frameBytes = pictureBytes(kWidth, kHeight);
        info.audioReadPos = kPrior;
        info.videoReadFrames = 10;
        testsupport::writeBytes(project + "/info.dat", folder::infoBytes(info));
    }
    const Scene scene = c.make(media, project);
    const std::string& part = scene.part;
    const std::vector<uint8_t> partBytes = testsupport::readBytes(part);

    EncodeJob_RemoveStaleMovies(media);
    EXPECT_EQ(fs::exists(part), c.partStays);
    if (c.partStays) {
        EXPECT_EQ(testsupport::readBytes(part), partBytes);
    }
    EXPECT_EQ(fs::exists(project + "/encoding.dat"), c.checkpointStays);
    EXPECT_EQ(storedInfo().audioReadPos, c.resumeAt);
    for (const std::string& m : moviesIn(media)) EXPECT_EQ(m, part) << "no other movie";
}

const std::string kJunk = "not a movie at all";

std::string junkPart(const std::string& where) {
    testsupport::writeBytes(where, std::vector<uint8_t>(kJunk.begin(), kJunk.end()));
    return where;
}

const Leftover kLeftovers[] = {
    // Killed before its first checkpoint: the project kept its resume point.
    {"WithoutACheckpoint",
     [](const std::string& media, const std::string&) {
         return Scene{junkPart(media + "/Cam-2008-05-17 14-05-00.mp4.part"), nullptr};
     },
     false, false, kPrior},
    // Another job is writing it.
    {"StillBeingWritten",
     [](const std::string& media, const std::string&) {
         const std::string part = junkPart(media + "/Cam-2008-05-17 14-05-00.mp4.part");
         auto fd = std::make_shared<int>(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
         ::flock(*fd, LOCK_EX);
         return Scene{part, std::shared_ptr<void>(fd.get(), [fd](void*) { ::close(*fd); })};
     },
     true, false, kPrior},
    // Its project is in use: the movie waits, untouched, for the project to be let go.
    {"ProjectInUse",
     [](const std::string& media, const std::string& project) {
         const std::string part = junkPart(media + "/Cam-2008-05-17 14-05-00.mp4.part");
         saveCheckpoint(project, part, 4);
         CAVStorage* holder = CAVStorage_Init(project.c_str(), kWidth, kHeight,
                                              pictureBytes(kWidth, kHeight), 8000, 2, 1, 1);
         EXPECT_NE(holder, nullptr);
         return Scene{part, std::shared_ptr<void>(holder, [](void* s) {
                          CAVStorage_DeinitUnchanged(static_cast<CAVStorage*>(s));
                      })};
     },
     true, true, kCovered},
    // Cut before the checkpoint's length, or no movie up to it: the resume point from before.
    {"ShorterThanItsCheckpoint",
     [](const std::string& media, const std::string& project) {
         const std::string part = junkPart(media + "/Cam-2008-05-17 14-05-00.mp4.part");
         saveCheckpoint(project, part, 4096);
         return Scene{part, nullptr};
     },
     false, false, kPrior},
    {"NoMovieInIt",
     [](const std::string& media, const std::string& project) {
         const std::string part = junkPart(media + "/Cam-2008-05-17 14-05-00.mp4.part");
         saveCheckpoint(project, part, 8);
         return Scene{part, nullptr};
     },
     false, false, kPrior},
    {"Gone",
     [](const std::string& media, const std::string& project) {
         saveCheckpoint(project, media + "/Cam-2008-05-17 14-05-00.mp4.part", 4096);
         return Scene{};
     },
     false, false, kPrior},
    // A checkpoint never leads to a file that is no partial movie of the media directory.
    {"NamingAFileElsewhere",
     [](const std::string& media, const std::string& project) {
         const std::string other =
             fs::path(media).parent_path() / "Cam-2008-05-17 14-05-00.mp4.part";
         saveCheckpoint(project, junkPart(other), 4);
         return Scene{other, nullptr};
     },
     true, false, kPrior},
    {"NamingAnotherFile",
     [](const std::string& media, const std::string& project) {
         const std::string other = junkPart(media + "/notes.txt");
         saveCheckpoint(project, other, 4);
         return Scene{other, nullptr};
     },
     true, false, kPrior},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, StaleMovies, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
