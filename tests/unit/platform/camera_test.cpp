// The camera stand-in's test pattern: white exactly during the first 150 ms of every whole
// second, moving otherwise, fed at 30 pictures per second into the preview image.

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"
#include "platform/test_pattern.h"
#include "tests/support/qt_app.h"
#include "tests/support/scratch.h"

namespace {

const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

constexpr uint64_t kSecond = 10'000'000;

bool allWhite(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0xffffff) return false;
    return true;
}

bool allWhite(const std::vector<uint8_t>& bgrx) {
    for (size_t i = 0; i < bgrx.size(); i += 4)
        if (bgrx[i] != 255 || bgrx[i + 1] != 255 || bgrx[i + 2] != 255) return false;
    return true;
}

TEST(TestPattern, WhiteExactlyDuringTheSyncMark) {
    struct Case {
        uint64_t offset;  // into a second
        bool white;
    };
    const Case cases[] = {{0, true},          {1, true},          {1'000'000, true},
                          {1'499'999, true},  {1'500'000, false}, {2'500'000, false},
                          {5'000'000, false}, {9'999'999, false}};
    for (uint64_t second : {0ull, 1ull, 86'399ull, 1'000'000ull}) {
        for (const Case& c : cases) {
            const QImage picture = renderTestPattern(second * kSecond + c.offset);
            ASSERT_EQ(picture.size(), QSize(kTestPatternWidth, kTestPatternHeight));
            EXPECT_EQ(allWhite(picture), c.white) << second << " s + " << c.offset;
        }
    }
}

TEST(TestPattern, BarAndClockMove) {
    const uint64_t t = 42 * kSecond + 3'000'000;
    const QImage a = renderTestPattern(t);
    const QImage sameTime = renderTestPattern(t);
    const QImage clockOnly = renderTestPattern(t + 100'000);  // 10 ms: the clock's last digit
    const QImage later = renderTestPattern(t + 5'000'000);
    EXPECT_EQ(a, sameTime);
    EXPECT_NE(a, clockOnly);
    EXPECT_NE(a, later);
    // The bar is somewhere else half a second later: some column of the colour bars changed.
    int changedColumns = 0;
    for (int x = 0; x < kTestPatternWidth; ++x)
        if (a.pixel(x, 10) != later.pixel(x, 10)) ++changedColumns;
    EXPECT_GE(changedColumns, 24);
}

// The running pattern: about 30 pictures a second, each in the preview when the observer hears
// of it, white exactly at the sync marks, and the preview shows the picture scaled to fill.
TEST(TestPattern, FeedsThePreviewAtThirtyPerSecond) {
    PreviewImage preview;
    CameraFeed feed;
    const PreviewWatch watching(preview);
    auto camera = makeCameraSource("test", preview, feed);
    ASSERT_NE(camera, nullptr);
    struct Seen {
        uint64_t time;
        std::vector<uint8_t> preview;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    seen.reserve(200);
    // Only a copy here, so the observer does not hold the pattern up; the checks come later.
    camera->setFrameObserver([&](uint64_t time) {
        Seen s{time, {}, std::this_thread::get_id()};
        preview.snapshot(&s.preview);
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::move(s));
    });
    const uint64_t start = hostTime100ns();
    ASSERT_TRUE(camera->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    camera->stop();
    const uint64_t stopped = hostTime100ns();
    const uint64_t generation = preview.generation();

    std::lock_guard<std::mutex> guard(lock);
    const double seconds = double(stopped - start) / kSecond;
    EXPECT_LE(double(seen.size()), seconds * 30 + 2);
    EXPECT_GE(double(seen.size()), seconds * 30 / 3) << "far fewer than 30 per second";
    EXPECT_EQ(generation, seen.size());
    int white = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        EXPECT_NE(s.thread, std::this_thread::get_id());
        // Each picture is for its moment on the grid of 30 a second through the whole
        // seconds, however late its thread woke.
        const uint64_t inSecond = s.time % kSecond;
        const uint64_t onGrid = (inSecond * 30 + kSecond - 1) / kSecond;
        EXPECT_EQ(inSecond, onGrid * kSecond / 30) << s.time;
        const bool isWhite = allWhite(s.preview);
        EXPECT_EQ(isWhite, s.time % kSecond < 1'500'000) << s.time;
        const QImage expected = scaleToPreview(renderTestPattern(s.time));
        EXPECT_TRUE(std::equal(s.preview.begin(), s.preview.end(), expected.constBits(),
                               expected.constBits() + expected.sizeInBytes()))
            << "preview differs from the scaled picture at " << s.time;
        white += isWhite;
    }
    // 2.5 s hold at least two whole seconds, and most pictures are not flashes.
    EXPECT_GE(white, 1);
    EXPECT_LT(white, int(seen.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(preview.generation(), generation) << "pictures after stop()";
}

// A pattern thread held up (here by its observer, once) still gives the pictures it missed, each
// for its own moment on the grid, as a camera's queue of buffers does; held up for longer than
// its buffers last, it skips the oldest and gives the newest of them before going on.
TEST(TestPattern, HeldUpItGivesThePicturesItMissed) {
    struct Case {
        int stallMs;
        int gaps;  // moments of the grid passed over
    };
    for (const Case c : {Case{150, 0}, Case{700, 1}}) {
        SCOPED_TRACE(c.stallMs);
        PreviewImage preview;
        CameraFeed feed;
        auto camera = makeCameraSource("test", preview, feed);
        ASSERT_NE(camera, nullptr);
        std::mutex lock;
        std::condition_variable enough;
        std::vector<uint64_t> times;
        const size_t wanted = 3 + size_t(c.stallMs) * 30 / 1000 + 15;
        camera->setFrameObserver([&](uint64_t time) {
            size_t seen;
            {
                std::lock_guard<std::mutex> guard(lock);
                times.push_back(time);
                seen = times.size();
            }
            if (seen == 3) std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs));
            if (seen >= wanted) enough.notify_all();
        });
        ASSERT_TRUE(camera->start());
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(enough.wait_for(guard, std::chrono::seconds(20),
                                        [&] { return times.size() >= wanted; }));
        }
        camera->stop();
        int gaps = 0;
        size_t afterGap = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const uint64_t step = times[i] - times[i - 1];
            ASSERT_GE(step, kSecond / 30) << i;
            if (step > kSecond / 30 + 1) {
                ++gaps;
                afterGap = i;
            }
        }
        EXPECT_EQ(gaps, c.gaps);
        // After the gap, the newest eight missed pictures come one moment after another.
        if (c.gaps > 0) {
            EXPECT_GE(times.size() - afterGap, 8u);
        }
    }
}

