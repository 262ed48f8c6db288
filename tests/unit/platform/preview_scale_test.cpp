// Camera pictures of any shape fill the 320 x 460 preview: scaled with the aspect kept, the
// overflow cropped equally from both ends, stored as B, G, R, X.

#include "platform/preview_scale.h"

#include <gtest/gtest.h>

#include <QImage>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ffmpeg_ptr.h"

namespace {

constexpr int W = PreviewImage::kWidth;
constexpr int H = PreviewImage::kHeight;

struct Bgr {
    int b, g, r;
};

Bgr pixelAt(const std::vector<uint8_t>& bgrx, int x, int y) {
    const uint8_t* p = bgrx.data() + (size_t(y) * W + size_t(x)) * 4;
    return {p[0], p[1], p[2]};
}

std::vector<uint8_t> stored(const QImage& picture) {
    PreviewImage preview;
    EXPECT_TRUE(storePreviewPicture(picture, preview));
    std::vector<uint8_t> bytes;
    preview.snapshot(&bytes);
    return bytes;
}

// The picture as a decoder could give it: its own pixels as AV_PIX_FMT_RGB32 (B, G, R, X in
// memory, as Format_RGB32 holds them), or converted to studio-range BT.601 YUV 4:2:0.
using Frame = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;
Frame asFrame(const QImage& picture, AVPixelFormat format) {
    Frame rgb(av_frame_alloc());
    rgb->format = AV_PIX_FMT_RGB32;
    rgb->width = picture.width();
    rgb->height = picture.height();
    EXPECT_EQ(av_frame_get_buffer(rgb.get(), 0), 0);
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(rgb->data[0] + size_t(y) * size_t(rgb->linesize[0]), picture.constScanLine(y),
                    size_t(picture.width()) * 4);
    if (format == AV_PIX_FMT_RGB32) return rgb;
    Frame out(av_frame_alloc());
    out->format = format;
    out->width = picture.width();
    out->height = picture.height();
    EXPECT_EQ(av_frame_get_buffer(out.get(), 0), 0);
    SwsContext* to = sws_getContext(rgb->width, rgb->height, AV_PIX_FMT_RGB32, out->width,
                                    out->height, format, SWS_POINT, nullptr, nullptr, nullptr);
    EXPECT_NE(to, nullptr);
    sws_scale(to, rgb->data, rgb->linesize, 0, rgb->height, out->data, out->linesize);
    sws_freeContext(to);
    return out;
}

// What the frame scaler stores of a picture given in `format`.
std::vector<uint8_t> storedFrame(const QImage& picture, AVPixelFormat format) {
    const Frame frame = asFrame(picture, format);
    PreviewImage preview;
    PreviewFrameScaler scaler;
    EXPECT_TRUE(scaler.store(*frame, preview, 1));
    std::vector<uint8_t> bytes;
    preview.snapshot(&bytes);
    return bytes;
}

bool isGreen(Bgr p) {
    return p.g > 200 && p.r < 60 && p.b < 60;
}
// Green, white and their blends have equal red and blue; the cropped parts have not.
bool hasRedOrBlue(Bgr p) {
    return std::abs(p.r - p.b) > 30;
}

TEST(PreviewScale, ExactSizeIsStoredAsBgrx) {
    QImage picture(W, H, QImage::Format_RGB32);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) picture.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    const auto bytes = stored(picture);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const Bgr p = pixelAt(bytes, x, y);
            ASSERT_EQ(p.r, x % 256);
            ASSERT_EQ(p.g, y % 256);
            ASSERT_EQ(p.b, (x + y) % 256);
        }
    }
}

TEST(PreviewScale, OtherFormatsAreConverted) {
    QImage picture(W, H, QImage::Format_RGB888);
    picture.fill(qRgb(10, 20, 30));
    const Bgr p = pixelAt(stored(picture), 100, 100);
    EXPECT_EQ(p.r, 10);
    EXPECT_EQ(p.g, 20);
    EXPECT_EQ(p.b, 30);
}

