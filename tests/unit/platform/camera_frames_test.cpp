// Camera frames in every form the Qt camera hands over, shown on a QVideoSink to the receiver
// the camera uses. Each holds a colour chart with a mark in one corner, made for the preview's
// shape: the preview must show the chart upright with its colours, scaled to fill with the
// overflow cropped equally, and each video mode's capture rectangle, converted as the capture
// converts it, must hold the same part of it. While the camera feed is wanted, every frame also
// goes there whole, at its own size.

#include "platform/camera_frames.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QVideoSink>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "capture/convert.h"
#include "config/app_config.h"
#include "platform/camera_feed.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "tests/support/qt_app.h"
#include "video_buffer.h"

namespace {

using Format = QVideoFrameFormat;
using frametest::PlaneLayout;

// Qt's own frame conversion needs a QGuiApplication.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtAppEnvironmentOf<QGuiApplication>);

constexpr int PW = PreviewImage::kWidth;
constexpr int PH = PreviewImage::kHeight;

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// The chart, in preview coordinates: a black band along the edges of the part the preview
// shows, orange beyond it (the overflow to be cropped), a white mark at the top left and twelve
// patches whose colours, and lumas, all differ.
constexpr Rgb kOverflow{230, 120, 30};
constexpr Rgb kBand{0, 0, 0};
constexpr Rgb kGround{40, 40, 40};
constexpr Rgb kMark{255, 255, 255};
constexpr int kBandWidth = 32;
constexpr Rgb kPatches[12] = {
    {255, 0, 0},     {0, 255, 0},     {0, 0, 255},  {0, 255, 255}, {255, 0, 255},   {255, 255, 0},
    {192, 192, 192}, {128, 128, 128}, {64, 64, 64}, {128, 0, 0},   {255, 128, 128}, {20, 20, 200},
};

Rgb chartAt(double u, double v) {
    if (u < 0 || v < 0 || u >= PW || v >= PH) return kOverflow;
    if (u < kBandWidth || v < kBandWidth || u >= PW - kBandWidth || v >= PH - kBandWidth)
        return kBand;
    if (u >= 44 && u < 84 && v >= 44 && v < 84) return kMark;
    // Three columns and four rows of 64-point patches in 80-point cells.
    const double cu = u - 40, cv = v - 100;
    if (cu >= 0 && cv >= 0 && cu < 240 && cv < 320) {
        const int column = int(cu / 80), row = int(cv / 80);
        const double iu = cu - column * 80, iv = cv - row * 80;
        if (iu >= 8 && iu < 72 && iv >= 8 && iv < 72) return kPatches[row * 3 + column];
    }
    return kGround;
}

// Where a camera picture lands in the preview: scaled by `scale` to fill it, the overflow
// cropped equally from both sides. Preview point = (source point - origin) x scale.
struct Fit {
    double scale, x0, y0;
};
Fit fitOf(int w, int h) {
    const double scale = std::max(double(PW) / w, double(PH) / h);
    return {scale, (w - PW / scale) / 2, (h - PH / scale) / 2};
}

int luma(Rgb c) {
    return int(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
}

int clamp8(double v) {
    return std::clamp(int(std::lround(v)), 0, 255);
}

struct Yuv {
    double y, u, v;
};
// Y'CbCr of `c` by the matrix with red and blue weights kr, kb, in the studio or full range.
Yuv toYuv(Rgb c, double kr, double kb, bool full) {
    const double kg = 1 - kr - kb;
    const double y = kr * c.r + kg * c.g + kb * c.b;
    const double u = (c.b - y) / (2 * (1 - kb)), v = (c.r - y) / (2 * (1 - kr));
    if (full) return {y, 128 + u, 128 + v};
    return {16 + y * 219 / 255, 128 + u * 224 / 255, 128 + v * 224 / 255};
}

enum class Family { kRgb, kYuv, kGrey, kJpeg };

struct FormatCase {
    Format::PixelFormat format;
    const char* name;
    Family family;
    const char* bytes = "";  // RGB layouts: the bytes of a pixel in memory order
};

const FormatCase kFormats[] = {
    {Format::Format_YUV420P, "YUV420P", Family::kYuv},
    {Format::Format_YUV422P, "YUV422P", Family::kYuv},
    {Format::Format_YUYV, "YUYV", Family::kYuv},
    {Format::Format_UYVY, "UYVY", Family::kYuv},
    {Format::Format_NV12, "NV12", Family::kYuv},
    {Format::Format_NV21, "NV21", Family::kYuv},
    {Format::Format_ARGB8888, "ARGB8888", Family::kRgb, "ARGB"},
    {Format::Format_XRGB8888, "XRGB8888", Family::kRgb, "XRGB"},
    {Format::Format_BGRA8888, "BGRA8888", Family::kRgb, "BGRA"},
    {Format::Format_BGRX8888, "BGRX8888", Family::kRgb, "BGRX"},
    {Format::Format_ABGR8888, "ABGR8888", Family::kRgb, "ABGR"},
    {Format::Format_XBGR8888, "XBGR8888", Family::kRgb, "XBGR"},
    {Format::Format_RGBA8888, "RGBA8888", Family::kRgb, "RGBA"},
    {Format::Format_RGBX8888, "RGBX8888", Family::kRgb, "RGBX"},
    {Format::Format_Y8, "Y8", Family::kGrey},
    {Format::Format_Y16, "Y16", Family::kGrey},
    {Format::Format_Jpeg, "Jpeg", Family::kJpeg},
};

// How a frame's planes lie in memory: as the V4L2 camera hands them over (one plane with a
// padded stride, the others following with the strides that implies), or each plane with an
// odd stride of its own and gaps between them.
enum class Layout { kCamera, kOwnPlanes };

struct PlaneShape {
    int rowBytes, rows, unit;  // unit: bytes that must stay together at the start of a row
};

std::vector<PlaneShape> planeShapes(Format::PixelFormat format, int w, int h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
        case Format::Format_YUV420P:
            return {{w, h, 1}, {cw, ch, 1}, {cw, ch, 1}};
        case Format::Format_YUV422P:
            return {{w, h, 1}, {cw, h, 1}, {cw, h, 1}};
        case Format::Format_NV12:
        case Format::Format_NV21:
            return {{w, h, 1}, {2 * cw, ch, 2}};
        case Format::Format_YUYV:
        case Format::Format_UYVY:
            return {{4 * cw, h, 4}};
        case Format::Format_Y8:
            return {{w, h, 1}};
        case Format::Format_Y16:
            return {{2 * w, h, 2}};
        default:
            return {{4 * w, h, 4}};
    }
}

// A frame of `w` x `h` in `format` showing the chart, as a camera would hand it over.
class FrameMaker {
  public:
    FrameMaker(const FormatCase& format, int w, int h, Format::ColorSpace space)
        : format_(format), w_(w), h_(h), space_(space), pixels_(size_t(w) * h) {
        const Fit fit = fitOf(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels_[size_t(y) * w + x] =
                    chartAt((x + 0.5 - fit.x0) * fit.scale, (y + 0.5 - fit.y0) * fit.scale);
    }

    QVideoFrame make(Layout layout) const {
        Format frameFormat(QSize(w_, h_), format_.format);
        frameFormat.setColorSpace(space_);
        if (format_.family == Family::kJpeg) return jpegFrame(frameFormat);
        const std::vector<PlaneShape> shapes = planeShapes(format_.format, w_, h_);
        std::vector<PlaneLayout> planes;
        size_t total = 0;
        if (layout == Layout::kCamera) {
            // The first plane's stride padded to 64 bytes and 32 more; planar chroma rows are
            // half as long, semi-planar ones as long.
            const int stride = (shapes[0].rowBytes + 63) / 64 * 64 + 32;
            for (size_t p = 0; p < shapes.size(); ++p) {
                const int s = p == 0 || shapes.size() == 2 ? stride : stride / 2;
                planes.push_back({total, s, s * shapes[p].rows});
                total += size_t(s) * shapes[p].rows;
            }
            // Qt is given one plane and finds the rest itself.
            planes = {{0, stride, int(total)}};
        } else {
            for (size_t p = 0; p < shapes.size(); ++p) {
                const int s = shapes[p].rowBytes + shapes[p].unit * (7 + 2 * int(p));
                planes.push_back({total, s, s * shapes[p].rows});
                total += size_t(s) * shapes[p].rows + 64;
            }
        }
        std::vector<uint8_t> bytes(total, 0x5a);
        // Rows of a single-plane frame's later planes follow from the first one's stride.
        size_t offset = 0;
        for (size_t p = 0; p < shapes.size(); ++p) {
            const bool single = planes.size() == 1;
            const int stride =
                single ? (p == 0 || shapes.size() == 2 ? planes[0].stride : planes[0].stride / 2)
                       : planes[p].stride;
            const size_t start = single ? offset : planes[p].offset;
            for (int row = 0; row < shapes[p].rows; ++row)
                for (int x = 0; x < shapes[p].rowBytes; ++x)
                    bytes[start + size_t(row) * stride + x] = byteAt(int(p), x, row);
            offset += size_t(stride) * shapes[p].rows;
        }
        auto* buffer = new frametest::TestVideoBuffer(std::move(bytes), std::move(planes));
        return QVideoFrame(buffer, frameFormat);
    }

  private:
    Rgb at(int x, int y) const {
        return pixels_[size_t(std::min(y, h_ - 1)) * w_ + std::min(x, w_ - 1)];
    }

    Yuv yuvAt(int x, int y) const {
        switch (space_) {
            case Format::ColorSpace_BT709:
                return toYuv(at(x, y), 0.2126, 0.0722, false);
            case Format::ColorSpace_AdobeRgb:
                return toYuv(at(x, y), 0.299, 0.114, true);
            default:
                return toYuv(at(x, y), 0.299, 0.114, false);
        }
    }

    // Chroma of the `cw` x `ch` block at (x, y), the mean of its pixels'.
    std::pair<int, int> chroma(int x, int y, int cw, int ch) const {
        double u = 0, v = 0;
        for (int dy = 0; dy < ch; ++dy)
            for (int dx = 0; dx < cw; ++dx) {
                const Yuv c = yuvAt(x + dx, y + dy);
                u += c.u;
                v += c.v;
            }
        return {clamp8(u / (cw * ch)), clamp8(v / (cw * ch))};
    }

    uint8_t byteAt(int plane, int x, int row) const {
        switch (format_.format) {
            case Format::Format_YUV420P:
            case Format::Format_YUV422P: {
                if (plane == 0) return uint8_t(clamp8(yuvAt(x, row).y));
                const bool half = format_.format == Format::Format_YUV420P;
                const auto [u, v] = chroma(2 * x, half ? 2 * row : row, 2, half ? 2 : 1);
                return uint8_t(plane == 1 ? u : v);
            }
            case Format::Format_NV12:
            case Format::Format_NV21: {
                if (plane == 0) return uint8_t(clamp8(yuvAt(x, row).y));
                const auto [u, v] = chroma(x / 2 * 2, 2 * row, 2, 2);
                const bool first = x % 2 == 0;
                return uint8_t(first == (format_.format == Format::Format_NV12) ? u : v);
            }
            case Format::Format_YUYV:
            case Format::Format_UYVY: {
                const int pair = x / 4 * 2, k = x % 4;
                const auto [u, v] = chroma(pair, row, 2, 1);
                const int order = format_.format == Format::Format_YUYV ? k : k ^ 1;
                // YUYV: Y0 U Y1 V; UYVY: U Y0 V Y1.
                switch (order) {
                    case 0:
                        return uint8_t(clamp8(yuvAt(pair, row).y));
                    case 1:
                        return uint8_t(u);
                    case 2:
                        return uint8_t(clamp8(yuvAt(pair + 1, row).y));
                    default:
                        return uint8_t(v);
                }
            }
            case Format::Format_Y8:
                return uint8_t(luma(at(x, row)));
            case Format::Format_Y16:  // little-endian, the full 16-bit range
                return uint8_t(luma(at(x / 2, row)) * 257 >> (x % 2 ? 8 : 0));
            default: {
                const Rgb c = at(x / 4, row);
                switch (format_.bytes[x % 4]) {
                    case 'R':
                        return uint8_t(c.r);
                    case 'G':
                        return uint8_t(c.g);
                    case 'B':
                        return uint8_t(c.b);
                    case 'A':
                        return 255;
                    default:
                        return 0;  // padding: cameras leave it zero
                }
            }
        }
    }

    // Compressed by QImage's JPEG writer; a camera's buffer is longer than the picture in it.
    QVideoFrame jpegFrame(const Format& frameFormat) const {
        QImage image(w_, h_, QImage::Format_RGB32);
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) {
                const Rgb c = at(x, y);
                image.setPixel(x, y, qRgb(c.r, c.g, c.b));
            }
        QByteArray jpeg;
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        image.save(&out, "JPEG", 90);
        std::vector<uint8_t> bytes(jpeg.begin(), jpeg.end());
        bytes.resize(bytes.size() + 4096, 0);
        const int size = int(bytes.size());
        auto* buffer = new frametest::TestVideoBuffer(std::move(bytes), {{0, 0, size}});
        return QVideoFrame(buffer, frameFormat);
    }

