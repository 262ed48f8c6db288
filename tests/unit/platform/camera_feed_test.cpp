// The camera's whole pictures for a recording: the feed's taps (order, waiting, end, their
// limit, references shared rather than copied, every tap served) and the sources that offer to
// it: the test pattern drawn as YUV at the wished size and rate, and a movie played as a camera,
// its decoded pictures thinned to the wished rate.

#include "platform/camera_feed.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/test_pattern.h"
#include "tests/support/qt_app.h"
#include "tests/support/scratch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

constexpr uint64_t kSecond = kHostTicksPerSecond;

// A reference-counted YUV 4:2:0 picture whose luma is `shade` throughout.
FramePtr picture(int w, int h, uint8_t shade = 16) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    for (int y = 0; y < h; ++y) std::fill_n(f->data[0] + y * f->linesize[0], w, shade);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < (h + 1) / 2; ++y)
            std::fill_n(f->data[p] + y * f->linesize[p], (w + 1) / 2, uint8_t(128));
    return f;
}

size_t bytesOf(int w, int h) {
    return size_t(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1));
}

TEST(CameraFeed, TapsGivePicturesInOrder) {
    CameraFeed feed;
    auto tap = feed.openTap({64, 48, 30}, 1 << 20);
    for (uint64_t t = 1; t <= 3; ++t) feed.offer(*picture(64, 48, uint8_t(t * 10)), t * 100);
    EXPECT_EQ(tap->queued(), 3u);
    EXPECT_EQ(tap->offered(), 3u);
    for (uint64_t t = 1; t <= 3; ++t) {
        CameraPicture p;
        ASSERT_TRUE(tap->take(&p));
        EXPECT_EQ(p.time, t * 100);
        EXPECT_EQ(p.frame->data[0][0], t * 10);
    }
    EXPECT_EQ(tap->queued(), 0u);
}

// takeBefore: false at its deadline with nothing come, at once when a picture comes meanwhile.
TEST(CameraFeed, TakeBeforeWaitsUntilItsDeadline) {
    CameraFeed feed;
    auto tap = feed.openTap({}, 1 << 20);
    CameraPicture p;
    const auto start = Clock::now();
    EXPECT_FALSE(tap->takeBefore(&p, start + 80ms));
    EXPECT_GE(Clock::now() - start, 80ms);

    std::thread source([&] {
        // Offered once the reader is waiting or about to, whichever: it must be taken.
        feed.offer(*picture(16, 16), 7);
    });
    EXPECT_TRUE(tap->takeBefore(&p, Clock::now() + 30s));
    EXPECT_EQ(p.time, 7u);
    source.join();
}

// end(): wakes a waiting take() with false; what was queued before, or comes after, can still be
// taken, and take() never waits again.
TEST(CameraFeed, EndStopsTheWaitingNotThePictures) {
    CameraFeed feed;
    auto tap = feed.openTap({}, 1 << 20);
    bool taken = true;
    std::thread reader([&] {
        CameraPicture p;
        taken = tap->take(&p);
    });
    // The reader may or may not be waiting yet: either way it must come back, with nothing.
    tap->end();
    reader.join();
    EXPECT_FALSE(taken);

    feed.offer(*picture(16, 16), 1);
    feed.offer(*picture(16, 16), 2);
    CameraPicture p;
    ASSERT_TRUE(tap->take(&p));
    EXPECT_EQ(p.time, 1u);
    ASSERT_TRUE(tap->take(&p));
    EXPECT_EQ(p.time, 2u);
    EXPECT_FALSE(tap->take(&p));
    EXPECT_FALSE(tap->take(&p));
}