// Each picture is green where the preview must show it, red and blue where it must be cropped
// away, with a marker that must land at a known place just inside the kept part.
TEST(PreviewScale, FillsWithAspectKeptAndCentreCropped) {
    struct Case {
        const char* name;
        int width, height;
        QRect cropped[2];  // red and blue parts, outside the kept part
        QRect marker;      // a white stripe in the kept part
        QPoint markerInPreview;
    };
    const Case cases[] = {
        // 640 x 480 scales to 613 x 460; columns 146..465 are kept (source ~152..486).
        {"landscape 4:3",
         640,
         480,
         {QRect(0, 0, 140, 480), QRect(500, 0, 140, 480)},
         QRect(160, 0, 10, 480),
         QPoint(12, 230)},
        // 200 x 800 scales to 320 x 1280; rows 410..869 are kept (source ~256..543).
        {"tall 1:4",
         200,
         800,
         {QRect(0, 0, 200, 250), QRect(0, 550, 200, 250)},
         QRect(0, 270, 200, 10),
         QPoint(160, 30)},
        // Same shape, half size: doubled, nothing cropped.
        {"same shape", 160, 230, {QRect(), QRect()}, QRect(0, 0, 4, 230), QPoint(3, 200)},
        // Wider than tall by far: 1000 x 100 scales to 4600 x 460.
        {"panorama",
         1000,
         100,
         {QRect(0, 0, 450, 100), QRect(550, 0, 450, 100)},
         QRect(490, 0, 4, 100),
         QPoint(123, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture(c.width, c.height, QImage::Format_RGB32);
        picture.fill(qRgb(0, 255, 0));
        for (const QRect& r : c.cropped) {
            if (r.isNull()) continue;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    picture.setPixel(x, y, &r == &c.cropped[0] ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
        }
        for (int y = c.marker.top(); y <= c.marker.bottom(); ++y)
            for (int x = c.marker.left(); x <= c.marker.right(); ++x)
                picture.setPixel(x, y, qRgb(255, 255, 255));

        // Qt's scaling of the whole picture, and the one step from a decoded frame that
        // stands in for it, RGB or YUV.
        struct Way {
            const char* name;
            std::vector<uint8_t> bytes;
        };
        const Way ways[] = {{"whole picture", stored(picture)},
                            {"RGB frame", storedFrame(picture, AV_PIX_FMT_RGB32)},
                            {"YUV 4:2:0 frame", storedFrame(picture, AV_PIX_FMT_YUV420P)}};
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            const std::vector<uint8_t>& bytes = way.bytes;
            int markerPixels = 0;
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    const Bgr p = pixelAt(bytes, x, y);
                    if (p.r > 200 && p.g > 200 && p.b > 200) ++markerPixels;
                    ASSERT_FALSE(hasRedOrBlue(p)) << "a cropped part shows at " << x << "," << y;
                }
            }
            const Bgr m = pixelAt(bytes, c.markerInPreview.x(), c.markerInPreview.y());
            EXPECT_TRUE(m.r > 200 && m.g > 200 && m.b > 200) << "marker not where expected";
            EXPECT_GT(markerPixels, 0);
            EXPECT_TRUE(isGreen(pixelAt(bytes, W / 2, H / 2)) ||
                        c.marker.contains(c.width / 2, c.height / 2));
        }
    }
}

// The frame scaler's picture against Qt's scaling of the whole picture, on a picture with
// smooth gradients and sharp-edged blocks: the two filters differ a little at the edges only.
TEST(PreviewScale, FrameScalerMatchesTheWholePicturesScaling) {
    for (const QSize size : {QSize(1280, 720), QSize(640, 480), QSize(480, 640), QSize(W, H),
                             QSize(333, 251), QSize(1920, 1080)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        QImage picture(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const bool block = (x / 40 + y / 40) % 5 == 0;
                picture.setPixel(x, y,
                                 block
                                     ? qRgb(250, 40, 200)
                                     : qRgb(x * 255 / size.width(), y * 255 / size.height(), 128));
            }
        const std::vector<uint8_t> reference = stored(picture);
        const std::vector<uint8_t> fast = storedFrame(picture, AV_PIX_FMT_RGB32);
        ASSERT_EQ(fast.size(), reference.size());
        double sum = 0;
        size_t far = 0;
        for (size_t i = 0; i < fast.size(); ++i) {
            if (i % 4 == 3) {
                ASSERT_EQ(fast[i], 255) << "X byte at " << i / 4;
                continue;
            }
            const int d = std::abs(int(fast[i]) - int(reference[i]));
            sum += d;
            far += d > 32;
        }
        const double pixels = double(fast.size()) / 4;
        EXPECT_LT(sum / (3 * pixels), 2.0) << "mean difference per channel";
        EXPECT_LT(double(far) / (3 * pixels), 0.02) << "channels off by more than 32";
    }
}

TEST(PreviewScale, WhiteStaysWhite) {
    for (QSize size : {QSize(480, 640), QSize(640, 480), QSize(1280, 720)}) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(qRgb(255, 255, 255));
        const auto bytes = stored(picture);
        for (int i = 0; i < W * H; ++i) {
            ASSERT_EQ(bytes[size_t(i) * 4 + 0], 255);
            ASSERT_EQ(bytes[size_t(i) * 4 + 1], 255);
            ASSERT_EQ(bytes[size_t(i) * 4 + 2], 255);
        }
    }
}

TEST(PreviewScale, NullPictureChangesNothing) {
    PreviewImage preview;
    EXPECT_FALSE(storePreviewPicture(QImage(), preview));
    EXPECT_EQ(preview.generation(), 0u);
    EXPECT_TRUE(scaleToPreview(QImage()).isNull());
}

}  // namespace
