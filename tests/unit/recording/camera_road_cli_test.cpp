// kestrel-cli record in the camera modes, as a child process with HOME in a scratch folder: the
// camera's own picture at the mode's size in H.264 with AAC sound at 48 kHz, in sync, its index
// at the front; the middle of a camera's picture of another shape; a kill mid-recording; a
// microphone's high notes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording_support.h"
#include "tests/support/cli_child.h"
#include "tests/support/movie_sync.h"

namespace {

using namespace clichild;

CliChild recordToEnd(const std::string& home, const std::vector<std::string>& args) {
    CliChild r = start(home, args);
    finish(r);
    return r;
}

}  // namespace

// Each camera mode records the test pattern at its size and rate: every picture of the seconds
// recorded, H.264 High in 4:2:0, a key picture every two seconds, AAC at 48 kHz, the flashes on
// the beeps, and the index before the pictures so that a player starts at once.
TEST(CameraRoadCli, RecordsTheCamerasPictureInH264) {
    struct Case {
        std::string mode;
        std::string fps;
        int width, height, rate;
    };
    const Case cases[] = {
        {"480p", "", 640, 480, 30}, {"5", "", 1280, 720, 30}, {"720p", "15", 1280, 720, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + c.mode + " fps " + c.fps);
        testsupport::ScratchDir home;
        std::vector<std::string> args = {"--seconds", "4",    "--mode",       c.mode,
                                         "--camera",  "test", "--microphone", "tone"};
        if (!c.fps.empty()) args.insert(args.end(), {"--fps", c.fps});
        const CliChild r = recordToEnd(home.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string movie = lastLine(r.out);
        ASSERT_TRUE(rectest::fs::exists(movie)) << r.out;
        EXPECT_EQ(rectest::fs::path(movie).parent_path(),
                  rectest::fs::path(home.path() + "/Media/Kestrel"));
        EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;

        const movietest::Movie probe = movietest::probeMovie(movie);
        EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"h264", "aac"}));
        const auto video = probe.stream("video");
        const auto audio = probe.stream("audio");
        EXPECT_EQ(movietest::number(video, "width"), c.width);
        EXPECT_EQ(movietest::number(video, "height"), c.height);
        EXPECT_EQ(video.at("profile"), "High");
        EXPECT_EQ(video.at("pix_fmt"), "yuv420p");
        EXPECT_EQ(video.at("r_frame_rate"), std::to_string(c.rate) + "/1");
        EXPECT_EQ(movietest::number(audio, "sample_rate"), 48000);

        // One picture a period from time zero to the sound's end, none doubled, none missing.
        const auto pictures = rectest::timedPackets(movie, "v:0", true);
        ASSERT_FALSE(pictures.empty());
        // The sound's own length, without the codec's priming.
        const double soundEnd = movietest::number(audio, "duration");
        EXPECT_NEAR(soundEnd, 4.0, 0.3);
        EXPECT_NEAR(double(pictures.size()), soundEnd * c.rate, 1.5);
        std::vector<double> times;
        for (const auto& p : pictures) times.push_back(p.pts);
        for (size_t k = 1; k < times.size(); ++k)
            EXPECT_NEAR(times[k] - times[k - 1], 1.0 / c.rate, 1e-3) << k;
        // A player can start at least every two seconds (a change of scene may add more).
        std::vector<double> keys;
        const auto flagged = movietest::packets(movie, "v:0");
        ASSERT_EQ(flagged.size(), pictures.size());
        for (size_t k = 0; k < pictures.size(); ++k)
            if (flagged[k].key) keys.push_back(pictures[k].pts);
        ASSERT_FALSE(keys.empty());
        EXPECT_NEAR(keys.front(), times.front(), 1e-3);
        keys.push_back(times.back());
        for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 2.0 + 1e-3) << k;
        EXPECT_TRUE(movietest::decodesCleanly(movie));

        const synccheck::SyncReport sync = synccheck::measureSync(movie);
        EXPECT_EQ(synccheck::syncFaults(sync, 3), "");

        const std::vector<std::string> boxes = movietest::topLevelBoxes(movie);
        EXPECT_LT(movietest::indexOf(boxes, "moov"), movietest::indexOf(boxes, "mdat"));
        EXPECT_EQ(movietest::indexOf(boxes, "moof"), boxes.size()) << "still in fragments";
    }
}

