// kestrel-cli record with network and file cameras: an MJPEG stream served over HTTP on the
// loopback interface by the ffmpeg command line (as phone and IP cameras serve theirs), a movie
// file made by ffmpeg, a server that goes away or stalls while recording, and inputs that cannot
// start.
// The movies' colours and lengths are read back with ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording_support.h"
#include "tests/support/cli_child.h"
#include "tests/support/mjpeg_server.h"

namespace {

namespace fs = std::filesystem;
using namespace clichild;
using movietest::quote;
using testsupport::freePort;
using testsupport::MjpegServer;
using testsupport::streamUrl;

// Red over blue: orientation shows, and neither is itself with red and blue swapped.
const std::string kRedOverBlue =
    "color=c=red:s=320x120:r=20[a];color=c=blue:s=320x120:r=20[b];[a][b]vstack[out0]";

struct Rgb {
    double r = 0, g = 0, b = 0;
};
const Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

// A solid area through JPEG, the preview's scaling, YUV 4:2:0 and MPEG-4 stays this close to
// its colour on every channel.
constexpr double kTolerance = 24;

bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
           std::abs(a.b - b.b) <= kTolerance;
}

std::string text(const Rgb& c) {
    char s[48];
    std::snprintf(s, sizeof s, "(%.0f, %.0f, %.0f)", c.r, c.g, c.b);
    return s;
}

// A decoded picture: its time, and the mean colours of a band near its top (10 to 35 % of
// the height) and one near its bottom (65 to 90 %), over the middle half of the width.
struct Picture {
    double time = 0;
    Rgb top, bottom;
};

std::vector<Picture> readPictures(const std::string& movie) {
    const auto video = movietest::probeMovie(movie).stream("video");
    const int w = int(movietest::number(video, "width")),
              h = int(movietest::number(video, "height"));
    std::vector<Picture> pictures;
    if (w <= 0 || h <= 0) return pictures;
    std::istringstream times(
        movietest::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of "
                       "csv=p=0 " +
                       quote(movie))
            .out);
    const std::string rgb = movietest::run("ffmpeg -nostdin -v error -i " + quote(movie) +
                                           " -map 0:v:0 -fps_mode passthrough -f rawvideo "
                                           "-pix_fmt rgb24 - 2>/dev/null")
                                .out;
    const size_t frameBytes = size_t(w) * size_t(h) * 3;
    const auto band = [&](size_t at, double from, double to) {
        Rgb sum;
        int n = 0;
        for (int y = int(h * from); y < int(h * to); ++y) {
            for (int x = w / 4; x < w * 3 / 4; ++x, ++n) {
                const size_t p = at + (size_t(y) * size_t(w) + size_t(x)) * 3;
                sum.r += uint8_t(rgb[p]), sum.g += uint8_t(rgb[p + 1]),
                    sum.b += uint8_t(rgb[p + 2]);
            }
        }
        return Rgb{sum.r / n, sum.g / n, sum.b / n};
    };
    std::string line;
    for (size_t at = 0; at + frameBytes <= rgb.size() && std::getline(times, line);
         at += frameBytes)
        pictures.push_back({std::atof(line.c_str()), band(at, 0.10, 0.35), band(at, 0.65, 0.90)});
    return pictures;
}

