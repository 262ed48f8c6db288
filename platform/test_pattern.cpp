#include "platform/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/host_clock.h"

namespace {

void fill(QImage& image, int x, int y, int w, int h, QRgb colour) {
    const int x0 = std::max(x, 0), x1 = std::min(x + w, image.width());
    const int y0 = std::max(y, 0), y1 = std::min(y + h, image.height());
    for (int row = y0; row < y1; ++row) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        std::fill(line + x0, line + std::max(x0, x1), colour);
    }
}

// Seven-segment digits, so the clock needs no fonts (and no QGuiApplication).
constexpr int kDigitWidth = 30, kDigitHeight = 56, kStroke = 6, kGap = 8, kMarkWidth = 12;
constexpr std::array<uint8_t, 10> kSegments = {
    // bits: a (top), b (upper right), c (lower right), d (bottom), e (lower left),
    // f (upper left), g (middle)
    0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void drawDigit(QImage& image, int x, int y, int digit, QRgb colour) {
    const uint8_t s = kSegments[size_t(digit)];
    const int w = kDigitWidth, h = kDigitHeight, t = kStroke, half = h / 2;
    if (s & 0x01) fill(image, x, y, w, t, colour);
    if (s & 0x02) fill(image, x + w - t, y, t, half, colour);
    if (s & 0x04) fill(image, x + w - t, y + half, t, h - half, colour);
    if (s & 0x08) fill(image, x, y + h - t, w, t, colour);
    if (s & 0x10) fill(image, x, y + half, t, h - half, colour);
    if (s & 0x20) fill(image, x, y, t, half, colour);
    if (s & 0x40) fill(image, x, y + half - t / 2, w, t, colour);
}

int textWidth(const char* text) {
    int width = 0;
    for (const char* c = text; *c; ++c)
        width += (*c >= '0' && *c <= '9' ? kDigitWidth : kMarkWidth) + kGap;
    return width - kGap;
}

void drawClock(QImage& image, int centreX, int y, const char* text, QRgb colour) {
    int x = centreX - textWidth(text) / 2;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            drawDigit(image, x, y, *c - '0', colour);
            x += kDigitWidth + kGap;
            continue;
        }
        const int dot = kMarkWidth - 4;
        if (*c == ':') fill(image, x + 2, y + kDigitHeight / 4, dot, dot, colour);
        fill(image, x + 2, y + kDigitHeight - dot, dot, dot, colour);
        x += kMarkWidth + kGap;
    }
}

}  // namespace

QImage renderTestPattern(uint64_t time) {
    QImage image(kTestPatternWidth, kTestPatternHeight, QImage::Format_RGB32);
    if (isSyncMarkTime(time)) {
        image.fill(qRgb(255, 255, 255));
        return image;
    }
    static constexpr std::array<QRgb, 8> kBars = {
        qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
        qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191),   qRgb(0, 0, 0)};
    const int barsHeight = kTestPatternHeight * 5 / 8;
    const int barWidth = kTestPatternWidth / int(kBars.size());
    for (size_t i = 0; i < kBars.size(); ++i)
        fill(image, int(i) * barWidth, 0, barWidth, barsHeight, kBars[i]);
    fill(image, 0, barsHeight, kTestPatternWidth, kTestPatternHeight - barsHeight,
         qRgb(40, 40, 40));

    // One sweep from the left edge to the right every two seconds.
    constexpr int kSweepWidth = 24;
    constexpr uint64_t kSweepPeriod = 2 * kHostTicksPerSecond;
    const int sweepX =
        int((time % kSweepPeriod) * uint64_t(kTestPatternWidth + kSweepWidth) / kSweepPeriod) -
        kSweepWidth;
    fill(image, sweepX, 0, kSweepWidth, kTestPatternHeight, qRgb(255, 128, 0));

    const uint64_t centis = time / (kHostTicksPerSecond / 100);
    const uint64_t seconds = centis / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u.%02u", unsigned(seconds / 3600 % 100),
                  unsigned(seconds / 60 % 60), unsigned(seconds % 60), unsigned(centis % 100));
    const int clockY = barsHeight + (kTestPatternHeight - barsHeight - kDigitHeight) / 2;
    fill(image, 0, clockY - 12, kTestPatternWidth, kDigitHeight + 24, qRgb(0, 0, 0));
    drawClock(image, kTestPatternWidth / 2, clockY, text, qRgb(255, 255, 255));
    return image;
}
