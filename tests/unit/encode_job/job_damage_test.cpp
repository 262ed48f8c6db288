// Damaged projects and faults: whatever happens, every stored picture and all stored sound end
// up in a movie that was read back complete, or the folder stays exactly as it was and the job
// says why. Pictures carry their own number, so a lost or doubled one shows.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "encoder/movie_check.h"
#include "tests/support/job_fixture.h"
#include "tests/support/project_bytes.h"
#include "tests/support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace jobtest;

int32_t recordBytes() {
    return pictureBytes(kWidth, kHeight) + 8;
}

// Pictures every 0.05 s with sound for all of them.
ProjectContent steadyContent(int pictures) {
    ProjectContent c;
    c.times = regularTimes(pictures, kPeriod);
    c.sound = markedSound(size_t(pictures) * 400 + 400);
    return c;
}

// Overwrites the capture time of picture `index` (0-based, in video-1.dat).
void setCaptureTime(const std::string& project, int index, int64_t time) {
    std::vector<uint8_t> b = testsupport::readBytes(project + "/video-1.dat");
    for (int i = 0; i < 8; ++i)
        b[size_t(index) * size_t(recordBytes()) + size_t(i)] = uint8_t(uint64_t(time) >> (8 * i));
    testsupport::writeBytes(project + "/video-1.dat", b);
}

std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; ++i) v.push_back(i);
    return v;
}

struct DamageCase {
    const char* name;
    int pictures;                                    // stored, numbered from 0
    std::function<void(const std::string&)> damage;  // applied to the written folder
    std::vector<int> encoded;                        // the picture numbers the movie holds
    int damagedPictures;                             // left out for their capture times
};
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedContent : public JobTest, public ::testing::WithParamInterface<DamageCase> {};

// The damage costs what it touched and nothing after it: the later pictures and all the sound
// are in a movie, and only then is the folder gone.
TEST_P(DamagedContent, CostsOnlyWhatIsDamaged) {
    const DamageCase& c = GetParam();
    const ProjectContent content = steadyContent(c.pictures);
    ASSERT_TRUE(writeProject(project, content));
    c.damage(project);

    Recorder rec;
    const EncodeJobResult r = runJob(1);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.problem;
    EXPECT_EQ(r.damagedPictures, c.damagedPictures);
    EXPECT_FALSE(fs::exists(project));

    std::vector<int> numbers;
    int64_t lastPts = -1;
    for (const Submission& s : rec.pictures()) {
        numbers.push_back(s.number);
        EXPECT_GT(s.pts, lastPts) << "picture " << s.number << " is out of order";
        lastPts = s.pts;
    }
    EXPECT_EQ(numbers, c.encoded);
    EXPECT_EQ(rec.sound(), doubled(content.sound));

    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0], r.kept);
    const movietest::Movie m = movietest::probeMovie(movies[0]);
    EXPECT_EQ(movietest::packets(movies[0], "v:0").size(), c.encoded.size());
    EXPECT_NEAR(movietest::number(m.stream("audio"), "duration"),
                double(content.sound.size()) / 8000.0, 0.13);
}

