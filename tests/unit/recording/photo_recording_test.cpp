// A photo taken in the middle of a camera-mode recording, in this process: the test pattern and
// the test tone, a few seconds each. The movie is judged by ffprobe, the photo too.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/photo.h"
#include "capture/recording_controller.h"
#include "platform/camera.h"
#include "recording_support.h"

namespace {

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new rectest::RecordingEnvironment);

constexpr uint64_t kTicks = kHostTicksPerSecond;

// The recording keeps every picture and all of its sound: one picture a period from time zero
// to the sound's end, none missing, none dropped, no sound lost. The photo is the recording
// camera's picture at the size the camera runs in for the mode, whatever a photo alone would
// have asked of it (the test pattern's largest, 1920x1080).
TEST(PhotoWhileRecording, TheRecordingKeepsEveryPicture) {
    struct Case {
        int32_t mode;
        int width, height;
    };
    const Case cases[] = {{VIDEO_MODE_CAMERA_SD, 640, 480}, {VIDEO_MODE_CAMERA_HD, 1280, 720}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::ScratchDir media;
        rectest::TestOwner owner(media.path());
        owner.getAppConfig()->videoMode = c.mode;
        CameraController camera;
        camera.selectCamera("test");
        ASSERT_TRUE(camera.startPreview());
        RecordingController controller(&owner, camera);
        controller.setMicrophone("tone");
        ASSERT_TRUE(controller.record());
        ASSERT_TRUE(rectest::waitFor([&] { return controller.timeZero() != 0; }, 10));
        const uint64_t origin = controller.timeZero();
        ASSERT_TRUE(
            rectest::waitFor([&] { return hostTime100ns() >= origin + 3 * kTicks / 2; }, 10));

        PhotoRequest request;
        request.wish = photoWish("test");
        request.cameraName = photoCameraName("test");
        request.mediaDirectory = media.path();
        Photo photo(camera.feed(), request);
        photo.start();
        EXPECT_TRUE(rectest::waitFor([&] { return !photo.running(); }, 10));
        photo.waitForEnd();

        ASSERT_TRUE(rectest::waitFor([&] { return hostTime100ns() >= origin + 4 * kTicks; }, 10));
        controller.stopCapturing(1);
        ASSERT_TRUE(rectest::waitFor([&] { return controller.hasFinished(); }, 30));
        camera.stopPreview();

        ASSERT_EQ(photo.result().outcome, Outcome::Completed) << photo.result().problem;
        const movietest::Movie shot = movietest::probeMovie(photo.result().kept);
        EXPECT_EQ(movietest::number(shot.stream("video"), "width"), c.width);
        EXPECT_EQ(movietest::number(shot.stream("video"), "height"), c.height);

        const RecordingStats stats = controller.stats();
        EXPECT_EQ(stats.droppedFrames, 0u);
        EXPECT_EQ(stats.audioOverruns, 0u);
        EXPECT_EQ(stats.audioDroppedSamples, 0u);
        const std::string movie = controller.moviePath();
        ASSERT_FALSE(movie.empty()) << controller.problem();
        const movietest::Movie probe = movietest::probeMovie(movie);
        EXPECT_EQ(movietest::number(probe.stream("video"), "width"), c.width);
        const auto pictures = rectest::timedPackets(movie, "v:0", true);
        ASSERT_FALSE(pictures.empty());
        const double soundEnd = movietest::number(probe.stream("audio"), "duration");
        EXPECT_NEAR(soundEnd, 4.0, 0.3);
        EXPECT_NEAR(double(pictures.size()), soundEnd * CAMERA_MODE_FRAMES_PER_SECOND, 1.5);
        for (size_t k = 1; k < pictures.size(); ++k)
            EXPECT_NEAR(pictures[k].pts - pictures[k - 1].pts, 1.0 / CAMERA_MODE_FRAMES_PER_SECOND,
                        1e-3)
                << k;
        EXPECT_TRUE(movietest::decodesCleanly(movie));
    }
}

}  // namespace
