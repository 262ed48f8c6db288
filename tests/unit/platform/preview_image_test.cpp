// The preview keeps its newest pictures whole: each can be copied out by its generation until
// newer ones take its place, while the painting and the grabs see the newest.

#include "platform/preview_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int W = PreviewImage::kWidth;
constexpr int H = PreviewImage::kHeight;
constexpr size_t kHistory = PreviewImage::kHistory;

// Picture k: every byte differs from its neighbours and from the same byte of picture k + 1.
std::vector<uint8_t> picture(uint64_t k) {
    std::vector<uint8_t> bgrx(size_t(W) * H * 4);
    for (size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = uint8_t(k * 7 + i * 3 + i / 1279);
    return bgrx;
}

// The rectangle (x, y, w, h) of picture k, as copyRect gives it.
std::vector<uint8_t> rectOf(uint64_t k, int x, int y, int w, int h) {
    const std::vector<uint8_t> whole = picture(k);
    std::vector<uint8_t> out;
    for (int row = y; row < y + h; ++row) {
        const auto from = whole.begin() + (ptrdiff_t(row) * W + x) * 4;
        out.insert(out.end(), from, from + ptrdiff_t(w) * 4);
    }
    return out;
}

TEST(PreviewImage, NothingIsHeldBeforeTheFirstPicture) {
    PreviewImage preview;
    std::vector<PictureStamp> held(3);
    preview.history(&held);
    EXPECT_TRUE(held.empty());
    std::vector<uint8_t> out(4 * 4, 0xAA);
    PictureStamp stamp{9, 9};
    ASSERT_TRUE(preview.copyRect(0, 0, 2, 2, out.data(), &stamp));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0)) << "the image before any picture is black";
    EXPECT_EQ(stamp.generation, 0u);
    EXPECT_FALSE(preview.copyRectOf(0, 0, 0, 2, 2, out.data()));
    EXPECT_FALSE(preview.copyRectOf(1, 0, 0, 2, 2, out.data()));
}

// After n pictures the newest min(n, kHistory) are held, oldest first, each with its own
// pixels and time; older and not yet stored generations are not, and the newest picture is
// what copyRect, snapshot, stamp and generation give.
TEST(PreviewImage, HoldsTheNewestPicturesByGeneration) {
    const uint64_t counts[] = {1, kHistory - 1, kHistory, kHistory + 1, 3 * kHistory + 2};
    constexpr int x = 13, y = 457, w = 7, h = 3;  // touches the last row
    for (uint64_t n : counts) {
        SCOPED_TRACE(n);
        PreviewImage preview;
        for (uint64_t k = 1; k <= n; ++k) preview.store(picture(k).data(), k * 100);

        const uint64_t oldest = n >= kHistory ? n - kHistory + 1 : 1;
        std::vector<PictureStamp> held;
        preview.history(&held);
        ASSERT_EQ(held.size(), n - oldest + 1);
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].generation, oldest + i);
            EXPECT_EQ(held[i].time, (oldest + i) * 100);
        }

        std::vector<uint8_t> out(size_t(w) * h * 4);
        for (uint64_t g = 0; g <= n + 1; ++g) {
            PictureStamp stamp;
            const bool isHeld = g >= oldest && g <= n;
            ASSERT_EQ(preview.copyRectOf(g, x, y, w, h, out.data(), &stamp), isHeld) << g;
            if (!isHeld) continue;
            EXPECT_EQ(out, rectOf(g, x, y, w, h)) << g;
            EXPECT_EQ(stamp.generation, g);
            EXPECT_EQ(stamp.time, g * 100);
            EXPECT_FALSE(preview.copyRectOf(g, x, y + 1, w, h, out.data())) << "outside";
        }

        PictureStamp stamp;
        ASSERT_TRUE(preview.copyRect(x, y, w, h, out.data(), &stamp));
        EXPECT_EQ(out, rectOf(n, x, y, w, h));
        EXPECT_EQ(stamp.generation, n);
        EXPECT_EQ(stamp.time, n * 100);
        EXPECT_EQ(preview.stamp().generation, n);
        EXPECT_EQ(preview.generation(), n);
        std::vector<uint8_t> whole;
        uint64_t generation = 0;
        preview.snapshot(&whole, &generation);
        EXPECT_TRUE(whole == picture(n));
        EXPECT_EQ(generation, n);
    }
}

}  // namespace