const DamageCase kDamageCases[] = {
    {"TimeFarBeyondTheSound", 40, [](const std::string& p) { setCaptureTime(p, 5, 100 * kSecond); },
     [] {
         std::vector<int> v = range(0, 39);
         v.erase(v.begin() + 5);
         return v;
     }(),
     1},
    {"TimeHuge", 40, [](const std::string& p) { setCaptureTime(p, 5, int64_t(1) << 62); },
     [] {
         std::vector<int> v = range(0, 39);
         v.erase(v.begin() + 5);
         return v;
     }(),
     1},
    {"TimeNegative", 40, [](const std::string& p) { setCaptureTime(p, 7, -(int64_t(1) << 60)); },
     [] {
         std::vector<int> v = range(0, 39);
         v.erase(v.begin() + 7);
         return v;
     }(),
     1},
    {"TimeGoesBack", 40, [](const std::string& p) { setCaptureTime(p, 20, 3 * kPeriod); },
     [] {
         std::vector<int> v = range(0, 39);
         v.erase(v.begin() + 20);
         return v;
     }(),
     1},
    {"FirstVideoFileMissing", 2100, [](const std::string& p) { fs::remove(p + "/video-1.dat"); },
     range(1000, 2099), 0},
    {"FirstVideoFileShort", 2100,
     [](const std::string& p) {
         fs::resize_file(p + "/video-1.dat", uint64_t(500) * uint64_t(recordBytes()) + 77);
     },
     [] {
         std::vector<int> v = range(0, 499);
         const std::vector<int> rest = range(1000, 2099);
         v.insert(v.end(), rest.begin(), rest.end());
         return v;
     }(),
     0},
    {"MiddleVideoFileMissing", 2100,
     [](const std::string& p) { fs::remove(p + "/video-1001.dat"); },
     [] {
         std::vector<int> v = range(0, 999);
         const std::vector<int> rest = range(2000, 2099);
         v.insert(v.end(), rest.begin(), rest.end());
         return v;
     }(),
     0},
    // Files past the 500th (a recording of more than 500,000 pictures) are read and cleared like
    // any other.
    {"VideoFileBeyondTheFiveHundredth", 1010,
     [](const std::string& p) { fs::rename(p + "/video-1001.dat", p + "/video-500001.dat"); },
     range(0, 1009), 0},
};

INSTANTIATE_TEST_SUITE_P(EncodeJob, DamagedContent, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the job cannot make into a complete movie it leaves exactly as it was, with a reason and
// no file that looks like a movie.
class KeptFolder : public JobTest {
  protected:
    void expectKept(const EncodeJobResult& r, Outcome outcome,
                    const std::map<std::string, folder::Entry>& before, const std::string& word) {
        EXPECT_EQ(r.outcome, outcome);
        EXPECT_EQ(lastJob->progress(), 101);
        EXPECT_FALSE(lastJob->running());
        EXPECT_EQ(folder::snapshot(project), before);
        EXPECT_TRUE(moviesIn(media).empty());
        EXPECT_TRUE(r.kept.empty());
        EXPECT_NE(r.problem.find(word), std::string::npos) << r.problem;
    }
};

TEST_F(KeptFolder, ResumePointBeyondTheData) {
    ASSERT_TRUE(writeProject(project, steadyContent(40)));
    const int32_t soundBytes = int32_t(fs::file_size(project + "/audio.dat"));
    const struct {
        int32_t audioReadPos, videoReadFrames;
    } points[] = {{soundBytes + 2, 3}, {4096, 41}, {4096, 1000}};
    for (const auto& p : points) {
        folder::Info info;
        info.width = kWidth;
        info.height = kHeight;
        info.frameBytes = pictureBytes(kWidth, kHeight);
        info.audioReadPos = p.audioReadPos;
        info.videoReadFrames = p.videoReadFrames;
        testsupport::writeBytes(project + "/info.dat", folder::infoBytes(info));
        const auto before = folder::snapshot(project);
        Recorder rec;
        expectKept(runJob(0), Outcome::Refused, before, "beyond");
        EXPECT_TRUE(rec.all().empty());
    }
    // Encoding again from the beginning needs no resume point.
    EXPECT_EQ(runJob(1).outcome, Outcome::Completed);
}

// A crash while info.dat was replaced leaves none, or an empty one: the job's picture size
// serves when the video files are made of pictures of that size, and nothing else.
TEST_F(KeptFolder, InfoLostInACrash) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty info.dat" : "no info.dat");
        ASSERT_TRUE(writeProject(project, steadyContent(30)));
        if (empty)
            testsupport::writeBytes(project + "/info.dat", {});
        else
            fs::remove(project + "/info.dat");
        const auto before = folder::snapshot(project);

        Recorder wrongSize;
        expectKept(runJob(1, 32, 24), Outcome::Refused, before, "do not fit");
        EXPECT_TRUE(wrongSize.all().empty());

        Recorder rec;
        const EncodeJobResult r = runJob(1);
        EXPECT_EQ(r.outcome, Outcome::Completed) << r.problem;
        EXPECT_EQ(rec.pictures().size(), 30u);
        EXPECT_FALSE(fs::exists(project));
        for (const std::string& m : moviesIn(media)) fs::remove(m);
    }
}