double soundSeconds(const std::string& movie) {
    return movietest::number(movietest::probeMovie(movie).stream("audio"), "duration");
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool saidLine(const CliChild& r, const std::string& line) {
    return ("\n" + r.err).find("\n" + line + "\n") != std::string::npos;
}

// A served stream recorded on both roads: every picture red over blue, and the recording as
// long as asked.
TEST(StreamCameraCli, ServedMjpegStreamIsRecorded) {
    struct Case {
        const char* mode;
        int width, height;
        size_t minimumPictures;  // the store road takes the stream's 20 a second, the live
                                 // road one a second
    };
    const Case cases[] = {{"1", 320, 416, 40}, {"0", 320, 240, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode);
        testsupport::ScratchDir home;
        const int port = freePort();
        const std::string url = streamUrl(port);
        MjpegServer server(port, kRedOverBlue, home / "server.log");
        ASSERT_TRUE(server.listening());
        CliChild r = start(home.path(), {"--seconds", "4", "--mode", c.mode, "--camera", url,
                                         "--microphone", "tone"});
        ASSERT_GT(r.pid, 0);
        finish(r);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(saidLine(r, "Camera: the stream " + url)) << r.err;
        EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;

        const std::string movie = lastLine(r.out);
        ASSERT_TRUE(fs::exists(movie)) << r.out;
        const auto video = movietest::probeMovie(movie).stream("video");
        EXPECT_EQ(movietest::number(video, "width"), c.width);
        EXPECT_EQ(movietest::number(video, "height"), c.height);
        EXPECT_NEAR(soundSeconds(movie), 4.0, 1.2);
        const std::vector<Picture> pictures = readPictures(movie);
        EXPECT_GE(pictures.size(), c.minimumPictures);
        for (size_t i = 0; i < pictures.size(); ++i) {
            const Picture& p = pictures[i];
            EXPECT_TRUE(near(p.top, kRed) && near(p.bottom, kBlue))
                << "picture " << i << " at " << p.time << " s: " << text(p.top) << " over "
                << text(p.bottom);
        }
    }
}

// A 2 s movie, 1 s yellow then 1 s blue at 25 pictures a second with sound, as the camera for
// 6 s: the colours alternate every second of the recording, so it is played at its own pace
// and starts again at its end. Its name holds a colon, which FFmpeg must not take for a
// protocol's.
TEST(StreamCameraCli, MovieFilePlaysInRealTimeInALoop) {
    testsupport::ScratchDir home;
    const std::string file = home / "clip 12:30.mp4";
    const movietest::CommandResult made = movietest::run(
        "ffmpeg -nostdin -v error -f lavfi -i "
        "'color=c=yellow:s=320x240:r=25:d=1[a];color=c=blue:s=320x240:r=25:d=1[b];"
        "[a][b]concat=n=2:v=1:a=0[out0]' -f lavfi -i sine=frequency=440:duration=2 "
        "-c:v mpeg4 -q:v 2 -c:a aac " +
        quote(file) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;

    CliChild r = start(home.path(),
                       {"--seconds", "6", "--mode", "2", "--camera", file, "--microphone", "tone"});
    ASSERT_GT(r.pid, 0);
    finish(r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(saidLine(r, "Camera: the movie " + file + ", played in a loop")) << r.err;
    EXPECT_EQ(r.err.find("dropped"), std::string::npos) << "its end is no drop\n" << r.err;
    const std::string movie = lastLine(r.out);
    ASSERT_TRUE(fs::exists(movie)) << r.out;
    EXPECT_NEAR(soundSeconds(movie), 6.0, 1.2);

    const std::vector<Picture> pictures = readPictures(movie);
    ASSERT_GE(pictures.size(), 60u);
    std::vector<double> changes;  // when the colour turned
    bool wasYellow = near(pictures[0].top, kYellow);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        const bool yellow = near(p.top, kYellow) && near(p.bottom, kYellow);
        const bool blue = near(p.top, kBlue) && near(p.bottom, kBlue);
        EXPECT_TRUE(yellow || blue) << "picture " << i << " at " << p.time << " s: " << text(p.top)
                                    << " over " << text(p.bottom);
        if (yellow != wasYellow) changes.push_back(p.time);
        wasYellow = yellow;
    }
    // 6 s hold five turns at least. A turn shows at the first picture taken after it: up to a
    // picture period late (more when a busy machine delays a grab), so each stretch is a
    // second within a quarter, and over all of them the mean is within a few hundredths.
    std::string turns;
    for (double t : changes) turns += std::to_string(t) + " ";
    ASSERT_GE(changes.size(), 5u) << turns;
    for (size_t k = 1; k < changes.size(); ++k)
        EXPECT_NEAR(changes[k] - changes[k - 1], 1.0, 0.25) << "turns at " << turns;
    EXPECT_NEAR((changes.back() - changes.front()) / double(changes.size() - 1), 1.0, 0.06)
        << "turns at " << turns;
}

// The server fails two seconds into a recording and another takes its place. Gone (a camera
// switched off), the stream drops at once; stalled (its connection left open, nothing coming),
// it counts as dropped after 3 s without a picture, which the command says, once. Either way the
// camera says the drop once, reopens the stream, and the recording ends as asked with the
// pictures of both servers, the last of the first standing until the second's first.
TEST(StreamCameraCli, LostStreamIsReopened) {
    struct Case {
        const char* name;
        void (MjpegServer::*fail)();
        const char* why;  // the drop's reason as said
        bool stalled;
    };
    const Case cases[] = {
        {"server gone", &MjpegServer::goAway, "it ended", false},
        {"server stalled", &MjpegServer::stall, "nothing came for 3 s", true},
    };
    const std::string warning =
        "warning: no picture from the camera for 3 s: the last one stands until a new one comes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDir home;
        const int port = freePort();
        const std::string url = streamUrl(port);
        MjpegServer first(port, "color=c=red:s=320x240:r=20", home / "first.log");
        ASSERT_TRUE(first.listening());
        CliChild r = start(home.path(), {"--seconds", "10", "--mode", "1", "--camera", url,
                                         "--microphone", "tone", "--progress"});
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(readUntil(r, [](const std::string& l) { return recordedAtLeast(l, 2); }))
            << r.err;
        (first.*c.fail)();
        const std::string dropped = "camera " + url + ": the stream dropped (";
        int lastSaid = 0;  // the recording's seconds said before the drop or the warning
        ASSERT_TRUE(readUntil(r, [&](const std::string& l) {
            int m = 0, s = 0;
            if (std::sscanf(l.c_str(), "recording %d:%d", &m, &s) == 2) lastSaid = m * 60 + s;
            return c.stalled ? l == warning : l.rfind(dropped, 0) == 0;
        })) << r.err;
        if (c.stalled) {
            EXPECT_GE(lastSaid, 4) << "said before 3 s without a picture";
        }
        MjpegServer second(port, "color=c=blue:s=320x240:r=20", home / "second.log");
        finish(r);
        first.goAway();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(occurrences(r.err, dropped), 1u) << r.err;
        EXPECT_NE(r.err.find(dropped + c.why + "), reopening\n"), std::string::npos) << r.err;
        if (c.stalled) {
            EXPECT_EQ(occurrences(r.err, warning + "\n"), 1u) << r.err;
        }
        EXPECT_TRUE(second.served()) << "the stream was not reopened";

        const std::string movie = lastLine(r.out);
        ASSERT_TRUE(fs::exists(movie)) << r.out;
        EXPECT_NEAR(soundSeconds(movie), 10.0, 1.2);
        const std::vector<Picture> pictures = readPictures(movie);
        ASSERT_FALSE(pictures.empty());
        EXPECT_GT(pictures.back().time, 8.5) << "the pictures stopped before the end";
        size_t firstBlue = 0;
        while (firstBlue < pictures.size() && !near(pictures[firstBlue].top, kBlue)) ++firstBlue;
        ASSERT_GT(firstBlue, 0u);
        ASSERT_LT(firstBlue, pictures.size()) << "no picture from the second server";
        EXPECT_GE(pictures[firstBlue - 1].time, 1.5);
        if (c.stalled) {
            EXPECT_GE(pictures[firstBlue].time - pictures[firstBlue - 1].time, 3.0)
                << "a picture came during the stall";
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            const Picture& p = pictures[i];
            const Rgb& want = i < firstBlue ? kRed : kBlue;
            EXPECT_TRUE(near(p.top, want) && near(p.bottom, want))
                << "picture " << i << " at " << p.time << " s: " << text(p.top) << " over "
                << text(p.bottom) << ", expected " << text(want);
        }
    }
}

// Inputs that cannot start: nothing is recorded, the status is 1, and the camera says why.
TEST(StreamCameraCli, InputThatCannotStartIsAFailure) {
    testsupport::ScratchDir home;
    const std::string soundOnly = home / "sound.m4a";
    const movietest::CommandResult made =
        movietest::run("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 -c:a aac " +
                       quote(soundOnly) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string notAMovie = home / "notes.mp4";
    std::ofstream(notAMovie) << "not a movie\n";
    struct Case {
        std::string camera, why;
    };
    const Case cases[] = {
        {streamUrl(freePort()), "Connection refused"},
        {soundOnly, "it holds no pictures"},
        {notAMovie, "Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        CliChild r = start(home.path(), {"--seconds", "2", "--mode", "1", "--camera", c.camera,
                                         "--microphone", "tone"});
        ASSERT_GT(r.pid, 0);
        finish(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("camera " + c.camera + ": cannot open: " + c.why + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("The camera " + c.camera + " did not start"), std::string::npos)
            << r.err;
        const std::string media = home / "Media/Kestrel";
        EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
        EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
    }
}

}  // namespace
