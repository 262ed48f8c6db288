// kestrel-cli record paused and resumed by SIGUSR1 and SIGUSR2, as a child process of the test
// pattern and the test tone, whose flash and beep come together at every whole second of the
// host clock: on each road the movie leaves the paused time out of its sound and its pictures
// alike, and a store-road recording killed while paused keeps everything from before the pause.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "recording_support.h"
#include "tests/support/cli_child.h"
#include "tests/support/movie_sync.h"

namespace {

using namespace clichild;
using rectest::fs::exists;

// Sound and picture at a flash: the picture no later than 40 ms after its beep, no earlier than
// 60 ms before it.
constexpr double kPictureLate = 0.040;
constexpr double kPictureEarly = 0.060;

double hostSeconds() {
    return double(hostTime100ns()) / double(kHostTicksPerSecond);
}

// A host time at or after `t` at which a cut falls between two marks, clear of the beep and
// flash of a whole second and of the quiet before the next one that tells its beep's onset;
// moved by less than a second, keeping what is random in `t`.
double clearOfMarks(double t) {
    const double fraction = t - std::floor(t);
    if (fraction < 0.3) return t + 0.4;
    if (fraction > 0.7) return t + 0.6;
    return t;
}

void sleepUntilHost(double t) {
    const double now = hostSeconds();
    if (t > now) std::this_thread::sleep_for(std::chrono::duration<double>(t - now));
}

bool startsWith(const std::string& line, const char* start) {
    return line.rfind(start, 0) == 0;
}

// "Paused at HH:MM:SS" and the like: the seconds, -1 when the line is not one.
int secondsSaid(const std::string& line, const char* what) {
    int h = 0, m = 0, s = 0;
    const std::string format = std::string(what) + " at %d:%d:%d";
    return std::sscanf(line.c_str(), format.c_str(), &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

// One pause: SIGUSR1 once the recording is clear of a mark, read back as said; then after
// `length` seconds of host time, again clear of a mark, SIGUSR2. The host time between the two
// signals; -1 when the program did not say what it did.
double pauseFor(CliChild& r, double length, int* pausedAt, int* resumedAt) {
    const double pauseSent = clearOfMarks(hostSeconds());
    sleepUntilHost(pauseSent);
    kill(r.pid, SIGUSR1);
    if (!readUntil(
            r, [&](const std::string& l) { return (*pausedAt = secondsSaid(l, "Paused")) >= 0; }))
        return -1;
    const double resumeSent = clearOfMarks(pauseSent + length);
    sleepUntilHost(resumeSent);
    kill(r.pid, SIGUSR2);
    if (!readUntil(
            r, [&](const std::string& l) { return (*resumedAt = secondsSaid(l, "Resumed")) >= 0; }))
        return -1;
    return resumeSent - pauseSent;
}

struct Road {
    const char* name;
    const char* mode;
    double picturePeriod;  // the movie's
    double soundFrame;     // its sound codec's frame, which ffprobe counts whole
    double soundBuffer;    // the input's buffer: Stop keeps the one that reaches it whole
};

struct RoadRun {
    CliChild child;
    std::vector<double> pauses;  // host seconds paused, measured between the signals
    std::vector<int> pausedAt, resumedAt;
    std::string movie;
};

constexpr int kRecordedSeconds = 30;
constexpr int kPauses = 5;

// A recording of 30 s of recorded time with five pauses of 0.3 to 2 s, one after each fifth of
// it.
void recordWithPauses(const std::string& home, const Road& road, uint32_t seed, RoadRun* run) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(0.3, 2.0);
    run->child = start(home, {"--seconds", std::to_string(kRecordedSeconds), "--mode", road.mode,
                              "--camera", "test", "--microphone", "tone", "--progress"});
    CliChild& r = run->child;
    for (int k = 0; k < kPauses; ++k) {
        const int at = 3 + k * (kRecordedSeconds - 5) / kPauses;
        if (!readUntil(r, [&](const std::string& l) { return recordedAtLeast(l, at); })) break;
        int pausedAt = -1, resumedAt = -1;
        const double paused = pauseFor(r, length(random), &pausedAt, &resumedAt);
        if (paused < 0) break;
        run->pauses.push_back(paused);
        run->pausedAt.push_back(pausedAt);
        run->resumedAt.push_back(resumedAt);
    }
    finish(r);
    run->movie = lastLine(r.out);
}

// Each road at once, so that the three take the time of one: the movie is the recorded time
// long, within a picture, with no gap in its pictures; every flash meets its beep within the
// limits (the live road: every picture of a stretch shows what sounded at its start); the
// recorded time stood still while paused.
TEST(PauseCli, PausesAreLeftOutOfSoundAndPicturesOnEveryRoad) {
    const Road roads[] = {{"store road, 240x320", "240x320", 1.0 / 20, 1024.0 / 8000, 0.512},
                          {"live road", "live", 1.0 / 20, 1024.0 / 8000, 0.128},
                          {"camera road, 640x480", "480p", 1.0 / 30, 1024.0 / 48000, 0.128}};
    std::vector<testsupport::ScratchDir> homes(std::size(roads));
    std::vector<RoadRun> runs(std::size(roads));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(roads); ++i)
        threads.emplace_back(
            [&, i] { recordWithPauses(homes[i].path(), roads[i], uint32_t(11 + i), &runs[i]); });
    for (std::thread& t : threads) t.join();

    for (size_t i = 0; i < std::size(roads); ++i) {
        const Road& road = roads[i];
        const RoadRun& run = runs[i];
        SCOPED_TRACE(road.name);
        ASSERT_EQ(run.child.status, 0) << run.child.err;
        ASSERT_EQ(run.pauses.size(), size_t(kPauses)) << run.child.err;
        ASSERT_TRUE(exists(run.movie)) << run.child.out;
        std::string paused;
        for (size_t k = 0; k < run.pauses.size(); ++k) {
            // The clock stands still while paused: it resumes where it paused.
            EXPECT_EQ(run.resumedAt[k], run.pausedAt[k]) << "pause " << k;
            paused += std::to_string(int(std::lround(run.pauses[k] * 1000))) + " ";
        }
        RecordProperty(std::string("pauses_ms_") + road.mode, paused);

        const movietest::Movie probe = movietest::probeMovie(run.movie);
        const double length = movietest::number(probe.format, "duration");
        RecordProperty(std::string("length_s_") + road.mode, std::to_string(length));
        // None of the time paused: the recorded time, and what the stop rule adds (the rest of
        // the buffer that reached the Stop and the audio thread's wake), and the sound's last
        // codec frame counted whole.
        constexpr double kWake = 0.05;
        const double most =
            kRecordedSeconds + road.soundBuffer + kWake + road.soundFrame + road.picturePeriod;
        const double soundLength = movietest::number(probe.stream("audio"), "duration");
        EXPECT_GE(soundLength, kRecordedSeconds - road.picturePeriod);
        EXPECT_LE(soundLength, most);
        EXPECT_GE(length, kRecordedSeconds - road.picturePeriod) << "paused " << paused << "ms";
        EXPECT_LE(length, most);
        // The pictures last as long as the sound.
        const double pictureLength = movietest::number(probe.stream("video"), "duration");
        RecordProperty(std::string("picture_length_s_") + road.mode, std::to_string(pictureLength));
        EXPECT_NEAR(pictureLength, soundLength, road.picturePeriod + road.soundFrame);

        if (std::string(road.mode) == "live") {
            size_t flashes = 0;
            EXPECT_EQ(rectest::liveStretchFaults(run.movie, 29, &flashes), "");
            RecordProperty("live_pictures_on_a_flash", int(flashes));
            continue;
        }
        // No gap: the pictures follow one another a period apart, also across the pauses.
        const auto pictures = rectest::timedPackets(run.movie, "v:0");
        ASSERT_GE(pictures.size(), 2u);
        double widest = 0;
        for (size_t k = 1; k < pictures.size(); ++k)
            widest = std::max(widest, pictures[k].pts - pictures[k - 1].pts);
        RecordProperty(std::string("widest_picture_gap_ms_") + road.mode,
                       std::to_string(widest * 1000));
        EXPECT_LE(widest, 2 * road.picturePeriod + 1e-3);

        const synccheck::SyncReport sync = synccheck::measureSync(run.movie);
        ASSERT_EQ(sync.error, "");
        // A mark a cut took half of is no mark: the cuts fall clear of them.
        EXPECT_GE(sync.offsets.size(), size_t(kRecordedSeconds - 2));
        EXPECT_EQ(sync.offsets.size(), sync.flashes.size()) << "a flash without its beep";
        EXPECT_LE(sync.beeps.size(), sync.flashes.size() + 1) << "a beep without its flash";
        std::string offsets;
        for (size_t k = 0; k < sync.offsets.size(); ++k) {
            const double o = sync.offsets[k];
            offsets += std::to_string(int(std::lround(o * 1000))) + " ";
            EXPECT_LE(o, kPictureLate) << "flash " << k << " at " << sync.flashes[k] << " s";
            EXPECT_GE(o, -kPictureEarly) << "flash " << k << " at " << sync.flashes[k] << " s";
        }
        RecordProperty(std::string("offsets_ms_") + road.mode, offsets);
    }
}

// Killed while paused, a store-road recording has left in its project everything recorded
// before the pause: its movie, encoded afterwards, is as long as the recorded time at the pause,
// its pictures reach its sound's end, and every flash meets its beep.
TEST(PauseCli, KilledWhilePausedKeepsWhatWasRecorded) {
    testsupport::ScratchDir home;
    const std::string media = home.path() + "/Media/Kestrel";
    // The settings' own mode, which an encoding of a project without its info block goes by.
    CliChild r = start(
        home.path(), {"--seconds", "60", "--camera", "test", "--microphone", "tone", "--progress"});
    constexpr int kAt = 4;
    ASSERT_TRUE(readUntil(r, [&](const std::string& l) { return recordedAtLeast(l, kAt); }))
        << r.err;
    const double lineRead = hostSeconds();
    const double pauseSent = clearOfMarks(lineRead);
    sleepUntilHost(pauseSent);
    kill(r.pid, SIGUSR1);
    ASSERT_TRUE(readUntil(r, [&](const std::string& l) { return startsWith(l, "Paused at "); }))
        << r.err;
    kill(r.pid, SIGKILL);
    finish(r);
    const double recordedAtPause = kAt + (pauseSent - lineRead);

    const std::vector<std::string> projects = rectest::filesEndingWith(media, ".proj");
    ASSERT_EQ(projects.size(), 1u) << r.err;
    // The sound the project holds, which the movie's sound holds up to its codec's last frame
    // (the encoding clears the project).
    const double stored = double(rectest::fs::file_size(projects[0] + "/audio.dat")) / 2 / 8000;
    CliChild encode = startCli(home.path(), {"encode", projects[0]});
    finish(encode);
    ASSERT_EQ(encode.status, 0) << encode.err;
    const std::string movie = lastLine(encode.out);
    ASSERT_TRUE(exists(movie)) << encode.out;

    const movietest::Movie probe = movietest::probeMovie(movie);
    const double sound = movietest::number(probe.stream("audio"), "duration");
    RecordProperty("recorded_at_pause_s", std::to_string(recordedAtPause));
    RecordProperty("stored_sound_s", std::to_string(stored));
    EXPECT_GE(sound, stored);
    // The progress line comes as the recorded time passes its second, and is read a little later.
    EXPECT_GE(stored, recordedAtPause - 0.05);
    EXPECT_LE(stored, recordedAtPause + 0.3);
    const auto pictures = rectest::timedPackets(movie, "v:0");
    ASSERT_FALSE(pictures.empty());
    RecordProperty("pictures_end_s",
                   std::to_string(pictures.back().pts + pictures.back().duration));
    EXPECT_GE(pictures.back().pts + pictures.back().duration, stored - 2.0 / 20)
        << "the pictures before the pause were lost";
    EXPECT_EQ(synccheck::syncFaults(synccheck::measureSync(movie), size_t(kAt - 1)), "");
}

}  // namespace
