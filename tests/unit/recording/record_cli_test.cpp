// kestrel-cli record and devices as a child process, with HOME in a scratch folder: the sync of
// the movies that store-road recordings of the test sources become, the fallback to silence
// without a microphone, and the device listing (with how to name a network or file camera).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/version.h"
#include "recording_support.h"
#include "tests/support/movie_sync.h"

namespace {

using movietest::quote;

const std::string kCli = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel-cli";
const std::string kNoServer = "unix:/nonexistent/kestrel-no-sound-server";
constexpr int kTimedOut = 124;  // timeout(1)'s status

struct CliRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines;     // of out
    std::vector<std::string> errLines;  // of err
};

// Runs kestrel-cli with HOME at `home`; `pulseServer` replaces PULSE_SERVER unless empty.
CliRun runCli(const std::string& home, const std::string& args, const std::string& pulseServer,
              int timeoutSeconds = 120) {
    const std::string out = home + "/cli.out", err = home + "/cli.err";
    std::string command = "env HOME=" + quote(home) + " QT_QPA_PLATFORM=offscreen ";
    if (!pulseServer.empty()) command += "PULSE_SERVER=" + quote(pulseServer) + " ";
    command += "timeout " + std::to_string(timeoutSeconds) + " " + quote(kCli) + " " + args +
               " </dev/null >" + quote(out) + " 2>" + quote(err);
    CliRun run;
    const int st = std::system(command.c_str());
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const auto text = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    run.out = text(out);
    run.err = text(err);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    std::istringstream errLines(run.err);
    for (std::string line; std::getline(errLines, line);) run.errLines.push_back(line);
    return run;
}

// A recording of the test pattern and the test tone in a mode ("live", "320x240", a number...).
CliRun recordTestSources(const std::string& home, const std::string& seconds,
                         const std::string& mode) {
    return runCli(
        home,
        "record --seconds " + seconds + " --mode " + mode + " --camera test --microphone tone",
        kNoServer);
}

// A line the command said on standard error, where everything but its results goes.
bool said(const CliRun& run, const std::string& line) {
    return std::find(run.errLines.begin(), run.errLines.end(), line) != run.errLines.end();
}

