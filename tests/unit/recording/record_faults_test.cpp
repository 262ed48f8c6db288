// kestrel-cli record under faults, on a real small disk (a tmpfs) and with SIGKILL: an almost
// full disk refuses the recording, a disk running low stops it and keeps what was recorded, a
// killed live recording leaves a movie that holds all but its last second (or, killed before
// anything reached it, an empty one that goes at the next start), and recordings started
// together get names of their own. Each waits for what the program says ("recording m:ss"),
// never for a fixed time.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capture/audio_engine.h"
#include "encoder/encoder.h"
#include "recording_support.h"
#include "tests/support/cli_child.h"
#include "tests/support/movie_sync.h"
#include "tests/support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace clichild;

// Takes `bytes` of the disk under `path` at once.
bool occupy(const std::string& path, int64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = posix_fallocate(fd, 0, off_t(bytes)) == 0;
    close(fd);
    return ok;
}

int64_t freeBytes(const std::string& path) {
    struct statvfs st;
    return statvfs(path.c_str(), &st) == 0 ? int64_t(st.f_bavail) * int64_t(st.f_frsize) : -1;
}

constexpr int64_t kMB = 1000 * 1000;
constexpr int64_t kReserve = 200 * kMB;  // what modes 0 and 3 keep free

class RecordOnASmallDisk : public ::testing::Test {
  protected:
    testsupport::SmallDisk disk{320 * 1024 * 1024};
    std::string home;
    std::string media;

    void SetUp() override {
        ASSERT_TRUE(disk.mounted()) << "a tmpfs cannot be mounted here";
        home = disk.path();
        media = home + "/Media/Kestrel";
        fs::create_directories(media);
    }
    // Leaves `bytes` free on the disk.
    void leaveFree(int64_t bytes, const std::string& name = "filler") {
        ASSERT_TRUE(occupy(home + "/" + name, freeBytes(home) - bytes));
    }
};