    const FormatCase& format_;
    const int w_, h_;
    const Format::ColorSpace space_;
    std::vector<Rgb> pixels_;
};

// Shows `frame` on the sink and waits for the preview to change, serving this thread's events
// as the receiver's thread does.
bool deliver(QVideoSink& sink, const PreviewImage& preview, const QVideoFrame& frame) {
    const uint64_t before = preview.generation();
    sink.setVideoFrame(frame);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (preview.generation() == before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The chart compared with a picture at the points whose surroundings, `reach` source pixels
// and the scaling's own reach beyond, are of one colour: there every conversion must give
// that colour, within `tolerance` on each channel. Which parts of the chart were seen, too.
struct Comparison {
    int points = 0;
    int worst = 0;
    std::string worstAt;
    std::set<int> patches;  // indices into kPatches
    bool mark = false;
    bool band[4] = {};  // left, top, right, bottom
};

Comparison compare(const std::function<Rgb(int, int)>& picture, const QRect& area,
                   double sourceScale, double reach, bool grey) {
    const double r = 2 + reach * sourceScale + std::max(1.0, sourceScale);
    Comparison c;
    for (int py = area.top(); py <= area.bottom(); py += 3) {
        for (int px = area.left(); px <= area.right(); px += 3) {
            const double u = px + 0.5, v = py + 0.5;
            const Rgb want = chartAt(u, v);
            bool uniform = true;
            for (double du : {-r, 0.0, r})
                for (double dv : {-r, 0.0, r}) uniform = uniform && chartAt(u + du, v + dv) == want;
            if (!uniform) continue;
            Rgb expected = want;
            if (grey) expected = {luma(want), luma(want), luma(want)};
            const Rgb got = picture(px, py);
            const int error = std::max({std::abs(got.r - expected.r), std::abs(got.g - expected.g),
                                        std::abs(got.b - expected.b)});
            ++c.points;
            if (error > c.worst) {
                c.worst = error;
                c.worstAt = std::to_string(px) + "," + std::to_string(py) + " wants " +
                            std::to_string(expected.r) + "/" + std::to_string(expected.g) + "/" +
                            std::to_string(expected.b) + " has " + std::to_string(got.r) + "/" +
                            std::to_string(got.g) + "/" + std::to_string(got.b);
            }
            for (int i = 0; i < 12; ++i)
                if (want == kPatches[i]) c.patches.insert(i);
            c.mark |= want == kMark;
            if (want == kBand) {
                c.band[0] |= px < kBandWidth;
                c.band[1] |= py < kBandWidth;
                c.band[2] |= px >= PW - kBandWidth;
                c.band[3] |= py >= PH - kBandWidth;
            }
        }
    }
    return c;
}

Rgb previewPixel(const std::vector<uint8_t>& bgrx, int x, int y) {
    const uint8_t* p = &bgrx[(size_t(y) * PW + x) * 4];
    return {p[2], p[1], p[0]};
}

// A capture rectangle as the capture records it: grabbed from the preview, converted to
// YUV 4:2:0 (BT.601 studio range), and shown again as RGB.
std::function<Rgb(int, int)> recordedPicture(const PreviewImage& preview, const QRect& rect,
                                             std::vector<uint8_t>* yuv) {
    std::vector<uint8_t> grab(size_t(rect.width()) * rect.height() * 4);
    if (!preview.copyRect(rect.x(), rect.y(), rect.width(), rect.height(), grab.data())) return {};
    const int w = rect.width(), h = rect.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    yuv->assign(size_t(w) * h + 2 * size_t(cw) * ch, 0);
    convert_rgba32_to_yuv420p(yuv->data(), grab.data(), w, h);
    return [yuv, rect, w, h, cw, ch](int px, int py) {
        const int x = px - rect.x(), y = py - rect.y();
        const double Y = (*yuv)[size_t(y) * w + x] - 16.0;
        const size_t c = size_t(y / 2) * cw + x / 2;
        const double U = (*yuv)[size_t(w) * h + c] - 128.0;
        const double V = (*yuv)[size_t(w) * h + size_t(cw) * ch + c] - 128.0;
        return Rgb{clamp8(1.164 * Y + 1.596 * V), clamp8(1.164 * Y - 0.392 * U - 0.813 * V),
                   clamp8(1.164 * Y + 2.017 * U)};
    };
}

struct Size {
    int w, h;
    Layout layout;
};

// Sizes a camera gives, from the smallest to full HD, an odd one where the format has room
// for it, and both plane layouts.
std::vector<Size> sizesFor(const FormatCase& f) {
    if (f.family == Family::kJpeg)
        return {{320, 240, Layout::kCamera},
                {640, 480, Layout::kCamera},
                {1280, 720, Layout::kCamera},
                {1920, 1080, Layout::kCamera}};
    // Pixel pairs share their chroma: those widths stay even.
    const bool pairs = f.format == Format::Format_YUYV || f.format == Format::Format_UYVY;
    return {{160, 120, Layout::kCamera},     {pairs ? 334 : 333, 251, Layout::kOwnPlanes},
            {640, 480, Layout::kCamera},     {640, 480, Layout::kOwnPlanes},
            {1280, 720, Layout::kOwnPlanes}, {1920, 1080, Layout::kCamera}};
}

// Differences allowed on each 0..255 channel, at points of one colour. RGB and grey frames
// keep their values. YUV rounds Y, U and V to whole steps, which comes back as up to 2 on a
// channel; 4:2:0 loses nothing more where the colour is even. JPEG at quality 90 keeps flat
// areas within 16 (12 seen, in saturated blue). Recording converts once more to YUV 4:2:0 and the
// comparison back: up to 4 more (3 seen).
int tolerance(Family family) {
    switch (family) {
        case Family::kRgb:
        case Family::kGrey:
            return 1;
        case Family::kYuv:
            return 3;
        case Family::kJpeg:
            return 16;
    }
    return 0;
}
constexpr int kRecordingTolerance = 4;

// How far, in source pixels, a colour edge reaches in each family: chroma shared by pixel
// pairs and blocks, and JPEG's halved chroma with the ripples its blocks leave near an edge.
double reach(Family family) {
    switch (family) {
        case Family::kYuv:
            return 2;
        case Family::kJpeg:
            return 4;
        default:
            return 1;
    }
}

void checkFormat(const FormatCase& f, Format::ColorSpace space, const std::vector<Size>& sizes) {
    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watch(preview);  // the preview is drawn only while watched
    QVideoSink sink;
    CameraFrameReceiver receiver(preview, feed);
    receiver.attach(&sink);
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size.w) + "x" +
                     std::to_string(size.h) +
                     (size.layout == Layout::kCamera ? " one plane" : " own planes") +
                     " colour space " + std::to_string(int(space)));
        const QVideoFrame frame = FrameMaker(f, size.w, size.h, space).make(size.layout);
        ASSERT_TRUE(frame.isValid());
        ASSERT_TRUE(deliver(sink, preview, frame)) << "the preview never changed";
        std::vector<uint8_t> shown;
        preview.snapshot(&shown);

        const Fit fit = fitOf(size.w, size.h);
        const bool grey = f.family == Family::kGrey;
        const Comparison c = compare([&](int x, int y) { return previewPixel(shown, x, y); },
                                     QRect(0, 0, PW, PH), fit.scale, reach(f.family), grey);
        EXPECT_LE(c.worst, tolerance(f.family)) << "preview " << c.worstAt;
        // Every part of the chart was looked at: the colours, the mark and the band at each
        // edge, so a flip, a turn or a crop too much or to one side shows.
        EXPECT_EQ(c.patches.size(), 12u);
        EXPECT_TRUE(c.mark);
        EXPECT_TRUE(c.band[0] && c.band[1] && c.band[2] && c.band[3]);

        for (int32_t mode = 0; mode < VIDEO_MODE_COUNT; ++mode) {
            SCOPED_TRACE("video mode " + std::to_string(mode));
            const CaptureRect r = cameraRectForVideoMode(mode);
            const QRect rect(int(r.x), int(r.y), int(r.width), int(r.height));
            std::vector<uint8_t> yuv;
            const auto recorded = recordedPicture(preview, rect, &yuv);
            ASSERT_TRUE(recorded);
            const Comparison rc =
                compare(recorded, rect, fit.scale, reach(f.family) + 2 / fit.scale, grey);
            EXPECT_GT(rc.points, 100);
            EXPECT_LE(rc.worst, tolerance(f.family) + kRecordingTolerance)
                << "recorded " << rc.worstAt;
        }
    }
}