// Past maxBytes a picture is counted as dropped; taking makes room again. One picture is always
// let in, however small the limit.
TEST(CameraFeed, PicturesPastTheLimitAreDropped) {
    struct Case {
        size_t maxBytes;
        int offered;
        uint64_t queued;
    };
    const size_t one = bytesOf(64, 48);
    for (const Case c : {Case{3 * one + one / 2, 5, 3}, Case{3 * one, 5, 3}, Case{10, 3, 1},
                         Case{100 * one, 5, 5}}) {
        SCOPED_TRACE(c.maxBytes);
        CameraFeed feed;
        auto tap = feed.openTap({}, c.maxBytes);
        for (int i = 0; i < c.offered; ++i) feed.offer(*picture(64, 48), uint64_t(i));
        EXPECT_EQ(tap->offered(), c.queued);
        EXPECT_EQ(tap->queued(), c.queued);
        EXPECT_EQ(tap->dropped(), uint64_t(c.offered) - c.queued);
        CameraPicture p;
        ASSERT_TRUE(tap->take(&p));
        EXPECT_EQ(p.time, 0u);
        feed.offer(*picture(64, 48), 99);
        EXPECT_EQ(tap->queued(), c.queued);
        EXPECT_EQ(tap->offered(), c.queued + 1);
    }
}

// A reference-counted picture is queued as a reference to the same buffer on every tap; one
// whose pixels belong to the caller is copied, once, so the caller may reuse them at once.
TEST(CameraFeed, ReferencesNotCopiesAndEveryTapGetsEveryPicture) {
    CameraFeed feed;
    auto first = feed.openTap({}, 1 << 24);
    auto second = feed.openTap({}, 1 << 24);
    std::vector<FramePtr> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(picture(32, 24, uint8_t(20 + i)));
        feed.offer(*sent.back(), uint64_t(i));
    }
    for (CameraFrameTap* tap : {first.get(), second.get()}) {
        for (int i = 0; i < 4; ++i) {
            CameraPicture p;
            ASSERT_TRUE(tap->takeBefore(&p, Clock::now()));
            EXPECT_EQ(p.time, uint64_t(i));
            EXPECT_EQ(p.frame->buf[0]->buffer, sent[size_t(i)]->buf[0]->buffer);
            EXPECT_EQ(p.frame->data[0], sent[size_t(i)]->data[0]);
        }
        EXPECT_EQ(tap->queued(), 0u);
    }
    for (const FramePtr& f : sent) EXPECT_EQ(av_buffer_get_ref_count(f->buf[0]), 1);

    // The caller's own bytes, 3 x 2 pixels of YUV 4:2:0 in one array, without a buffer.
    std::vector<uint8_t> own = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    AVFrame borrowed{};
    borrowed.format = AV_PIX_FMT_YUV420P;
    borrowed.width = 3;
    borrowed.height = 2;
    borrowed.data[0] = own.data();
    borrowed.linesize[0] = 3;
    borrowed.data[1] = own.data() + 6;
    borrowed.linesize[1] = 2;
    borrowed.data[2] = own.data() + 8;
    borrowed.linesize[2] = 2;
    feed.offer(borrowed, 42);
    std::fill(own.begin(), own.end(), 0);
    CameraPicture a, b;
    ASSERT_TRUE(first->takeBefore(&a, Clock::now()));
    ASSERT_TRUE(second->takeBefore(&b, Clock::now()));
    ASSERT_NE(a.frame->buf[0], nullptr);
    EXPECT_EQ(a.frame->buf[0]->buffer, b.frame->buf[0]->buffer) << "copied once for both";
    EXPECT_EQ(a.time, 42u);
    EXPECT_EQ(a.frame->width, 3);
    EXPECT_EQ(a.frame->height, 2);
    const uint8_t wantY[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(a.frame->data[0][y * a.frame->linesize[0] + x], wantY[y][x]);
    EXPECT_EQ(a.frame->data[1][0], 7);
    EXPECT_EQ(a.frame->data[1][1], 8);
    EXPECT_EQ(a.frame->data[2][0], 9);
    EXPECT_EQ(a.frame->data[2][1], 10);
}

