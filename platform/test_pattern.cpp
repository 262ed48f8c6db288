#include "platform/test_pattern.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/host_clock.h"

namespace {

// Both renderers draw the same parts through a fill of rectangles, clipped by the canvas: the
// preview's QImage at the pattern's own size, and a recording's YUV frame at the size it wants.

// Seven-segment digits, so the clock needs no fonts (and no QGuiApplication).
constexpr std::array<uint8_t, 10> kSegments = {
    // bits: a (top), b (upper right), c (lower right), d (bottom), e (lower left),
    // f (upper left), g (middle)
    0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// The clock's sizes at the pattern's own size, and scaled by how much smaller or larger the
// picture is in its tighter direction, so the text always fits and keeps its shape.
struct ClockSizes {
    explicit ClockSizes(int width, int height)
        : scale_(
              std::min(int64_t(width) * kTestPatternHeight, int64_t(height) * kTestPatternWidth)),
          digitWidth(scaled(30)),
          digitHeight(scaled(56)),
          stroke(scaled(6)),
          gap(scaled(8)),
          markWidth(scaled(12)),
          dot(scaled(8)),
          dotInset(scaled(2)),
          margin(scaled(12)) {}

    int scaled(int size) const {
        return std::max<int>(1, int(size * scale_ / (kTestPatternWidth * kTestPatternHeight)));
    }

    const int64_t scale_;
    const int digitWidth, digitHeight, stroke, gap, markWidth, dot, dotInset, margin;
};

template <class Fill>
void drawDigit(Fill& fill, const ClockSizes& z, int x, int y, int digit, QRgb colour) {
    const uint8_t s = kSegments[size_t(digit)];
    const int w = z.digitWidth, h = z.digitHeight, t = z.stroke, half = h / 2;
    if (s & 0x01) fill(x, y, w, t, colour);
    if (s & 0x02) fill(x + w - t, y, t, half, colour);
    if (s & 0x04) fill(x + w - t, y + half, t, h - half, colour);
    if (s & 0x08) fill(x, y + h - t, w, t, colour);
    if (s & 0x10) fill(x, y + half, t, h - half, colour);
    if (s & 0x20) fill(x, y, t, half, colour);
    if (s & 0x40) fill(x, y + half - t / 2, w, t, colour);
}

int textWidth(const ClockSizes& z, const char* text) {
    int width = 0;
    for (const char* c = text; *c; ++c)
        width += (*c >= '0' && *c <= '9' ? z.digitWidth : z.markWidth) + z.gap;
    return width - z.gap;
}

template <class Fill>
void drawClock(Fill& fill, const ClockSizes& z, int centreX, int y, const char* text, QRgb colour) {
    int x = centreX - textWidth(z, text) / 2;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            drawDigit(fill, z, x, y, *c - '0', colour);
            x += z.digitWidth + z.gap;
            continue;
        }
        if (*c == ':') fill(x + z.dotInset, y + z.digitHeight / 4, z.dot, z.dot, colour);
        fill(x + z.dotInset, y + z.digitHeight - z.dot, z.dot, z.dot, colour);
        x += z.markWidth + z.gap;
    }
}