// Standard output holds progress lines and, last, the result; nothing else.
std::string notResults(const CliRun& run) {
    std::string other;
    for (size_t i = 0; i + 1 < run.lines.size(); ++i)
        if (run.lines[i].rfind("progress ", 0) != 0) other += run.lines[i] + "\n";
    return other;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string mediaOf(const testsupport::ScratchDir& home) {
    return home.path() + "/Media/Kestrel";
}

struct Listed {
    std::string id, rest;
};

// The entries under a heading of `kestrel-cli devices`: "  ID  description".
std::vector<Listed> listed(const CliRun& run, const std::string& heading) {
    std::vector<Listed> out;
    bool in = false;
    for (const std::string& line : run.lines) {
        if (!line.empty() && line[0] != ' ') {
            in = line == heading;
            continue;
        }
        if (!in) continue;
        std::istringstream words(line);
        Listed l;
        words >> l.id;
        std::getline(words, l.rest);
        out.push_back(l);
    }
    return out;
}

const Listed* find(const std::vector<Listed>& list, const std::string& id) {
    for (const Listed& l : list)
        if (l.id == id) return &l;
    return nullptr;
}

TEST(RecordCli, DevicesListsTheSyntheticSourcesWithIds) {
    testsupport::ScratchDir home;
    const CliRun run = runCli(home.path(), "devices", kNoServer);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto cameras = listed(run, "Cameras:");
    const auto microphones = listed(run, "Microphones:");
    ASSERT_NE(find(cameras, "test"), nullptr) << run.out;
    // Network and file cameras are named, not listed: the listing says how.
    const Listed* stream = find(cameras, "URL");
    ASSERT_NE(stream, nullptr) << run.out;
    for (const char* form : {"http://HOST:PORT/PATH", "MJPEG", "rtsp://", "movie file"})
        EXPECT_NE(stream->rest.find(form), std::string::npos) << form << "\n" << run.out;
    for (const char* id : {"silence", "tone"}) {
        const Listed* l = find(microphones, id);
        ASSERT_NE(l, nullptr) << id << "\n" << run.out;
        EXPECT_NE(l->rest.find_first_not_of(' '), std::string::npos) << id << " has no description";
    }
    EXPECT_EQ(microphones.size(), 2u) << "inputs listed without a sound server:\n" << run.out;
}

TEST(RecordCli, DevicesListsTheTestServerMicrophoneAsDefault) {
    if (!rectest::testSoundServerRunning()) GTEST_SKIP() << "no test sound server";
    testsupport::ScratchDir home;
    const CliRun run = runCli(home.path(), "devices", "");
    ASSERT_EQ(run.status, 0) << run.err;
    const Listed* mic = find(listed(run, "Microphones:"), "kestrel_mic");
    ASSERT_NE(mic, nullptr) << run.out;
    EXPECT_NE(mic->rest.find("(default)"), std::string::npos);
}

// 6 s of the test pattern and the test tone in each stored mode, encoded into a movie: every
// flash is within one picture period of its beep.
TEST(RecordCli, StoreRoadMoviesAreInSync) {
    struct Case {
        std::string mode;  // the settings' name or its number
        int width, height;
    };
    const Case cases[] = {{"1", 320, 416}, {"320x240", 320, 240}, {"240x320", 240, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + c.mode);
        testsupport::ScratchDir home;
        const CliRun run = recordTestSources(home.path(), "6", c.mode);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(notResults(run), "");
        // The project was an intermediate: said, not printed.
        EXPECT_NE(run.err.find("Recorded into " + mediaOf(home) + "/Cam-"), std::string::npos)
            << run.err;
        // The engine's own lines are for --verbose.
        for (const char* chatter : {"Audioqueue start", "Find format", "starting capturing"})
            EXPECT_EQ((run.out + run.err).find(chatter), std::string::npos) << chatter;
        EXPECT_TRUE(said(run, "Microphone: test tone, 1 kHz for 150 ms at every whole second"))
            << run.out;
        EXPECT_TRUE(said(run, "Camera: test pattern")) << run.out;
        ASSERT_FALSE(run.lines.empty());
        const std::string movie = run.lines.back();
        ASSERT_TRUE(rectest::fs::exists(movie)) << run.out;
        EXPECT_EQ(rectest::fs::path(movie).parent_path(), rectest::fs::path(mediaOf(home)));
        EXPECT_TRUE(rectest::filesEndingWith(mediaOf(home), ".proj").empty())
            << "the encoded project was kept";

        const movietest::Movie probe = movietest::probeMovie(movie);
        EXPECT_EQ(movietest::number(probe.stream("video"), "width"), c.width);
        EXPECT_EQ(movietest::number(probe.stream("video"), "height"), c.height);
        EXPECT_NEAR(movietest::number(probe.format, "duration"), 6.0, 1.2);

        const synccheck::SyncReport sync = synccheck::measureSync(movie);
        EXPECT_EQ(synccheck::syncFaults(sync, 5), "");
        EXPECT_EQ(occurrences(run.err, "warning: no sound"), 0u) << "the tone is sound";
        std::string offsets;
        for (double o : sync.offsets) offsets += std::to_string(int(std::lround(o * 1000))) + " ";
        RecordProperty("offsets_ms_mode_" + c.mode, offsets);
    }
}

// The live road's movie and the store road's of both shapes are what every player and phone
// decodes: MPEG-4 video in the Simple Profile without B-pictures, read to its end by the ffmpeg
// command line without a single error; on the store road a keyframe at least every 2 s, so that
// a seek decodes no more than that.
TEST(RecordCli, MoviesOfBothRoadsPlayOnCommonDecoders) {
    struct Case {
        std::string mode;
        bool keyframesEveryTwoSeconds;  // the live road takes one picture a second
    };
    const Case cases[] = {{"live", false}, {"320x240", true}, {"240x320", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + c.mode);
        testsupport::ScratchDir home;
        const CliRun run = recordTestSources(home.path(), "3", c.mode);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_FALSE(run.lines.empty());
        const std::string movie = run.lines.back();
        const auto video = movietest::probeMovie(movie).stream("video");
        ASSERT_FALSE(video.empty()) << movie;
        EXPECT_EQ(video.at("codec_name"), "mpeg4");
        EXPECT_EQ(video.at("profile"), "Simple Profile");
        EXPECT_EQ(video.at("has_b_frames"), "0");
        EXPECT_TRUE(movietest::decodesCleanly(movie));

        const std::vector<movietest::Packet> packets = movietest::packets(movie, "v:0");
        ASSERT_FALSE(packets.empty());
        EXPECT_TRUE(packets.front().key);
        if (!c.keyframesEveryTwoSeconds) continue;
        const std::string base = video.at("time_base");  // "NUM/DEN"
        const double tick = std::atof(base.c_str()) / std::atof(base.c_str() + base.find('/') + 1);
        int64_t lastKey = packets.front().pts;
        for (const movietest::Packet& p : packets) {
            EXPECT_LE(double(p.pts - lastKey) * tick, 2.0 + 1e-9) << "pts " << p.pts;
            if (p.key) lastKey = p.pts;
        }
    }
}

// A minute with a microphone whose clock is 1 % fast or slow (the drift that 100 ppm makes in
// 100 minutes), on both roads. The fit finds the rate. Store road: every flash meets its beep
// from the first second to the last (uncorrected, the last would be 600 ms off). Live road:
// each picture is what the camera showed at its stretch of sound's first sample, to the last.
// There the fast clock is 0.5 % fast: at 1 % its 1.024 s stretches start only 14 ms later in
// each second, so a minute leaves a fifth of the second, and with it often the flash, unvisited.
TEST(RecordCli, MicrophoneClockOffStaysInSync) {
    struct Case {
        int mode;
        int ppm;
    };
    const Case cases[] = {{1, +10000}, {1, -10000}, {0, +5000}, {0, -10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.ppm) + " ppm");
        testsupport::ScratchDir home;
        const CliRun run =
            runCli(home.path(),
                   "record --seconds 60 --mode " + std::to_string(c.mode) +
                       " --camera test --microphone tone:ppm=" + std::to_string(c.ppm),
                   kNoServer, 240);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const size_t at = run.err.find("Microphone clock: ");
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_NEAR(std::atof(run.err.c_str() + at + 18), c.ppm, 300) << run.err;
        ASSERT_FALSE(run.lines.empty());
        const std::string movie = run.lines.back();
        ASSERT_TRUE(rectest::fs::exists(movie)) << run.out;

        if (c.mode == 1) {
            const synccheck::SyncReport sync = synccheck::measureSync(movie);
            ASSERT_EQ(sync.error, "");
            EXPECT_GE(sync.offsets.size(), 55u);
            // Until the fit has seen a few seconds of sound the clock counts as stated: a flash
            // of then may be off by what the clock's error has made of its time (about a second
            // a flash).
            for (size_t i = 0; i < sync.offsets.size(); ++i) {
                const double settling = i < 3 ? std::abs(c.ppm) * 1e-6 * double(i + 1) : 0.0;
                EXPECT_LE(std::abs(sync.offsets[i]), synccheck::kFlashLimit + settling)
                    << "flash " << i;
            }
            ASSERT_FALSE(sync.flashes.empty());
            EXPECT_GT(sync.flashes.back(), 58.0) << "no flash near the end";
            continue;
        }
        // One picture per 1.024 s of sound, where its stretch begins, showing what the camera
        // showed at the stretch's first sample, to the last.
        size_t flashes = 0;
        EXPECT_EQ(rectest::liveStretchFaults(movie, 55, &flashes), "");
        EXPECT_GE(flashes, 3u) << "too few pictures fell on a flash to tell";
    }
}