// Sources ask wanted() and wish() per picture: they follow the taps as they open and close, the
// newest tap's wish counting. A closed tap gets nothing more.
TEST(CameraFeed, WantedAndWishFollowTheTaps) {
    CameraFeed feed;
    EXPECT_FALSE(feed.wanted());
    auto a = feed.openTap({640, 480, 15}, 1 << 20);
    EXPECT_TRUE(feed.wanted());
    EXPECT_EQ(feed.wish().width, 640);
    EXPECT_EQ(feed.wish().framesPerSecond, 15);
    auto b = feed.openTap({1280, 720, 30}, 1 << 20);
    EXPECT_EQ(feed.wish().width, 1280);
    EXPECT_EQ(feed.wish().height, 720);
    EXPECT_EQ(b->wish().framesPerSecond, 30);
    b.reset();
    EXPECT_TRUE(feed.wanted());
    EXPECT_EQ(feed.wish().width, 640);
    feed.offer(*picture(16, 16), 5);
    EXPECT_EQ(a->queued(), 1u);
    a.reset();
    EXPECT_FALSE(feed.wanted());
    feed.offer(*picture(16, 16), 6);  // nobody to queue it
}

// A following tap (a photo's) changes nothing the sources are asked for while another is open:
// it takes the newest tap's wish, and its own only when it is alone. Each tap still gets every
// picture.
TEST(CameraFeed, AFollowingTapWishesWhatTheOthersDo) {
    CameraFeed feed;
    const CameraFeed::Wish alone{1920, 1080, 30};
    {
        auto photo = feed.openFollowingTap(alone, 1);
        EXPECT_EQ(feed.wish().width, 1920);
        EXPECT_EQ(feed.wish().height, 1080);
        EXPECT_EQ(photo->wish().framesPerSecond, 30);
    }
    auto recording = feed.openTap({640, 480, 15}, 1 << 20);
    auto photo = feed.openFollowingTap(alone, 1);
    EXPECT_EQ(photo->wish().width, 640);
    EXPECT_EQ(photo->wish().height, 480);
    EXPECT_EQ(feed.wish().width, 640);
    EXPECT_EQ(feed.wish().framesPerSecond, 15);
    feed.offer(*picture(16, 16), 5);
    feed.offer(*picture(16, 16), 6);
    EXPECT_EQ(recording->queued(), 2u);
    EXPECT_EQ(photo->queued(), 1u) << "a photo's tap holds one picture";
    EXPECT_EQ(photo->dropped(), 1u);
    EXPECT_EQ(recording->dropped(), 0u);
}

// Y'CbCr (BT.601, studio range) back to RGB.
QRgb rgbOf(int y, int u, int v) {
    const double Y = 1.164 * (y - 16), U = u - 128, V = v - 128;
    const auto c = [](double x) { return std::clamp(int(std::lround(x)), 0, 255); };
    return qRgb(c(Y + 1.596 * V), c(Y - 0.392 * U - 0.813 * V), c(Y + 2.017 * U));
}

QRgb pixelOf(const AVFrame& f, int x, int y) {
    return rgbOf(f.data[0][y * f.linesize[0] + x], f.data[1][y / 2 * f.linesize[1] + x / 2],
                 f.data[2][y / 2 * f.linesize[2] + x / 2]);
}

int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

bool uniformAround(const QImage& image, int x, int y, int reach) {
    const QRgb c = image.pixel(x, y);
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            const int px = std::clamp(x + dx, 0, image.width() - 1);
            const int py = std::clamp(y + dy, 0, image.height() - 1);
            if (image.pixel(px, py) != c) return false;
        }
    return true;
}