template <class Fill>
void drawPattern(uint64_t time, int width, int height, Fill& fill) {
    if (isSyncMarkTime(time)) {
        fill(0, 0, width, height, qRgb(255, 255, 255));
        return;
    }
    static constexpr std::array<QRgb, 8> kBars = {
        qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
        qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191),   qRgb(0, 0, 0)};
    const int barsHeight = height * 5 / 8;
    const int barWidth = width / int(kBars.size());
    for (size_t i = 0; i < kBars.size(); ++i) {
        // The last bar takes what a width not divisible by eight leaves over.
        const int w = i + 1 < kBars.size() ? barWidth : width - int(i) * barWidth;
        fill(int(i) * barWidth, 0, w, barsHeight, kBars[i]);
    }
    fill(0, barsHeight, width, height - barsHeight, qRgb(40, 40, 40));

    // One sweep from the left edge to the right every two seconds.
    const int sweepWidth = std::max(1, 24 * width / kTestPatternWidth);
    constexpr uint64_t kSweepPeriod = 2 * kHostTicksPerSecond;
    const int sweepX =
        int((time % kSweepPeriod) * uint64_t(width + sweepWidth) / kSweepPeriod) - sweepWidth;
    fill(sweepX, 0, sweepWidth, height, qRgb(255, 128, 0));

    const uint64_t centis = time / (kHostTicksPerSecond / 100);
    const uint64_t seconds = centis / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u.%02u", unsigned(seconds / 3600 % 100),
                  unsigned(seconds / 60 % 60), unsigned(seconds % 60), unsigned(centis % 100));
    const ClockSizes z(width, height);
    const int clockY = barsHeight + (height - barsHeight - z.digitHeight) / 2;
    fill(0, clockY - z.margin, width, z.digitHeight + 2 * z.margin, qRgb(0, 0, 0));
    drawClock(fill, z, width / 2, clockY, text, qRgb(255, 255, 255));
}

struct Span {
    int from, to;  // [from, to)
};

Span clip(int at, int length, int limit) {
    const int from = std::clamp(at, 0, limit);
    return {from, std::clamp(at + std::max(length, 0), from, limit)};
}

class RgbCanvas {
  public:
    explicit RgbCanvas(QImage& image) : image_(image) {}
    void operator()(int x, int y, int w, int h, QRgb colour) {
        const Span xs = clip(x, w, image_.width()), ys = clip(y, h, image_.height());
        for (int row = ys.from; row < ys.to; ++row) {
            QRgb* line = reinterpret_cast<QRgb*>(image_.scanLine(row));
            std::fill(line + xs.from, line + xs.to, colour);
        }
    }

  private:
    QImage& image_;
};

// Y'CbCr 4:2:0 by BT.601 in the studio range. A chroma sample shared by two colours (a
// rectangle's odd edge) takes the one drawn last.
class YuvCanvas {
  public:
    explicit YuvCanvas(AVFrame& frame) : frame_(frame) {}
    void operator()(int x, int y, int w, int h, QRgb colour) {
        const Span xs = clip(x, w, frame_.width), ys = clip(y, h, frame_.height);
        if (xs.from == xs.to || ys.from == ys.to) return;
        const int r = qRed(colour), g = qGreen(colour), b = qBlue(colour);
        const auto luma = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        const auto cb = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        const auto cr = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        for (int row = ys.from; row < ys.to; ++row)
            std::memset(frame_.data[0] + ptrdiff_t(row) * frame_.linesize[0] + xs.from, luma,
                        size_t(xs.to - xs.from));
        const int cx0 = xs.from / 2, cx1 = (xs.to + 1) / 2;
        for (int row = ys.from / 2; row < (ys.to + 1) / 2; ++row) {
            std::memset(frame_.data[1] + ptrdiff_t(row) * frame_.linesize[1] + cx0, cb,
                        size_t(cx1 - cx0));
            std::memset(frame_.data[2] + ptrdiff_t(row) * frame_.linesize[2] + cx0, cr,
                        size_t(cx1 - cx0));
        }
    }

  private:
    AVFrame& frame_;
};

}  // namespace

QImage renderTestPattern(uint64_t time) {
    QImage image(kTestPatternWidth, kTestPatternHeight, QImage::Format_RGB32);
    RgbCanvas canvas(image);
    drawPattern(time, kTestPatternWidth, kTestPatternHeight, canvas);
    return image;
}

bool drawTestPatternYuv(uint64_t time, AVFrame* frame) {
    if (!frame || frame->format != AV_PIX_FMT_YUV420P || frame->width <= 0 || frame->height <= 0)
        return false;
    frame->colorspace = AVCOL_SPC_SMPTE170M;
    frame->color_primaries = AVCOL_PRI_SMPTE170M;
    frame->color_trc = AVCOL_TRC_SMPTE170M;
    frame->color_range = AVCOL_RANGE_MPEG;
    YuvCanvas canvas(*frame);
    drawPattern(time, frame->width, frame->height, canvas);
    return true;
}
