// GStreamer's cameras in this process, the tests' virtual ones (tests/support/gst_test_cameras.c):
// each wish gives the format chooseCameraFormat picks, whole in the camera feed with the host time
// it was taken, and a stop returns however the pipeline stands.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/camera.h"
#include "platform/devices.h"
#include "platform/gst_camera.h"
#include "platform/host_clock.h"

// Under the sanitizers only (unused otherwise). Reading every plugin in this process makes GLib
// leave its first block of quarks behind, by design, once GStreamer's names outgrow it: taken
// while GLib is loaded, which full stacks at allocation let the suppression see.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\n";
}

namespace {

using namespace std::chrono_literals;

#ifdef KESTREL_GST_TEST_CAMERAS_DIR
// Before GStreamer starts, which the first listing does.
class TestCamerasEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("GST_PLUGIN_PATH", KESTREL_GST_TEST_CAMERAS_DIR, 1);
        setenv("QT_MEDIA_BACKEND", "gstreamer", 1);
        // Plugins read in this process: a sanitized build's test cameras cannot load in
        // GStreamer's own scanner process, which carries no sanitizer runtime; and into this
        // build's own registry, so that no other build's verdict on them stands.
        setenv("GST_REGISTRY_FORK", "no", 1);
        setenv("GST_REGISTRY", KESTREL_BINARY_DIR "/gst-test-registry.bin", 1);
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestCamerasEnvironment);
constexpr bool kBuilt = true;
#else
constexpr bool kBuilt = false;
#endif

// The host times the camera's observer was told, after each picture reached the preview.
class Observed {
  public:
    void told(uint64_t time) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            latest_ = time;
        }
        wake_.notify_all();
    }
    // The newest time told, waiting for one at most 20 s; 0 when none came.
    uint64_t latest() {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, 20s, [&] { return latest_ != 0; });
        return latest_;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    uint64_t latest_ = 0;
};

std::string cameraId(const std::string& name) {
    for (const DeviceInfo& d : listCameras())
        if (d.description == name) return d.id;
    return {};
}

struct FormatCase {
    const char* camera;
    CameraFeed::Wish wish;
    AVPixelFormat layout;
    int width, height;
    bool told;  // the camera gives less than wished, and says so
};

TEST(GstCamera, WishedFormatReachesTheFeedWithItsTime) {
    if (!kBuilt) GTEST_SKIP() << "the GStreamer test cameras were not built";
    ASSERT_TRUE(gstCamerasInUse());
    const FormatCase cases[] = {
        {"Kestrel test camera HD", {640, 480, 30}, AV_PIX_FMT_YUYV422, 640, 480, false},
        {"Kestrel test camera HD", {1280, 720, 30}, AV_PIX_FMT_YUYV422, 1280, 720, false},
        {"Kestrel test camera HD", {1920, 1080, 30}, AV_PIX_FMT_NV12, 1920, 1080, false},
        {"Kestrel test camera SD", {1280, 720, 30}, AV_PIX_FMT_YUYV422, 640, 480, true},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.camera) + " " + std::to_string(c.wish.width));
        const std::string id = cameraId(c.camera);
        ASSERT_FALSE(id.empty());
        PreviewImage preview;
        CameraFeed feed;
        const PreviewWatch watch(preview);  // the preview is drawn only while watched
        auto tap = feed.openTap(c.wish, 64 << 20);
        auto camera = makeCameraSource(id, preview, feed, c.wish);
        ASSERT_TRUE(camera);
        Observed observed;
        camera->setFrameObserver([&](uint64_t time) { observed.told(time); });
        const uint64_t before = hostTime100ns();
        ASSERT_TRUE(camera->start());
        uint64_t last = 0;
        for (int i = 0; i < 5; ++i) {
            CameraPicture p;
            ASSERT_TRUE(tap->takeBefore(&p, std::chrono::steady_clock::now() + 20s));
            EXPECT_EQ(p.frame->format, c.layout);
            EXPECT_EQ(p.frame->width, c.width);
            EXPECT_EQ(p.frame->height, c.height);
            // Taken after the start, before it was taken from the feed, one after another.
            EXPECT_GT(p.time, before);
            EXPECT_LE(p.time, hostTime100ns());
            EXPECT_GT(p.time, last);
            last = p.time;
        }
        EXPECT_EQ(!camera->formatNotice().empty(), c.told) << camera->formatNotice();
        // The preview is fed as well, with the pictures' times.
        const uint64_t shown = observed.latest();
        EXPECT_GT(shown, before);
        camera->stop();
        EXPECT_EQ(preview.stamp().time, observed.latest());
        EXPECT_LE(preview.stamp().time, hostTime100ns());
    }
}

// Stopped at once, while the pipeline still starts, or once it gives pictures: a stop returns
// every time (a hang is the test's timeout), and no picture comes after it.
TEST(GstCamera, StopReturnsHoweverThePipelineStands) {
    if (!kBuilt) GTEST_SKIP() << "the GStreamer test cameras were not built";
    const std::string id = cameraId("Kestrel test camera HD");
    ASSERT_FALSE(id.empty());
    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watch(preview);  // the preview is drawn only while watched
    auto tap = feed.openTap({1280, 720, 30}, 64 << 20);
    for (const bool waitForPicture : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(waitForPicture ? "after a picture" : "at once") + ", round " +
                         std::to_string(round));
            auto camera = makeCameraSource(id, preview, feed, {1280, 720, 30});
            ASSERT_TRUE(camera->start());
            CameraPicture p;
            if (waitForPicture) {
                ASSERT_TRUE(tap->takeBefore(&p, std::chrono::steady_clock::now() + 20s));
            }
            camera->stop();
            while (tap->takeBefore(&p, std::chrono::steady_clock::now())) {
            }
            const uint64_t offered = tap->offered();
            camera.reset();
            EXPECT_EQ(tap->offered(), offered);
        }
    }
}

}  // namespace