// What a camera's observer saw: for each picture, its time and the preview's generation then.
class Pictures {
  public:
    void seen(uint64_t time, uint64_t generation) {
        std::lock_guard<std::mutex> guard(lock_);
        list_.push_back({time, generation});
        more_.notify_all();
    }
    // Waits for `n` pictures after those seen so far; the index of the first of them.
    size_t waitForMore(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        const size_t from = list_.size();
        EXPECT_TRUE(more_.wait_for(guard, std::chrono::seconds(30),
                                   [&] { return list_.size() >= from + n; }))
            << list_.size() - from << " of " << n << " pictures";
        return from;
    }
    struct Seen {
        uint64_t time, generation;
    };
    std::vector<Seen> list() const {
        std::lock_guard<std::mutex> guard(lock_);
        return list_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable more_;
    std::vector<Seen> list_;
};

// Nobody looking, a camera does not draw its pictures into the preview, but gives them all the
// same; a watch or a tap makes it draw every one, and a tap opened later gets no picture left
// from before as its first.
TEST(CameraSources, DrawThePreviewOnlyWhileWatched) {
    testsupport::ScratchDir dir;
    const std::string movie = dir / "clip.mp4";
    const std::string make =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=320x240:r=30 -t 2 "
        "-c:v mpeg4 -q:v 5 '" +
        movie + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    for (const std::string& id : {std::string("test"), movie}) {
        SCOPED_TRACE(id);
        PreviewImage preview;
        CameraFeed feed;
        auto camera = makeCameraSource(id, preview, feed);
        ASSERT_NE(camera, nullptr);
        Pictures pictures;
        camera->setFrameObserver([&](uint64_t time) { pictures.seen(time, preview.generation()); });
        ASSERT_TRUE(camera->start());
        // A picture in the making as the watch opens or closes may go either way: each phase
        // is judged past its first two.
        const auto judged = [&](size_t from) {
            auto list = pictures.list();
            return std::vector<Pictures::Seen>(list.begin() + long(from) + 2, list.end());
        };

        pictures.waitForMore(8);
        for (const auto& p : pictures.list()) EXPECT_EQ(p.generation, 0u);

        auto watch = std::make_unique<PreviewWatch>(preview);
        EXPECT_TRUE(preview.watched());
        const size_t watched = pictures.waitForMore(8);
        auto drawn = judged(watched);
        ASSERT_FALSE(drawn.empty());
        for (size_t i = 1; i < drawn.size(); ++i)
            EXPECT_EQ(drawn[i].generation, drawn[i - 1].generation + 1) << "picture " << i;
        // The preview carries its picture's time: a picture is stored before its observer is
        // told, so one more told is past the one read.
        const uint64_t stored = preview.stamp().time;
        pictures.waitForMore(1);
        bool told = false;
        for (const auto& p : pictures.list()) told |= p.time == stored;
        EXPECT_TRUE(told) << "the preview's time is no picture's";

        watch.reset();
        EXPECT_FALSE(preview.watched());
        const size_t left = pictures.waitForMore(8);
        auto undrawn = judged(left);
        for (const auto& p : undrawn) EXPECT_EQ(p.generation, undrawn.front().generation);
        const uint64_t lastBeforeTap = pictures.list().back().time;

        // A tap is a reader of the preview too: every picture from its opening on.
        const auto tap = preview.openTap(0, 0, 8, 8, size_t(1) << 20);
        ASSERT_NE(tap, nullptr);
        EXPECT_TRUE(preview.watched());
        const size_t tapped = pictures.waitForMore(8);
        const auto all = pictures.list();
        PictureTap::Picture first;
        ASSERT_TRUE(tap->take(&first));
        EXPECT_GT(first.stamp.time, lastBeforeTap) << "the tap began with a picture from before";
        size_t taken = 1;
        PictureTap::Picture next;
        while (tap->queued() > 0 && tap->take(&next)) ++taken;
        EXPECT_GE(taken, all.size() - tapped - 1) << "a picture missing from the tap";
        camera->stop();
    }
}

TEST(CameraDevices, TestPatternIsAlwaysThere) {
    const auto cameras = listCameras();
    ASSERT_FALSE(cameras.empty());
    EXPECT_EQ(cameras.back().id, "test");
    EXPECT_TRUE(cameras.back().synthetic);
    // This machine has no camera, so "auto" is the test pattern, announced on one line.
    bool realCamera = false;
    for (const auto& c : cameras) realCamera |= !c.synthetic;
    const DeviceChoice choice = resolveCamera("auto");
    if (!realCamera) {
        EXPECT_EQ(choice.id, "test");
        EXPECT_NE(choice.announcement.find("test pattern"), std::string::npos);
    }
    EXPECT_EQ(choice.announcement.find('\n'), std::string::npos);
    EXPECT_EQ(resolveCamera("test").id, "test");
}

// Each controller previews into its own image: another one's stays as it was.
TEST(CameraController, PreviewsItsOwnImage) {
    CameraController controller, other;
    controller.selectCamera("test");
    const PreviewWatch watching(controller.preview());
    const PreviewWatch watchingOther(other.preview());
    const uint64_t before = controller.preview().generation();
    const uint64_t otherBefore = other.preview().generation();
    ASSERT_TRUE(controller.startPreview());
    EXPECT_TRUE(controller.isPreviewing());
    EXPECT_FALSE(other.isPreviewing());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller.preview().generation() < before + 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(controller.preview().generation(), before + 3);
    EXPECT_EQ(other.preview().generation(), otherBefore);
    controller.stopPreview();
    EXPECT_FALSE(controller.isPreviewing());
    const uint64_t after = controller.preview().generation();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(controller.preview().generation(), after);

    controller.selectCamera("no-such-camera");
    EXPECT_FALSE(controller.startPreview());
    EXPECT_FALSE(controller.isPreviewing());
}

}  // namespace