// The YUV pattern is the preview's pattern: at the pattern's own size the same picture wherever
// a colour is even, and at other sizes its bars and sweep stretched to the size, its clock in
// the band below; white (Y 235) exactly in the sync mark.
TEST(CameraFeed, YuvPatternIsThePreviewsPattern) {
    const uint64_t times[] = {42 * kSecond + 3'000'000, 7 * kSecond + 1'499'999,
                              7 * kSecond + 1'500'000, 3599 * kSecond + 9'870'000};
    const std::pair<int, int> sizes[] = {
        {kTestPatternWidth, kTestPatternHeight}, {640, 480}, {1280, 720}, {1920, 1080}};
    for (const auto& [w, h] : sizes) {
        PicturePool pool;
        for (uint64_t t : times) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(t));
            const FramePtr f = pool.get(AV_PIX_FMT_YUV420P, w, h);
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(drawTestPatternYuv(t, f.get()));
            const QImage rgb = renderTestPattern(t);
            const bool flash = isSyncMarkTime(t);
            int worst = 0, compared = 0, brightInBand = 0;
            const bool own = w == kTestPatternWidth && h == kTestPatternHeight;
            // At its own size the whole picture; elsewhere the bars and sweep, above the clock's
            // band, each pixel against the preview pattern's pixel at the same place.
            const int rows = own || flash ? h : h * 5 / 8;
            for (int y = 0; y < rows; y += own ? 1 : 3) {
                for (int x = 0; x < w; x += own ? 1 : 3) {
                    const int sx = x * kTestPatternWidth / w, sy = y * kTestPatternHeight / h;
                    if (!uniformAround(rgb, sx, sy, own ? 1 : 2)) continue;
                    worst = std::max(worst, channelDistance(pixelOf(*f, x, y), rgb.pixel(sx, sy)));
                    ++compared;
                }
            }
            for (int y = h * 5 / 8; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    brightInBand += f->data[0][y * f->linesize[0] + x] > 200;
            EXPECT_GT(compared, w * rows / (own ? 2 : 18));
            EXPECT_LE(worst, 3);
            if (flash) {
                EXPECT_EQ(brightInBand, w * (h - h * 5 / 8));
            } else {
                EXPECT_GT(brightInBand, 0) << "no clock";
                EXPECT_LT(brightInBand, w * (h - h * 5 / 8) / 4);
            }
        }
    }
}

struct LumaSpan {
    int lowest = 255, highest = 0;
};

LumaSpan lumaSpan(const AVFrame& f) {
    LumaSpan s;
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* row = f.data[0] + y * f.linesize[0];
        const auto [lo, hi] = std::minmax_element(row, row + f.width);
        s.lowest = std::min(s.lowest, int(*lo));
        s.highest = std::max(s.highest, int(*hi));
    }
    return s;
}

// Which moment of a grid of `rate` a second through the whole seconds a stamp is; -1 when it is
// none.
int64_t gridIndex(uint64_t time, uint64_t rate) {
    const uint64_t inSecond = time % kSecond;
    const uint64_t k = (inSecond * rate + kSecond - 1) / kSecond;
    if (k * kSecond / rate != inSecond) return -1;
    return int64_t(time / kSecond * rate + k);
}

// The running pattern through a tap: every picture at the wished size in YUV 4:2:0, on the
// grid of the wished rate through the whole seconds with none missing, white exactly during the
// sync mark, and at 30 a second stamped as the preview's pictures are.
TEST(CameraFeed, TestPatternDrawsAtTheWishedSizeAndRate) {
    struct Case {
        CameraFeed::Wish wish;
        uint64_t span;  // of stamps to see
    };
    const Case cases[] = {{{1280, 720, 30}, 12 * kSecond / 10},
                          {{640, 480, 15}, 4 * kSecond / 10},
                          {{1920, 1080, 30}, 3 * kSecond / 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wish.width) + "x" + std::to_string(c.wish.height) + "@" +
                     std::to_string(c.wish.framesPerSecond));
        PreviewImage preview;
        CameraFeed feed;
        std::mutex lock;
        std::set<uint64_t> previewTimes;
        auto tap = feed.openTap(c.wish, size_t(1) << 30);
        auto camera = makeCameraSource("test", preview, feed);
        ASSERT_NE(camera, nullptr);
        camera->setFrameObserver([&](uint64_t time) {
            std::lock_guard<std::mutex> guard(lock);
            previewTimes.insert(time);
        });
        ASSERT_TRUE(camera->start());
        struct Seen {
            uint64_t time;
            LumaSpan luma;
            bool greyChroma;
        };
        std::vector<Seen> seen;
        const auto deadline = Clock::now() + 30s;
        while (seen.empty() || seen.back().time - seen.front().time < c.span) {
            CameraPicture p;
            ASSERT_TRUE(tap->takeBefore(&p, deadline)) << seen.size() << " pictures";
            const AVFrame& f = *p.frame;
            ASSERT_EQ(f.format, AV_PIX_FMT_YUV420P) << av_get_pix_fmt_name(AVPixelFormat(f.format));
            ASSERT_EQ(f.width, c.wish.width);
            ASSERT_EQ(f.height, c.wish.height);
            bool grey = true;
            for (int p = 1; p < 3; ++p)
                for (int y = 0; y < f.height / 2; y += 7)
                    for (int x = 0; x < f.width / 2; x += 5)
                        grey = grey && f.data[p][y * f.linesize[p] + x] == 128;
            seen.push_back({p.time, lumaSpan(f), grey});
        }
        camera->stop();
        EXPECT_EQ(tap->dropped(), 0u);

        const uint64_t rate = uint64_t(c.wish.framesPerSecond);
        int white = 0;
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < seen.size(); ++i) {
            const Seen& s = seen[i];
            SCOPED_TRACE("picture " + std::to_string(i) + " at " + std::to_string(s.time));
            const int64_t index = gridIndex(s.time, rate);
            ASSERT_GE(index, 0) << "off the grid";
            if (i > 0) {
                EXPECT_EQ(index, gridIndex(seen[i - 1].time, rate) + 1) << "a picture missing";
            }
            const bool flash = s.time % kSecond < 1'500'000;
            if (flash) {
                EXPECT_GE(s.luma.lowest, 235);
                EXPECT_TRUE(s.greyChroma);
                ++white;
            } else {
                EXPECT_LT(s.luma.lowest, 40) << "white outside the sync mark";
                EXPECT_FALSE(s.greyChroma);
            }
            if (rate == 30) {
                EXPECT_TRUE(previewTimes.count(s.time)) << "not a preview picture's moment";
            }
        }
        // 1.2 s hold a whole second, and its flash is five pictures of the grid.
        if (c.span >= kSecond) {
            EXPECT_GE(white, 5);
        }
    }
}