// A wrong command line records nothing, says what was wrong, prints no result and exits with
// the status the README gives a usage error: 1 from record and encode, 2 from the others. The
// numbers options take are plain decimal digits within what the option can hold: what strtod
// and strtol would also read (hexadecimal, exponents, signs, spaces) is refused, as is a
// recording longer than the Stop timer's int of milliseconds holds.
TEST(RecordCli, UsageErrorsSayWhatWasWrong) {
    struct Case {
        const char* args;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"record", 1, "--seconds is needed"},
        {"record --seconds", 1, "--seconds needs a value"},
        {"record --seconds abc", 1, "--seconds takes a number of seconds above 0"},
        {"record --seconds abc", 1, "not 'abc'"},
        {"record --seconds 0", 1, "not '0'"},
        {"record --seconds 0.0", 1, "not '0.0'"},
        {"record --seconds 0x10", 1, "not '0x10'"},
        {"record --seconds 1e12", 1, "not '1e12'"},
        {"record --seconds 1e1", 1, "not '1e1'"},
        {"record --seconds 2147484", 1, "at most 2147483"},
        {"record --seconds 99999999999999999999", 1, "not '99999999999999999999'"},
        {"record --seconds -5", 1, "not '-5'"},
        {"record --seconds +5", 1, "not '+5'"},
        {"record --seconds ' 5'", 1, "not ' 5'"},
        {"record --seconds 5.", 1, "not '5.'"},
        {"record --seconds 1.2.3", 1, "not '1.2.3'"},
        {"record --seconds inf", 1, "not 'inf'"},
        {"record --seconds nan", 1, "not 'nan'"},
        {"record --seconds 2 --mode 7", 1,
         "--mode takes live, 320x416, 320x240, 240x320, 480p, 720p, 1080p or 0-6"},
        {"record --seconds 2 --mode 640x480", 1, "not '640x480'"},
        {"record --seconds 2 --mode 720p --fps 0", 1, "--fps takes a whole number from 1 to 30"},
        {"record --seconds 2 --fps 60", 1, "not '60'"},
        {"record --seconds 2 --fps 0x1e", 1, "not '0x1e'"},
        {"record --seconds 2 --fps 1e1", 1, "not '1e1'"},
        {"record --seconds 2 --fps +5", 1, "not '+5'"},
        {"record --seconds 2 --fps 2.5", 1, "not '2.5'"},
        {"record --seconds 2 --microphone tone:ppm=0x10", 1,
         "--microphone tone:ppm=N takes a whole N from -100000 to 100000, not 'tone:ppm=0x10'"},
        {"record --seconds 2 --microphone tone:ppm=100001", 1, "not 'tone:ppm=100001'"},
        {"record --seconds 2 --fast", 1, "unknown option '--fast'"},
        {"record --seconds 2 --camera", 1, "--camera needs a value"},
        {"encode", 1, "no project folder named"},
        {"encode --fast", 1, "unknown option --fast"},
        {"devices now", 2, "takes no arguments"},
        {"devices --foo", 2, "takes no arguments"},
        {"inspect", 2, "no file named"},
        {"inspect --foo", 2, "unknown option '--foo'"},
        {"inspect --streams --foo", 2, "unknown option '--foo'"},
        {"inspect a.mp4 b.mp4", 2, "one file only"},
        {"", 2, "no command given"},
        {"--verbose", 2, "no command given"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"--fast", 2, "unknown command '--fast'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testsupport::ScratchDir home;
        const CliRun run = runCli(home.path(), c.args, kNoServer, 30);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(rectest::fs::exists(mediaOf(home) + "/.camera.d")) << "it went on";
    }
    testsupport::ScratchDir home;
    const CliRun help = runCli(home.path(), "record --help", kNoServer, 30);
    EXPECT_EQ(help.status, 0);
    for (const char* name : {"live", "320x416", "320x240", "240x320", "480p", "720p", "1080p"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
}

// Both programs name themselves and the build's version (CMake's project()), on standard output,
// without a window or a display, wherever --verbose stands.
TEST(RecordCli, VersionIsTheBuildsOwn) {
    const std::string kestrel = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel";
    const struct {
        std::string program, args, said;
    } cases[] = {
        {kCli, "--version", std::string("kestrel-cli ") + kKestrelVersion + "\n"},
        {kCli, "--verbose --version", std::string("kestrel-cli ") + kKestrelVersion + "\n"},
        {kestrel, "--version", std::string("kestrel ") + kKestrelVersion + "\n"},
        {kestrel, "--verbose --version", std::string("kestrel ") + kKestrelVersion + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args);
        if (!rectest::fs::exists(c.program)) continue;  // an engine-only build has no window
        testsupport::ScratchDir home;
        const std::string out = home.path() + "/version.out";
        const std::string command =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" + quote(home.path()) +
            " " + quote(c.program) + " " + c.args + " </dev/null >" + quote(out);
        const int st = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.said);
    }
    EXPECT_STRNE(kKestrelVersion, "");
}

// Without a microphone (no sound server) "auto" records silence paced by the clock, says so
// (at the start and, once the silence has lasted, while recording), and the movie keeps its
// pictures and its length.
TEST(RecordCli, NoMicrophoneRecordsSilence) {
    testsupport::ScratchDir home;
    const CliRun run = runCli(home.path(), "record --seconds 4 --mode 1 --camera test", kNoServer);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(said(run, "Microphone: none found, recording silence")) << run.out;
    // Said while recording, once: 3 s of silence is no microphone.
    EXPECT_EQ(occurrences(run.err, "warning: no sound from the microphone\n"), 1u) << run.err;
    ASSERT_FALSE(run.lines.empty());
    const std::string movie = run.lines.back();
    ASSERT_TRUE(rectest::fs::exists(movie)) << run.out;

    const synccheck::DecodedMovie decoded = synccheck::decodeMovie(movie);
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    const double videoSeconds =
        movietest::number(movietest::probeMovie(movie).stream("video"), "duration");
    EXPECT_GE(videoSeconds, 3.9);
    EXPECT_LE(videoSeconds, 5.5);
    EXPECT_NEAR(double(decoded.sound.size()) / 8000, videoSeconds, 0.3);
    int peak = 0;
    for (short s : decoded.sound) peak = std::max(peak, std::abs(int(s)));
    EXPECT_LE(peak, 2) << "not silence";
    int flashes = 0;
    bool white = false;
    for (double luma : decoded.pictureLuma) {
        flashes += luma > 200 && !white;
        white = luma > 200;
    }
    EXPECT_GE(decoded.pictureLuma.size(), 40u);
    EXPECT_GE(flashes, 2) << "the pictures are not the test pattern's";
}

// A Stop that comes before the recording threads have set up still ends the recording.
TEST(RecordCli, VeryShortRecordingEnds) {
    testsupport::ScratchDir home;
    const CliRun run = runCli(home.path(),
                              "record --seconds 0.001 --mode 1 --camera test "
                              "--microphone tone",
                              kNoServer, 60);
    ASSERT_NE(run.status, kTimedOut) << "the recording did not end\n" << run.out;
    EXPECT_FALSE(rectest::filesEndingWith(mediaOf(home), ".proj").empty() &&
                 rectest::filesEndingWith(mediaOf(home), ".mp4").empty())
        << run.out << run.err;
}

// Store road with a microphone that cannot start: no time zero, so the project holds nothing;
// it is not encoded into an empty movie but removed, and the status says so.
TEST(RecordCli, StoreRoadWithoutSoundLeavesNothing) {
    testsupport::ScratchDir home;
    const CliRun run = runCli(home.path(),
                              "record --seconds 1 --mode 1 --camera test "
                              "--microphone no_such_microphone",
                              kNoServer);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(said(run, "The microphone could not start: nothing was recorded.")) << run.out;
    EXPECT_TRUE(rectest::filesEndingWith(mediaOf(home), ".proj").empty());
    EXPECT_TRUE(rectest::filesEndingWith(mediaOf(home), ".mp4").empty());
}

// Live road: the movie's path is the last line; with a microphone that cannot start nothing is
// left behind and the status says so.
TEST(RecordCli, LiveRoadMovieOrNothing) {
    {
        testsupport::ScratchDir home;
        const CliRun run = recordTestSources(home.path(), "2", "0");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_TRUE(rectest::fs::exists(run.lines.back())) << run.out;
        EXPECT_EQ(rectest::filesEndingWith(mediaOf(home), ".mp4").size(), 1u);
        EXPECT_TRUE(movietest::indexBeforeMedia(run.lines.back()));
    }
    {
        testsupport::ScratchDir home;
        const CliRun run = runCli(home.path(),
                                  "record --seconds 2 --mode 0 --camera test "
                                  "--microphone no_such_microphone",
                                  kNoServer);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(said(run, "The microphone could not start: nothing was recorded.")) << run.out;
        EXPECT_TRUE(rectest::filesEndingWith(mediaOf(home), ".mp4").empty());
    }
}

}  // namespace