TEST(CameraFrames, EveryFormatShowsTheChart) {
    for (const FormatCase& f : kFormats) checkFormat(f, Format::ColorSpace_BT601, sizesFor(f));
}

// Qt marks what the device says of its YCbCr: BT.601 studio range unless told (most webcams),
// BT.709, or full range (the JPEG colour space, which Qt calls Adobe RGB).
TEST(CameraFrames, YuvFollowsTheFramesColourSpace) {
    const FormatCase& yuyv = kFormats[2];
    const FormatCase& nv12 = kFormats[4];
    for (Format::ColorSpace space :
         {Format::ColorSpace_Undefined, Format::ColorSpace_BT709, Format::ColorSpace_AdobeRgb}) {
        checkFormat(yuyv, space, {{640, 480, Layout::kCamera}});
        checkFormat(nv12, space, {{1280, 720, Layout::kOwnPlanes}});
    }
}

// The picture's time: the frame's start time on the host clock where it has one, placed by the
// quickest arrival seen so far, else its arrival.
TEST(CameraFrames, FrameClockMapsStartTimesByTheQuickestArrival) {
    struct Step {
        int64_t start;     // microseconds; -1: none
        uint64_t arrival;  // 100 ns units
        uint64_t taken;
    };
    const uint64_t t0 = 5'000'000'000;
    const std::vector<std::vector<Step>> runs = {
        // Arrivals 8, 3, 20 and 3 ms late: from the second frame on, 3 ms is the lateness
        // taken off; the first is placed by its own.
        {{0, t0 + 80'000, t0 + 80'000},
         {66'000, t0 + 660'000 + 30'000, t0 + 660'000 + 30'000},
         {132'000, t0 + 1'320'000 + 200'000, t0 + 1'320'000 + 30'000},
         {198'000, t0 + 1'980'000 + 30'000, t0 + 1'980'000 + 30'000}},
        // No start times: each picture at its arrival.
        {{-1, t0, t0}, {-1, t0 + 123, t0 + 123}, {-1, t0 + 700'000, t0 + 700'000}},
    };
    for (size_t i = 0; i < runs.size(); ++i) {
        FrameClock clock;
        for (size_t k = 0; k < runs[i].size(); ++k) {
            const Step& s = runs[i][k];
            EXPECT_EQ(clock.takenAt(s.start, s.arrival), s.taken) << "run " << i << " frame " << k;
        }
    }
}

// Through the sink: the stored picture carries the mapped time and the observer hears it.
TEST(CameraFrames, StoredPicturesCarryTheirTimes) {
    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watch(preview);  // the preview is drawn only while watched
    QVideoSink sink;
    std::vector<uint64_t> heard;
    CameraFrameReceiver receiver(preview, feed, [&](uint64_t time) { heard.push_back(time); });
    receiver.attach(&sink);
    const FrameMaker maker(kFormats[7], 64, 48, Format::ColorSpace_BT601);

    const uint64_t before = hostTime100ns();
    QVideoFrame first = maker.make(Layout::kCamera);
    first.setStartTime(0);
    ASSERT_TRUE(deliver(sink, preview, first));
    const uint64_t after = hostTime100ns();
    const PictureStamp a = preview.stamp();
    EXPECT_GE(a.time, before);
    EXPECT_LE(a.time, after);

    // Taken 1 us after the first by the camera's clock, and come later than that.
    QVideoFrame second = maker.make(Layout::kCamera);
    second.setStartTime(1);
    ASSERT_TRUE(deliver(sink, preview, second));
    const PictureStamp b = preview.stamp();
    EXPECT_EQ(b.time, a.time + 10);
    EXPECT_EQ(heard, (std::vector<uint64_t>{a.time, b.time}));
}

// The layout a frame keeps on its way to the feed: its own wherever FFmpeg has a twin of it;
// JPEG goes decoded, as 32-bit RGB.
std::vector<AVPixelFormat> wholeLayouts(Format::PixelFormat format) {
    switch (format) {
        case Format::Format_YUV420P:
            return {AV_PIX_FMT_YUV420P};
        case Format::Format_YUV422P:
            return {AV_PIX_FMT_YUV422P};
        case Format::Format_YUYV:
            return {AV_PIX_FMT_YUYV422};
        case Format::Format_UYVY:
            return {AV_PIX_FMT_UYVY422};
        case Format::Format_NV12:
            return {AV_PIX_FMT_NV12};
        case Format::Format_NV21:
            return {AV_PIX_FMT_NV21};
        case Format::Format_ARGB8888:
            return {AV_PIX_FMT_ARGB};
        case Format::Format_XRGB8888:
            return {AV_PIX_FMT_0RGB};
        case Format::Format_BGRA8888:
            return {AV_PIX_FMT_BGRA};
        case Format::Format_BGRX8888:
            return {AV_PIX_FMT_BGR0};
        case Format::Format_ABGR8888:
            return {AV_PIX_FMT_ABGR};
        case Format::Format_XBGR8888:
            return {AV_PIX_FMT_0BGR};
        case Format::Format_RGBA8888:
            return {AV_PIX_FMT_RGBA};
        case Format::Format_RGBX8888:
            return {AV_PIX_FMT_RGB0};
        case Format::Format_Y8:
            return {AV_PIX_FMT_GRAY8};
        case Format::Format_Y16:
            return {AV_PIX_FMT_GRAY16LE};
        default:
            return {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR0};
    }
}

// A picture from the feed as RGB, converted by libswscale as its colour marks say.
std::vector<uint8_t> feedPictureRgb(const AVFrame& f) {
    std::vector<uint8_t> bgra(size_t(f.width) * f.height * 4);
    SwsContext* context = sws_getContext(
        f.width, f.height, AVPixelFormat(f.format), f.width, f.height, AV_PIX_FMT_BGRA,
        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr,
        nullptr);
    if (!context) return {};
    const int matrix = f.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    sws_setColorspaceDetails(context, sws_getCoefficients(matrix),
                             f.color_range == AVCOL_RANGE_JPEG, sws_getCoefficients(SWS_CS_DEFAULT),
                             1, 0, 1 << 16, 1 << 16);
    uint8_t* target[4] = {bgra.data()};
    const int stride[4] = {f.width * 4};
    const int rows = sws_scale(context, f.data, f.linesize, 0, f.height, target, stride);
    sws_freeContext(context);
    if (rows != f.height) return {};
    return bgra;
}

// While a tap is open every frame goes to the feed whole, in its own layout where FFmpeg has
// one, else converted: the picture holds the chart at the frame's own size, and carries the
// time the preview's picture of it does.
TEST(CameraFrames, FramesGoWholeToTheFeed) {
    CameraFeed feed;
    auto tap = feed.openTap({}, size_t(1) << 28);
    for (const FormatCase& f : kFormats) {
        PreviewImage preview;
        const PreviewWatch watch(preview);  // the preview is drawn only while watched
        QVideoSink sink;
        CameraFrameReceiver receiver(preview, feed);
        receiver.attach(&sink);
        const bool pairs = f.format == Format::Format_YUYV || f.format == Format::Format_UYVY;
        const std::vector<Size> sizes =
            f.family == Family::kJpeg
                ? std::vector<Size>{{320, 240, Layout::kCamera}, {1280, 720, Layout::kCamera}}
                : std::vector<Size>{{pairs ? 334 : 333, 251, Layout::kOwnPlanes},
                                    {640, 480, Layout::kCamera},
                                    {1280, 720, Layout::kOwnPlanes}};
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size.w) + "x" +
                         std::to_string(size.h));
            const QVideoFrame frame =
                FrameMaker(f, size.w, size.h, Format::ColorSpace_BT601).make(size.layout);
            ASSERT_TRUE(deliver(sink, preview, frame));
            CameraPicture p;
            ASSERT_TRUE(tap->takeBefore(&p, std::chrono::steady_clock::now()));
            EXPECT_EQ(tap->queued(), 0u);
            EXPECT_EQ(p.time, preview.stamp().time);
            const AVFrame& picture = *p.frame;
            ASSERT_EQ(picture.width, size.w);
            ASSERT_EQ(picture.height, size.h);
            const std::vector<AVPixelFormat> layouts = wholeLayouts(f.format);
            EXPECT_NE(std::find(layouts.begin(), layouts.end(), picture.format), layouts.end())
                << av_get_pix_fmt_name(AVPixelFormat(picture.format));
            const std::vector<uint8_t> rgb = feedPictureRgb(picture);
            ASSERT_FALSE(rgb.empty());
            const Fit fit = fitOf(size.w, size.h);
            const auto at = [&](int px, int py) {
                const int x = std::clamp(int(fit.x0 + (px + 0.5) / fit.scale), 0, size.w - 1);
                const int y = std::clamp(int(fit.y0 + (py + 0.5) / fit.scale), 0, size.h - 1);
                const uint8_t* b = &rgb[(size_t(y) * size.w + x) * 4];
                return Rgb{b[2], b[1], b[0]};
            };
            const Comparison c = compare(at, QRect(0, 0, PW, PH), fit.scale, reach(f.family),
                                         f.family == Family::kGrey);
            EXPECT_GT(c.points, 1000);
            EXPECT_LE(c.worst, tolerance(f.family)) << c.worstAt;
            EXPECT_EQ(c.patches.size(), 12u);
            EXPECT_TRUE(c.mark);
        }
    }
}

// The preview takes the newest frame when it gets round to it; the feed takes every one, on the
// thread the sink shows them on, each at its own host time.
TEST(CameraFrames, TheFeedGetsFramesThePreviewPassesOver) {
    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watch(preview);  // the preview is drawn only while watched
    QVideoSink sink;
    CameraFrameReceiver receiver(preview, feed);
    receiver.attach(&sink);
    auto tap = feed.openTap({}, size_t(1) << 24);
    const FrameMaker maker(kFormats[4], 64, 48, Format::ColorSpace_BT601);
    constexpr int kFrames = 10;
    const uint64_t generation = preview.generation();
    for (int k = 0; k < kFrames; ++k) {
        QVideoFrame frame = maker.make(Layout::kCamera);
        frame.setStartTime(k);  // 1 us apart by the camera's clock, however late they come
        sink.setVideoFrame(frame);
    }
    // This thread has served no events yet: the preview has seen nothing.
    EXPECT_EQ(preview.generation(), generation);
    ASSERT_EQ(tap->queued(), size_t(kFrames));
    std::vector<uint64_t> times;
    CameraPicture p;
    while (tap->takeBefore(&p, std::chrono::steady_clock::now())) {
        EXPECT_EQ(p.frame->format, AV_PIX_FMT_NV12);
        times.push_back(p.time);
    }
    ASSERT_EQ(times.size(), size_t(kFrames));
    for (int k = 1; k < kFrames; ++k) EXPECT_EQ(times[size_t(k)], times[0] + 10 * uint64_t(k));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (preview.generation() == generation && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(preview.generation(), generation + 1) << "the waiting frames are one";
    EXPECT_EQ(preview.stamp().time, times.back());
}

}  // namespace
