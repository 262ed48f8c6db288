// Network and file cameras at the platform's level: which camera ids they are, and a movie file
// (made here by the ffmpeg command line) played into the preview at its own pace, in a loop,
// each picture stamped with the moment it is shown.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/stream_camera.h"
#include "tests/support/scratch.h"

namespace {

using testsupport::ScratchDir;

// Quoted for the shell; the test's own paths hold no single quote.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

TEST(StreamCameraIds, UrlsAndFilesAreStreams) {
    ScratchDir dir;
    const std::string movie = dir / "clip.mp4";
    std::ofstream(movie) << "not looked into until opened";
    struct Case {
        std::string id;
        bool stream;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/video", true},
        {"rtsp://camera.local:554/stream1", true},
        {"file:///var/movies/clip.mp4", true},
        {movie, true},
        // The synthetic names and device nodes (a Qt camera's id) are no streams.
        {"test", false},
        {"auto", false},
        {"default", false},
        {"/dev/null", false},
        {dir.path(), false},
        {dir / "missing.mp4", false},
        {"no_such_camera", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isStreamCamera(c.id), c.stream) << "'" << c.id << "'";
        if (!c.stream || c.id.empty()) continue;
        const DeviceChoice choice = resolveCamera(c.id);
        EXPECT_EQ(choice.id, c.id);
        EXPECT_NE(choice.announcement.find(c.id), std::string::npos) << choice.announcement;
        EXPECT_EQ(choice.announcement.find('\n'), std::string::npos);
    }
}

struct Rgb {
    int r, g, b;
};

bool near(const Rgb& a, const Rgb& b) {
    // A solid colour through MPEG-4, YUV 4:2:0 and back stays this close on every channel.
    constexpr int kTolerance = 24;
    return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
           std::abs(a.b - b.b) <= kTolerance;
}

// 2 s at 25 pictures a second, 1 s yellow then 1 s blue, with sound: a loop of it alternates
// colours every second, and each picture is 40 ms after the one before, across the loop too.
TEST(StreamCamera, MoviePlaysAtItsOwnPaceInALoop) {
    ScratchDir dir;
    const std::string movie = dir / "loop.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -f lavfi -i "
        "'color=c=yellow:s=320x240:r=25:d=1[a];color=c=blue:s=320x240:r=25:d=1[b];"
        "[a][b]concat=n=2:v=1:a=0[out0]' -f lavfi -i sine=frequency=440:duration=2 "
        "-c:v mpeg4 -q:v 2 -c:a aac " +
        quoted(movie);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // Neither is itself with red and blue swapped.
    const Rgb yellow{255, 255, 0}, blue{0, 0, 255};
    constexpr uint64_t kStep = kHostTicksPerSecond / 25;
    constexpr size_t kWanted = 75;  // one and a half passes

    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watching(preview);
    auto camera = makeCameraSource(movie, preview, feed);
    ASSERT_NE(camera, nullptr);
    struct Seen {
        uint64_t time, calledAt;
        Rgb centre;
    };
    std::mutex lock;
    std::condition_variable more;
    std::vector<Seen> seen;
    camera->setFrameObserver([&](uint64_t time) {
        uint8_t bgrx[4];
        preview.copyRect(PreviewImage::kWidth / 2, PreviewImage::kHeight / 2, 1, 1, bgrx);
        const Seen s{time, hostTime100ns(), {bgrx[2], bgrx[1], bgrx[0]}};
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(s);
        more.notify_all();
    });
    const uint64_t before = hostTime100ns();
    ASSERT_TRUE(camera->start());
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(
            more.wait_for(guard, std::chrono::seconds(60), [&] { return seen.size() >= kWanted; }))
            << seen.size() << " pictures";
    }
    camera->stop();

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(seen.size(), kWanted);
    EXPECT_GE(seen[0].time, before);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const Seen& s = seen[i];
        if (i > 0) {
            EXPECT_EQ(s.time - seen[i - 1].time, kStep);
        }
        EXPECT_GE(s.calledAt, s.time) << "shown before its time";
        const Rgb& want = i % 50 < 25 ? yellow : blue;
        EXPECT_TRUE(near(s.centre, want)) << s.centre.r << "," << s.centre.g << "," << s.centre.b
                                          << " is not " << (i % 50 < 25 ? "yellow" : "blue");
    }
}

}  // namespace