// One process per project: a second job, or a job while the project is being recorded, is
// refused at once and changes nothing; the holder goes on undisturbed.
TEST_F(KeptFolder, ProjectInUse) {
    ASSERT_TRUE(writeProject(project, steadyContent(30)));
    const auto before = folder::snapshot(project);
    const int32_t bytes = pictureBytes(kWidth, kHeight);
    auto refusedWhileHeld = [&](const std::string& folder, CAVStorage* holder) {
        ASSERT_NE(holder, nullptr);
        EXPECT_TRUE(CAVStorage_IsBusy(folder.c_str()));
        const auto held = folder::snapshot(folder);
        Recorder rec;
        const EncodeJobResult r = runJob(1, kWidth, kHeight, folder);
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_NE(r.problem.find("another recording or encoding"), std::string::npos) << r.problem;
        EXPECT_TRUE(rec.all().empty());
        std::string why;
        EXPECT_FALSE(CAVStorage_RemoveProject(folder.c_str(), &why));
        EXPECT_EQ(folder::snapshot(folder), held);
        EXPECT_TRUE(moviesIn(media).empty());
        CAVStorage_DeinitUnchanged(holder);
        EXPECT_FALSE(CAVStorage_IsBusy(folder.c_str()));
    };
    // Being encoded.
    refusedWhileHeld(project,
                     CAVStorage_Init(project.c_str(), kWidth, kHeight, bytes, 8000, 2, 1, 1));
    EXPECT_EQ(folder::snapshot(project), before);
    // Being recorded: the recording goes on writing into its folder afterwards.
    const std::string recording = media + "/Cam-2008-05-17 14-03-23.proj";
    CAVStorage* recorder =
        CAVStorage_Init(recording.c_str(), kWidth, kHeight, bytes, 8000, 2, 0, 0);
    const std::vector<int16_t> sound = markedSound(4096);
    ASSERT_EQ(CAVStorage_PutAudioData(recorder, sound.data(), 8192, 1000), 8192);
    refusedWhileHeld(recording, recorder);

    EXPECT_EQ(runJob(1).outcome, Outcome::Completed);
}

// A named pipe in a file's place would hold the job up for ever; a link would lead it out of
// the folder.
TEST_F(KeptFolder, FilesThatAreNotRegularFiles) {
    const std::string outside = dir / "outside.dat";
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"audio.dat",
         [&] {
             fs::remove(project + "/audio.dat");
             ASSERT_EQ(mkfifo((project + "/audio.dat").c_str(), 0644), 0);
         }},
        {"audio-gain.dat",
         [&] {
             fs::remove(project + "/audio-gain.dat");
             ASSERT_EQ(mkfifo((project + "/audio-gain.dat").c_str(), 0644), 0);
         }},
        {"video-1.dat",
         [&] {
             fs::rename(project + "/video-1.dat", outside);
             fs::create_symlink(outside, project + "/video-1.dat");
         }},
        {"info.dat",
         [&] {
             fs::rename(project + "/info.dat", outside);
             fs::create_symlink(outside, project + "/info.dat");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project);
        fs::remove(outside);
        ASSERT_TRUE(writeProject(project, steadyContent(10)));
        c.make();
        const auto before = folder::snapshot(project);
        const auto outsideBefore = folder::snapshot(outside);
        expectKept(runJob(0), Outcome::Refused, before, "not a regular file");
        EXPECT_EQ(folder::snapshot(outside), outsideBefore);
    }
}

TEST_F(KeptFolder, LinkedProjectFolder) {
    const std::string target = dir / "elsewhere/Cam-2008-05-17 14-03-22.proj";
    fs::create_directories(fs::path(target).parent_path());
    ASSERT_TRUE(writeProject(target, steadyContent(10)));
    fs::create_directory_symlink(target, project);
    const auto targetBefore = folder::snapshot(target);

    const auto before = folder::snapshot(project);
    expectKept(runJob(1), Outcome::Refused, before, "link");
    EXPECT_EQ(folder::snapshot(target), targetBefore);

    // Deleting it from the library takes the link away, never the files it leads to.
    std::string why;
    EXPECT_TRUE(CAVStorage_RemoveProject(project.c_str(), &why)) << why;
    EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
    EXPECT_EQ(folder::snapshot(target), targetBefore);
}