// Quoted for the shell; the test's own paths hold no single quote.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// A movie played as a camera: each decoded picture goes to the tap at its own size and format,
// stamped as the preview's is, thinned evenly to the wished rate (at most 30 a second) where
// the movie is faster, all of them where it is not.
TEST(CameraFeed, StreamCameraGivesItsOwnPicturesAtTheWishedRate) {
    struct Case {
        int movieRate;
        int wishRate;
        uint64_t step;  // between pictures given
    };
    const Case cases[] = {{60, 30, kSecond / 30},
                          {60, 60, kSecond / 30},
                          {60, 15, kSecond / 15},
                          {25, 30, kSecond / 25}};
    testsupport::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.movieRate) + " a second, " + std::to_string(c.wishRate) +
                     " wished");
        const std::string movie = dir / ("clip" + std::to_string(c.movieRate) + ".mp4");
        if (!std::filesystem::exists(movie)) {
            const std::string make =
                "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=" +
                std::to_string(c.movieRate) +
                " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + quoted(movie);
            ASSERT_EQ(std::system(make.c_str()), 0) << make;
        }
        PreviewImage preview;
        CameraFeed feed;
        std::mutex lock;
        std::set<uint64_t> previewTimes;
        auto tap = feed.openTap({1280, 720, c.wishRate}, size_t(1) << 28);
        auto camera = makeCameraSource(movie, preview, feed);
        ASSERT_NE(camera, nullptr);
        camera->setFrameObserver([&](uint64_t time) {
            std::lock_guard<std::mutex> guard(lock);
            previewTimes.insert(time);
        });
        ASSERT_TRUE(camera->start());
        std::vector<CameraPicture> seen;
        const auto deadline = Clock::now() + 30s;
        while (seen.size() < 16) {
            CameraPicture p;
            ASSERT_TRUE(tap->takeBefore(&p, deadline)) << seen.size() << " pictures";
            seen.push_back(std::move(p));
        }
        camera->stop();
        EXPECT_EQ(tap->dropped(), 0u);

        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const AVFrame& f = *seen[i].frame;
            EXPECT_EQ(f.width, 640);
            EXPECT_EQ(f.height, 360);
            EXPECT_EQ(f.format, AV_PIX_FMT_YUV420P);
            EXPECT_TRUE(previewTimes.count(seen[i].time)) << "stamped unlike the preview";
            if (i > 0) {
                const uint64_t step = seen[i].time - seen[i - 1].time;
                EXPECT_NEAR(double(step), double(c.step), 2) << "uneven";
            }
        }
    }
}

}  // namespace
