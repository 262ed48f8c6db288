// The preview shows its newest picture; a tap sees every picture stored while it is open, in
// order, so that a reader that falls behind catches up instead of finding them replaced.

#include "platform/preview_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int W = PreviewImage::kWidth;
constexpr int H = PreviewImage::kHeight;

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

bool takeNow(PictureTap& tap, PictureTap::Picture* out) {
    return tap.takeBefore(out, std::chrono::steady_clock::now());
}

TEST(PreviewImage, BlackAndEmptyBeforeTheFirstPicture) {
    PreviewImage preview;
    std::vector<uint8_t> out(4 * 4, 0xAA);
    PictureStamp stamp{9, 9};
    ASSERT_TRUE(preview.copyRect(0, 0, 2, 2, out.data(), &stamp));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0)) << "the image before any picture is black";
    EXPECT_EQ(stamp.generation, 0u);
    auto tap = preview.openTap(0, 0, 2, 2, 1 << 20);
    ASSERT_TRUE(tap);
    PictureTap::Picture taken;
    EXPECT_FALSE(takeNow(*tap, &taken)) << "no picture to begin with";
}

// The newest picture is what copyRect, snapshot, stamp and generation give; a rectangle that
// does not lie inside the image is refused, as a tap on it is.
TEST(PreviewImage, ShowsTheNewestPicture) {
    constexpr int x = 13, y = 457, w = 7, h = 3;  // touches the last row
    PreviewImage preview;
    for (uint64_t k = 1; k <= 3; ++k) preview.store(picture(k).data(), k * 100);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    PictureStamp stamp;
    ASSERT_TRUE(preview.copyRect(x, y, w, h, out.data(), &stamp));
    EXPECT_EQ(out, rectOf(3, x, y, w, h));
    EXPECT_EQ(stamp.generation, 3u);
    EXPECT_EQ(stamp.time, 300u);
    EXPECT_EQ(preview.stamp().generation, 3u);
    EXPECT_EQ(preview.generation(), 3u);
    std::vector<uint8_t> whole;
    uint64_t generation = 0;
    preview.snapshot(&whole, &generation);
    EXPECT_TRUE(whole == picture(3));
    EXPECT_EQ(generation, 3u);
    EXPECT_FALSE(preview.copyRect(x, y + 1, w, h, out.data())) << "outside";
    EXPECT_FALSE(preview.openTap(x, y + 1, w, h, 1 << 20)) << "outside";
}

// A tap opened after picture 2 starts with it and then holds every later one, each its own
// rectangle and stamp, however many came before the reader looked; two taps on other
// rectangles each get their own; a closed tap takes nothing more.
TEST(PreviewImage, TapHoldsEveryPictureInOrder) {
    constexpr uint64_t kPictures = 40;
    PreviewImage preview;
    preview.store(picture(1).data(), 100);
    preview.store(picture(2).data(), 200);
    auto first = preview.openTap(5, 6, 30, 20, 64 << 20);
    auto second = preview.openTap(0, 300, W, 160, 64 << 20);
    ASSERT_TRUE(first && second);
    for (uint64_t k = 3; k <= kPictures; ++k) preview.store(picture(k).data(), k * 100);
    EXPECT_EQ(first->queued(), size_t(kPictures - 1));

    struct Case {
        PictureTap* tap;
        int x, y, w, h;
    };
    for (const Case& c : {Case{first.get(), 5, 6, 30, 20}, Case{second.get(), 0, 300, W, 160}}) {
        PictureTap::Picture taken;
        for (uint64_t k = 2; k <= kPictures; ++k) {
            ASSERT_TRUE(takeNow(*c.tap, &taken)) << k;
            EXPECT_EQ(taken.stamp.generation, k);
            EXPECT_EQ(taken.stamp.time, k * 100);
            EXPECT_EQ(taken.pixels, rectOf(k, c.x, c.y, c.w, c.h)) << k;
        }
        EXPECT_FALSE(takeNow(*c.tap, &taken)) << "nothing beyond the pictures stored";
        EXPECT_EQ(c.tap->dropped(), 0u);
    }
    first.reset();
    preview.store(picture(41).data(), 4100);
    PictureTap::Picture taken;
    ASSERT_TRUE(takeNow(*second, &taken));
    EXPECT_EQ(taken.stamp.generation, 41u);
}

// Past its bound a tap keeps what it holds and counts the newcomers as dropped; once the reader
// has taken some, it queues again.
TEST(PreviewImage, TapPastItsBoundCountsWhatItDrops) {
    constexpr int w = 10, h = 10;
    PreviewImage preview;
    auto tap = preview.openTap(0, 0, w, h, 3 * w * h * 4);
    ASSERT_TRUE(tap);
    for (uint64_t k = 1; k <= 5; ++k) preview.store(picture(k).data(), k);
    EXPECT_EQ(tap->queued(), 3u);
    EXPECT_EQ(tap->dropped(), 2u);
    PictureTap::Picture taken;
    ASSERT_TRUE(takeNow(*tap, &taken));
    EXPECT_EQ(taken.stamp.generation, 1u);
    preview.store(picture(6).data(), 6);
    for (uint64_t k : {2u, 3u, 6u}) {
        ASSERT_TRUE(takeNow(*tap, &taken));
        EXPECT_EQ(taken.stamp.generation, k);
        EXPECT_EQ(taken.pixels, rectOf(k, 0, 0, w, h));
    }
    EXPECT_EQ(tap->dropped(), 2u);
}

// A reader waiting on an empty tap wakes for a picture stored by another thread, and for end():
// after end() the pictures still queued are taken and then take() no longer waits.
TEST(PreviewImage, TapWakesItsReaderForAPictureAndForTheEnd) {
    PreviewImage preview;
    auto tap = preview.openTap(0, 0, 4, 4, 1 << 20);
    ASSERT_TRUE(tap);
    PictureTap::Picture taken;
    std::thread storer([&] { preview.store(picture(1).data(), 1); });
    ASSERT_TRUE(tap->take(&taken));
    EXPECT_EQ(taken.stamp.generation, 1u);
    storer.join();

    preview.store(picture(2).data(), 2);
    std::thread ender([&] { tap->end(); });
    ender.join();
    ASSERT_TRUE(tap->take(&taken)) << "queued before the end";
    EXPECT_EQ(taken.stamp.generation, 2u);
    EXPECT_FALSE(tap->take(&taken)) << "ended and empty: no wait";

    // end() from another thread while the reader waits.
    auto waiting = preview.openTap(0, 0, 4, 4, 1 << 20);
    PictureTap::Picture none;
    (void)takeNow(*waiting, &none);  // the picture it opened with
    std::thread late([&] { waiting->end(); });
    EXPECT_FALSE(waiting->take(&none));
    late.join();
}

}  // namespace