// A file camera gives its own size and rate: a wide picture loses its sides to the mode's shape,
// and a camera faster than 30 a second gives 30. The fixture's middle at 4:3 is black, its sides
// white: a picture that kept any of the sides, or was squeezed, is brighter.
TEST(CameraRoadCli, CamerasOfAnotherShapeGiveTheirMiddle) {
    testsupport::ScratchDir home;
    const std::string clip = home.path() + "/wide.mp4";
    const movietest::CommandResult made = movietest::run(
        "ffmpeg -v error -f lavfi -i color=c=black:size=480x360:rate=60 -f lavfi "
        "-i color=c=white:size=160x360:rate=60 -filter_complex "
        "\"[1:v]split[l][r];[l][0:v][r]hstack=inputs=3,format=yuv420p\" -t 8 -c:v libx264 "
        "-preset ultrafast -y " +
        movietest::quote(clip));
    ASSERT_EQ(made.status, 0) << made.out;
    const CliChild r = recordToEnd(home.path(), {"--seconds", "3", "--mode", "480p", "--camera",
                                                 clip, "--microphone", "tone"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string movie = lastLine(r.out);
    const movietest::Movie probe = movietest::probeMovie(movie);
    EXPECT_EQ(movietest::number(probe.stream("video"), "width"), 640);
    EXPECT_EQ(movietest::number(probe.stream("video"), "height"), 480);
    EXPECT_EQ(probe.stream("video").at("r_frame_rate"), "30/1");
    const synccheck::DecodedMovie decoded = synccheck::decodeMovie(movie);
    ASSERT_EQ(decoded.error, "");
    ASSERT_GT(decoded.pictureLuma.size(), 60u);
    EXPECT_NEAR(double(decoded.pictureLuma.size()), 90.0, 3.0);
    for (size_t k = 0; k < decoded.pictureLuma.size(); ++k)
        EXPECT_LT(decoded.pictureLuma[k], 24.0) << "picture " << k;
}

// A camera-mode recording killed mid-way leaves a movie that plays up to about a second before
// the kill, pictures and sound, which the next start finishes and `inspect` reads.
TEST(CameraRoadCli, KilledMidRecordingLeavesAPlayableMovie) {
    testsupport::ScratchDir home;
    const std::string media = home.path() + "/Media/Kestrel";
    constexpr int kAt = 3;
    const CliChild r = killWhenRecorded(home.path(), {"--mode", "720p"}, kAt);
    ASSERT_NE(r.pid, -1) << r.err;
    std::vector<std::string> movies = rectest::filesEndingWith(media, ".mp4");
    ASSERT_EQ(movies.size(), 1u);
    const std::vector<std::string> killed = movietest::topLevelBoxes(movies[0]);
    EXPECT_LT(movietest::indexOf(killed, "moof"), killed.size()) << "not in fragments";
    const size_t picturesLeft = rectest::timedPackets(movies[0], "v:0", true).size();

    // The next start finishes it as the recording's end would have: its index at the front,
    // every picture kept.
    const CliChild next = recordToEnd(home.path(), {"--seconds", "0.5", "--mode", "480p",
                                                    "--camera", "test", "--microphone", "tone"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("Finished the movie " + movies[0] + " of a recording that was killed"),
              std::string::npos)
        << next.err;
    const std::vector<std::string> finished = movietest::topLevelBoxes(movies[0]);
    EXPECT_LT(movietest::indexOf(finished, "moov"), movietest::indexOf(finished, "mdat"));
    EXPECT_EQ(movietest::indexOf(finished, "moof"), finished.size());
    EXPECT_EQ(rectest::timedPackets(movies[0], "v:0", true).size(), picturesLeft);
    const movietest::Movie probe = movietest::probeMovie(movies[0]);
    EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"h264", "aac"}));
    const auto pictures = rectest::timedPackets(movies[0], "v:0", true);
    const auto sound = rectest::timedPackets(movies[0], "a:0", true);
    ASSERT_FALSE(sound.empty());
    EXPECT_GE(sound.back().pts + sound.back().duration, kAt - 1.5);
    EXPECT_GE(double(pictures.size()), 30.0 * (kAt - 1.5));
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));

    CliChild inspect = startCli(home.path(), {"inspect", movies[0]});
    finish(inspect);
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(inspect.out, "1280x720\n");
}

// The microphone is taken at its own rate, not at the stored projects' 8000 samples a second:
// the test server's 6 kHz sine, beyond what 8000 a second can carry, reaches the movie at its
// pitch and at least its level (half of full scale; the amplifier may raise it).
TEST(CameraRoadCli, SoundKeepsTheMicrophonesHighNotes) {
    if (!rectest::testSoundServerRunning()) GTEST_SKIP() << "no test sound server";
    testsupport::ScratchDir home;
    CliChild r = startCli(home.path(),
                          {"record", "--seconds", "3", "--mode", "480p", "--camera", "test",
                           "--microphone", "kestrel_mic_wide"},
                          {std::string("PULSE_SERVER=") + std::getenv("PULSE_SERVER")});
    finish(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string movie = lastLine(r.out);
    const std::vector<int16_t> stereo = rectest::decodeStereo(movie);
    std::vector<int16_t> left;
    for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
    ASSERT_GT(left.size(), size_t(48000 * 2)) << "less than 2 s of sound";
    // Past the sound server's start and the codec's priming, short of the end.
    const rectest::SoundLevel level = rectest::measure(left, 24000, left.size() - 12000, 48000);
    EXPECT_NEAR(level.frequency, 6000, 60);
    EXPECT_GE(level.rms, 16384 / std::sqrt(2.0) * 0.85);
}