// Below the room a recording needs, nothing starts, and the command says why.
TEST_F(RecordOnASmallDisk, AlmostFullDiskRefusesTheRecording) {
    leaveFree(kReserve - 20 * kMB);
    for (const char* mode : {"3", "0"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        CliChild r = start(
            home, {"--seconds", "2", "--mode", mode, "--camera", "test", "--microphone", "tone"});
        ASSERT_GT(r.pid, 0);
        finish(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("The disk is almost full"), std::string::npos) << r.err;
        EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
        EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
    }
}

// The disk runs low while recording: the recording stops as Stop would, says when, and what was
// recorded up to then is a movie in sync.
TEST_F(RecordOnASmallDisk, DiskRunningLowStopsAndKeepsTheRecording) {
    for (const char* mode : {"3", "0"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        fs::remove(home + "/filler");
        leaveFree(kReserve + 60 * kMB);
        CliChild r = start(home, {"--seconds", "60", "--mode", mode, "--camera", "test",
                                  "--microphone", "tone", "--progress"});
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(readUntil(r, [](const std::string& l) { return recordedAtLeast(l, 3); }))
            << r.err;
        // Someone else fills the disk.
        ASSERT_TRUE(occupy(home + "/filler2", 70 * kMB));
        finish(r);
        fs::remove(home + "/filler2");
        EXPECT_EQ(r.status, 1) << r.err;
        const size_t said = r.err.find("The disk is almost full: the recording was stopped at 0:");
        EXPECT_NE(said, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("and kept."), std::string::npos) << r.err;

        const std::vector<std::string> movies = rectest::filesEndingWith(media, ".mp4");
        ASSERT_EQ(movies.size(), 1u) << r.out << r.err;
        EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
        const double seconds =
            movietest::number(movietest::probeMovie(movies[0]).format, "duration");
        EXPECT_GE(seconds, 2.5);
        EXPECT_LE(seconds, 10.0);
        if (std::string(mode) == "3") {
            EXPECT_EQ(synccheck::syncFaults(synccheck::measureSync(movies[0]), 2), "");
        } else {
            EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
        }
        fs::remove(movies[0]);
    }
}

// The disk fills up at once, faster than the free space is looked at: writes fail, the
// recording stops and is kept whole (no movie fits, so it stays a project), and once there is
// room again it encodes into a movie in sync.
TEST_F(RecordOnASmallDisk, DiskFilledAtOnceKeepsTheProject) {
    leaveFree(kReserve + 60 * kMB);
    CliChild r = start(home, {"--seconds", "60", "--mode", "3", "--camera", "test", "--microphone",
                              "tone", "--progress"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(readUntil(r, [](const std::string& l) { return recordedAtLeast(l, 3); })) << r.err;
    // All but less than a picture: most of it at once, then the rest, which is small enough to
    // take no time on a busy machine; the free space moves while the recording writes, so the
    // rest is tried until it fits.
    ASSERT_TRUE(occupy(home + "/filler2", freeBytes(home) - 8 * kMB));
    bool filled = false;
    for (int attempt = 0; attempt < 20 && !filled; ++attempt)
        filled = occupy(home + "/filler3", freeBytes(home) - 64 * 1024);
    ASSERT_TRUE(filled);
    finish(r);
    EXPECT_EQ(r.status, 1) << r.err;
    // Said by whichever saw it first: the failed write or the free space.
    EXPECT_NE(r.err.find("stopped at 0:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("and kept."), std::string::npos) << r.err;
    EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
    const std::vector<std::string> projects = rectest::filesEndingWith(media, ".proj");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(fs::file_size(projects[0] + "/info.dat"), 32u);
    EXPECT_EQ(fs::file_size(projects[0] + "/audio.dat") % 8192, 0u);

    fs::remove(home + "/filler");
    fs::remove(home + "/filler2");
    fs::remove(home + "/filler3");
    CliChild again = startCli(home, {"encode", projects[0]});
    finish(again);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::vector<std::string> movies = rectest::filesEndingWith(media, ".mp4");
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(synccheck::syncFaults(synccheck::measureSync(movies[0]), 2), "");
}

// A media folder where nothing can be made: no recording, on either road, and no path printed
// as if one had been.
TEST(RecordNowhere, MediaFolderThatCannotBeMade) {
    for (const char* mode : {"3", "0"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        testsupport::ScratchDir home;
        fs::create_directories(home.path() + "/Media");
        testsupport::writeBytes(home.path() + "/Media/Kestrel", {'x'});  // a file in its place
        CliChild r = start(home.path(), {"--seconds", "1", "--mode", mode, "--camera", "test",
                                         "--microphone", "tone"});
        ASSERT_GT(r.pid, 0);
        finish(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Media/Kestrel"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("/Media/Kestrel/"), std::string::npos) << r.out;
    }
}

// Where a stream of a movie ends, in seconds; -1 when it has none. The sound by its last packet;
// the pictures by the stream's own length, as the last one's duration is in its fragment.
double streamEnd(const std::string& movie, const std::string& kind) {
    if (kind == "audio") {
        const auto packets = rectest::timedPackets(movie, "a:0");
        return packets.empty() ? -1.0 : packets.back().pts + packets.back().duration;
    }
    const auto stream = movietest::probeMovie(movie).stream(kind);
    return stream.empty()
               ? -1.0
               : movietest::number(stream, "start_time") + movietest::number(stream, "duration");
}

// A live recording killed at any moment leaves a movie that holds what was recorded up to a
// second before the kill: the sound, and the pictures, one per 1.024 s of sound from the first
// at time zero. Each kill comes as the recording reaches its N-th second (the progress line
// "recording 0:0N" is said then). The next start of the program finishes the movie, keeping it.
TEST(RecordKilled, LiveRoadMovieHoldsAllButTheLastSecond) {
    for (const int at : {1, 2, 4}) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " s");
        testsupport::ScratchDir home;
        const std::string media = home.path() + "/Media/Kestrel";
        const CliChild r = killWhenRecorded(home.path(), {"--mode", "0"}, at);
        ASSERT_NE(r.pid, -1) << r.err;
        const std::vector<std::string> movies = rectest::filesEndingWith(media, ".mp4");
        ASSERT_EQ(movies.size(), 1u);
        const movietest::Movie probe = movietest::probeMovie(movies[0]);
        EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
        EXPECT_GE(streamEnd(movies[0], "audio"), at - 1.0);
        EXPECT_GE(streamEnd(movies[0], "video"), at - 1.0);
        // Every stretch of sound that began a second before the kill has its picture.
        const auto pictures = rectest::timedPackets(movies[0], "v:0");
        ASSERT_GE(pictures.size(), size_t(std::floor((at - 1) / 1.024)) + 1);
        for (size_t k = 0; k < pictures.size(); ++k)
            EXPECT_NEAR(pictures[k].pts, std::floor(double(k) * 20.48) / 20, 1e-6) << k;
        EXPECT_TRUE(movietest::decodesCleanly(movies[0]));

        CliChild inspect = startCli(home.path(), {"inspect", movies[0]});
        finish(inspect);
        EXPECT_EQ(inspect.status, 0) << inspect.err;
        EXPECT_EQ(inspect.out, "320x240\n");
        CliChild again = start(home.path(), {"--seconds", "0.5", "--mode", "0", "--camera", "test",
                                             "--microphone", "tone"});
        finish(again);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(fs::exists(movies[0])) << "a movie that holds a recording is kept";
        EXPECT_TRUE(movietest::indexBeforeMedia(movies[0]))
            << ::testing::PrintToString(movietest::topLevelBoxes(movies[0]));
        EXPECT_EQ(rectest::timedPackets(movies[0], "v:0").size(), pictures.size());
        EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    }
}

// A store-road recording that its encoding follows (auto-start, the settings' default), killed
// at any moment, leaves its project whole: the follower's movie so far is no movie, and goes at
// the next encoding, which makes one movie of all the project holds.
TEST(RecordKilled, FollowedStoreRoadRecordingStaysAWholeProject) {
    for (const int at : {1, 3}) {
        SCOPED_TRACE("killed at " + std::to_string(at) + " s");
        testsupport::ScratchDir home;
        const std::string media = home.path() + "/Media/Kestrel";
        const CliChild r = killWhenRecorded(home.path(), {"--mode", "1"}, at);
        ASSERT_NE(r.pid, -1) << r.err;
        EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
        const std::vector<std::string> projects = rectest::filesEndingWith(media, ".proj");
        ASSERT_EQ(projects.size(), 1u) << r.err;
        const double stored = double(rectest::fs::file_size(projects[0] + "/audio.dat")) / 2 / 8000;
        EXPECT_GE(stored, at - 0.6);

        CliChild encode = startCli(home.path(), {"encode", projects[0]});
        finish(encode);
        ASSERT_EQ(encode.status, 0) << encode.err;
        const std::string movie = lastLine(encode.out);
        EXPECT_EQ(rectest::filesEndingWith(media, ".part"), std::vector<std::string>{});
        EXPECT_EQ(rectest::filesEndingWith(media, ".mp4"), std::vector<std::string>{movie});
        EXPECT_FALSE(fs::exists(projects[0]));
        EXPECT_GE(streamEnd(movie, "audio"), stored);
        EXPECT_GE(streamEnd(movie, "video"), stored - 2.0 / 20);
        EXPECT_TRUE(movietest::decodesCleanly(movie));
    }
}

// A live recording killed before any of it reached the movie leaves the movie's header alone
// (the fixture is that header as the encoder writes it first), or not even that. Such a file
// is no movie, says `inspect`, and the next start of the program removes it; but no other file:
// not a movie that holds something, not an empty one of another name, not one a recording
// holds, not one that is no movie at all.
TEST(RecordKilled, EmptyLiveLeftoverGoesAtTheNextStart) {
    testsupport::ScratchDir home;
    const std::string media = home.path() + "/Media/Kestrel";
    fs::create_directories(media);
    const std::string empty = media + "/Cam-2026-01-02 03-04-05.mp4";
    const std::string noBytes = media + "/Cam-2026-01-02 03-04-05-1.mp4";
    const std::string otherName = media + "/holiday.mp4";
    const std::string held = media + "/Cam-2026-01-02 03-04-06.mp4";
    const std::string movie = media + "/Cam-2026-01-02 03-04-07.mp4";
    const std::string notAMovie = media + "/Cam-2026-01-02 03-04-08.mp4";
    ASSERT_TRUE(movietest::writeHeaderOnlyMovie(empty, kLiveFragmentMicroseconds));
    for (const std::string& copy : {otherName, held}) fs::copy_file(empty, copy);
    testsupport::writeBytes(noBytes, {});
    testsupport::writeBytes(notAMovie, std::vector<uint8_t>(64, 'm'));
    MovieEncoder enc;
    ASSERT_EQ(movietest::openMovie(enc, movie), ENCODER_OK);
    movietest::feed(enc, 1.0);
    ASSERT_EQ(Encoder_Close(enc, 1), ENCODER_OK);

    CliChild inspect = startCli(home.path(), {"inspect", empty});
    finish(inspect);
    EXPECT_EQ(inspect.status, 1);
    EXPECT_EQ(inspect.out, "");
    EXPECT_EQ(inspect.err,
              "kestrel-cli: " + empty + " is not a movie: no picture or sound was found in it\n");

    const int lock = open(held.c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    CliChild r = start(home.path(), {"--seconds", "0.5", "--mode", "0", "--camera", "test",
                                     "--microphone", "tone"});
    finish(r);
    close(lock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(noBytes));
    for (const std::string& kept : {otherName, held, movie, notAMovie})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_NE(r.err.find("Removed the empty movie " + empty + " of a recording that was killed"),
              std::string::npos)
        << r.err;
}

// A camera that does not exist records nothing rather than a black movie, and says so; the test
// pattern is there only when asked for.
TEST(RecordDevices, CameraThatCannotStartIsAFailure) {
    testsupport::ScratchDir home;
    const std::string media = home.path() + "/Media/Kestrel";
    CliChild r = start(home.path(), {"--seconds", "1", "--mode", "3", "--camera", "no_such_camera",
                                     "--microphone", "tone"});
    ASSERT_GT(r.pid, 0);
    finish(r);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The camera no_such_camera did not start"), std::string::npos) << r.err;
    EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
    EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
}

// Recordings started in the same second get two names, and both are kept whole.
TEST(RecordTogether, TwoRecordingsGetTwoNames) {
    for (const char* mode : {"3", "0"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        testsupport::ScratchDir home;
        const std::string media = home.path() + "/Media/Kestrel";
        fs::create_directories(media);
        const std::vector<std::string> args = {"--seconds", "2",    "--mode",       mode,
                                               "--camera",  "test", "--microphone", "tone"};
        CliChild a = start(home.path(), args);
        CliChild b = start(home.path(), args);
        finish(a);
        finish(b);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        const std::vector<std::string> movies = rectest::filesEndingWith(media, ".mp4");
        ASSERT_EQ(movies.size(), 2u);
        for (const std::string& m : movies) {
            EXPECT_GE(movietest::number(movietest::probeMovie(m).format, "duration"), 1.5) << m;
            EXPECT_TRUE(movietest::decodesCleanly(m)) << m;
        }
        EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
    }
}

}  // namespace