// A disk without room for the movie: the job does not start one that would fail midway.
TEST_F(KeptFolder, NoRoomForTheMovie) {
    testsupport::SmallDisk disk(48 * 1024);
    ASSERT_TRUE(disk.mounted()) << "a tmpfs cannot be mounted here";
    const std::string smallMedia = disk.path() + "/Kestrel";
    fs::create_directories(smallMedia);
    TestOwner onSmallDisk(smallMedia);
    onSmallDisk.config = owner.config;
    ASSERT_TRUE(writeProject(project, steadyContent(20 * 60)));  // a minute: far more than fits
    const auto before = folder::snapshot(project);

    Recorder rec;
    auto* job = new ENCODE_CONFIG{};
    job->width = kWidth;
    job->height = kHeight;
    job->audioChannels = 2;
    job->audioBitrate = 32;
    job->fromBeginning = 1;
    job->owner = &onSmallDisk;
    std::snprintf(job->projectPath, sizeof job->projectPath, "%s", project.c_str());
    const EncodeJobResult result = runRecord(std::unique_ptr<ENCODE_CONFIG>(job));
    expectKept(result, Outcome::Refused, before, "not enough room");
    EXPECT_TRUE(rec.all().empty());
    EXPECT_TRUE(moviesIn(smallMedia).empty());
}

// The disk fills up while encoding (a file size limit stands in: the free space said there was
// room), then Stop: the cut movie is no movie, so the resume point stays where it was and
// nothing of the first part is lost to "Finish the rest".
TEST_F(KeptFolder, DiskFullWhileEncodingThenStop) {
    ProjectContent content = steadyContent(20 * 60);
    content.paint = [](int i, int64_t) { return movietest::picture(kWidth, kHeight, i); };
    ASSERT_TRUE(writeProject(project, content));
    const auto before = folder::snapshot(project);

    FileSizeLimit limit;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "to the end");
        Recorder rec;
        rec.onSubmit = [stop](const std::vector<Submission>& all, EncodeJob& job) {
            if (stop && all.size() == 700) job.requestStop();
        };
        ASSERT_TRUE(limit.set(48 * 1024));
        const EncodeJobResult r = runJob(1);
        limit.lift();
        EXPECT_GE(rec.all().size(), stop ? 700u : 1000u);
        expectKept(r, Outcome::Failed, before, "disk");
    }
}

// The movie is read back, not trusted: a cut or short one is told apart from a whole one.
TEST(MovieCheck, TellsACompleteMovieFromACutOne) {
    testsupport::ScratchDir dir;
    const std::string movie = dir / "whole.mp4";
    MovieEncoder enc;
    ASSERT_EQ(movietest::openMovie(enc, movie, 16, 16), 0);
    movietest::feed(enc, 2.0, 16, 16);
    ASSERT_EQ(Encoder_Close(enc, 1), 0);
    std::string why;
    MovieExpectation whole;
    whole.videoSeconds = 2.0;
    whole.audioSeconds = 2.0;
    EXPECT_TRUE(Encoder_VerifyMovie(movie.c_str(), whole, &why)) << why;

    MovieExpectation longer = whole;
    longer.videoSeconds = 2.2;
    EXPECT_FALSE(Encoder_VerifyMovie(movie.c_str(), longer, &why));
    EXPECT_NE(why.find("pictures end"), std::string::npos) << why;
    longer = whole;
    longer.audioSeconds = 2.5;
    EXPECT_FALSE(Encoder_VerifyMovie(movie.c_str(), longer, &why));
    EXPECT_NE(why.find("sound ends"), std::string::npos) << why;

    // Cut short on the disk: the index says more than the file holds.
    const std::string cut = dir / "cut.mp4";
    std::vector<uint8_t> bytes = testsupport::readBytes(movie);
    bytes.resize(bytes.size() * 2 / 3);
    testsupport::writeBytes(cut, bytes);
    EXPECT_FALSE(Encoder_VerifyMovie(cut.c_str(), whole, &why));

    EXPECT_FALSE(Encoder_VerifyMovie((dir / "none.mp4").c_str(), whole, &why));
}

}  // namespace
