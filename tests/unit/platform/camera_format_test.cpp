// The format a camera mode asks of a camera, over lists of formats as cameras give them.

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "platform/camera_format.h"

namespace {

// Checks how a camera format is picked from a list for a wished size and rate, and how the pick is
// put into words. Three small builders make raw, JPEG and other formats, so a table row shows just
// size and rate. One test runs each row through chooseCameraFormat and compares the index and the
// smaller flag; the other takes a wish from a video mode and feeds it to the notice text.
CameraFormatInfo yuv(int w, int h, double rate) {
    return {w, h, 0, rate, CameraPixels::Yuv, "YUYV"};
}
CameraFormatInfo jpeg(int w, int h, double rate) {
    return {w, h, 0, rate, CameraPixels::Jpeg, "Jpeg"};
}
CameraFormatInfo rgb(int w, int h, double rate) {
    return {w, h, 0, rate, CameraPixels::Other, "XRGB8888"};
}

TEST(CameraFormat, ChoiceTable) {
    // Rows below name their expected format by its position in this list, so inserting or
    // reordering entries shifts their indices.
    const std::vector<CameraFormatInfo> webcam = {yuv(640, 480, 30),    yuv(1280, 720, 10),
                                                  jpeg(1280, 720, 30),  yuv(1920, 1080, 5),
                                                  jpeg(1920, 1080, 30), yuv(320, 240, 30)};
    struct Case {
        const char* what;
        std::vector<CameraFormatInfo> formats;
        CameraFeed::Wish wish;
        // Position in the row's own list, or -1 when there is nothing to choose from.
        int index;
        // True when no format covers the wish in both directions and the largest is taken instead;
        // an empty list leaves it false.
        bool smaller;
    };
    // Rates count only up to the wish: at 1280x720 and 8 fps, raw at 10 and JPEG at 30 both count
    // as 8, and raw wins the tie. At 30 fps they count as 10 and 30, so JPEG wins.
    const Case cases[] = {
        {"the size itself, raw", webcam, {640, 480, 30}, 0, false},
        {"raw too slow: JPEG holds the rate", webcam, {1280, 720, 30}, 2, false},
        {"raw holds the lower rate asked for", webcam, {1280, 720, 10}, 1, false},
        {"rate capped at the wish: raw wins the tie", webcam, {1280, 720, 8}, 1, false},
        {"JPEG at full HD", webcam, {1920, 1080, 30}, 4, false},
        {"nearest larger size, not the largest",
         {yuv(1920, 1080, 30), yuv(1280, 960, 30), yuv(640, 480, 30)},
         {1280, 720, 30},
         1,
         false},
        {"larger in both directions only",
         {yuv(1600, 600, 30), yuv(1920, 1080, 30)},
         {1280, 720, 30},
         1,
         false},
        {"too small: the largest, said so",
         {yuv(320, 240, 30), yuv(640, 480, 30)},
         {1280, 720, 30},
         1,
         true},
        {"too small: the largest, at its best rate and kind",
         {yuv(640, 480, 15), jpeg(640, 480, 30), yuv(320, 240, 30)},
         {1920, 1080, 30},
         1,
         true},
        {"highest rate below the wish",
         {yuv(640, 480, 5), yuv(640, 480, 15), yuv(640, 480, 60)},
         {640, 480, 30},
         2,
         false},
        {"neither YUV nor JPEG comes last",
         {rgb(640, 480, 30), jpeg(640, 480, 30)},
         {640, 480, 30},
         1,
         false},
        {"one that lists no size is passed over",
         {rgb(0, 0, 30), yuv(640, 480, 30)},
         {640, 480, 30},
         1,
         false},
        {"no formats", {}, {640, 480, 30}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CameraFormatChoice choice = chooseCameraFormat(c.formats, c.wish);
        EXPECT_EQ(choice.index, c.index);
        EXPECT_EQ(choice.smaller, c.smaller);
    }
}

TEST(CameraFormat, ModeWishesAndTheirWords) {
    const CameraFeed::Wish hd = cameraModeWish(VIDEO_MODE_CAMERA_HD, 24);
    EXPECT_EQ(hd.width, 1280);
    EXPECT_EQ(hd.height, 720);
    EXPECT_EQ(hd.framesPerSecond, 24);
    // Width 0 marks a mode that asks no particular size of the camera.
    EXPECT_EQ(cameraModeWish(VIDEO_MODE_320X240, 30).width, 0);
    EXPECT_EQ(cameraScalingNotice(yuv(640, 480, 30), hd),
              "The camera gives at most 640x480: the movie is scaled up to 1280x720.");
    // The builders leave the lowest rate at 0, which prints as a single rate; a lowest rate of 7.5
    // prints as a range.
    EXPECT_EQ(describeCameraFormat(jpeg(1280, 720, 30)), "1280x720  30 fps  Jpeg");
    EXPECT_EQ(describeCameraFormat({640, 480, 7.5, 30, CameraPixels::Yuv, "NV12"}),
              "640x480  7.5-30 fps  NV12");
}

}  // namespace
