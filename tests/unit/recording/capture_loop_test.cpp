// The picture grabs on their own: the store-road loop driven through the shared flags with the
// test as the (held back) store thread, and the live-road grab into a movie judged by ffprobe.

#include "capture/capture_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/convert.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/encode_config.h"
#include "config/shared_state.h"
#include "encoder/encoder.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "recording_support.h"
#include "store/cavstorage.h"

namespace {

using namespace std::chrono_literals;

class LoopOwner final : public RecordingOwner {
  public:
    explicit LoopOwner(int32_t mode) : vbuf_(307200) {
        config_ = defaultAppConfig();
        config_.videoMode = mode;
        rect_ = cameraRectForVideoMode(mode);
    }
    AppConfig* getAppConfig() override { return &config_; }
    CaptureRect cameraRect() override { return rect_; }
    uint8_t* vbuf() override { return vbuf_.data(); }
    void stopPreparing() override {}
    void captureVideo(float seconds) override { captureVideoLive(this, seconds); }

  private:
    AppConfig config_{};
    CaptureRect rect_{};
    std::vector<uint8_t> vbuf_;
};

// A preview whose every pixel differs from its neighbours, so a rectangle taken from the wrong
// place or with the wrong width converts to other bytes; taken at host time `time` (0: now).
void storeGradientPreview(uint64_t time = 0) {
    static const std::vector<uint8_t> bgrx = [] {
        std::vector<uint8_t> image(size_t(PreviewImage::kWidth) * PreviewImage::kHeight * 4);
        for (int y = 0; y < PreviewImage::kHeight; ++y)
            for (int x = 0; x < PreviewImage::kWidth; ++x) {
                uint8_t* p = &image[(size_t(y) * PreviewImage::kWidth + x) * 4];
                p[0] = uint8_t(x * 3 + y);
                p[1] = uint8_t(y * 5 + x / 2);
                p[2] = uint8_t(x ^ y);
                p[3] = 0xFF;
            }
        return image;
    }();
    PreviewImage::shared().store(bgrx.data(), time);
}

// A camera: a new picture every `period`, each stamped with the host time it was taken a
// little before it arrives, as a real camera's are.
class CameraFeeder {
  public:
    static constexpr uint64_t kExposureLag = 20000;  // 2 ms

    explicit CameraFeeder(std::chrono::milliseconds period = 33ms) {
        thread_ = std::thread([this, period] {
            while (!stop_) {
                const uint64_t taken = hostTime100ns() - kExposureLag;
                storeGradientPreview(taken);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    times_.push_back(taken);
                }
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~CameraFeeder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<uint64_t> times() const {
        std::lock_guard<std::mutex> guard(lock_);
        return times_;
    }

  private:
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<uint64_t> times_;
    std::thread thread_;
};

// A project store of the mode's picture size, published as currentStorage; the test drains it.
class StoreFixture {
  public:
    explicit StoreFixture(int32_t mode) {
        const CaptureRect rect = cameraRectForVideoMode(mode);
        width_ = int32_t(rect.width);
        height_ = int32_t(rect.height);
        frameBytes_ = int32_t(float(width_ * height_) * VIDEO_BPP);
        store_ = CAVStorage_Init((dir_.path() + "/p.proj").c_str(), width_, height_, frameBytes_,
                                 8000, 2, 0, 0);
        currentStorage = store_;
    }
    ~StoreFixture() {
        currentStorage = nullptr;
        CAVStorage_Deinit(store_);
    }
    CAVStorage* store() const { return store_; }
    int32_t frameBytes() const { return frameBytes_; }
    int32_t pending() const { return CAVStorage_PendingFrameCount(store_); }
    std::vector<FrameRecord*> takeAll() {
        std::vector<FrameRecord*> out;
        while (FrameRecord* f = CAVStorage_TakeFrame(store_)) out.push_back(f);
        return out;
    }

  private:
    testsupport::ScratchDir dir_;
    CAVStorage* store_ = nullptr;
    int32_t width_ = 0, height_ = 0, frameBytes_ = 0;
};

// The capture thread with the flags of a recording that has not started yet.
class LoopRunner {
  public:
    explicit LoopRunner(LoopOwner* owner) {
        captureExit = false;
        thread_ = std::thread([owner] { myThreadToCapture(owner); });
    }
    ~LoopRunner() { finish(); }
    void finish() {
        captureExit = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

void resetFlags() {
    isRecording = false;
    encode_time_base = 0;
    captureExit = false;
}

// Pictures are taken only between time zero and the fall of isRecording, and each is stamped
// with the time the camera took it, counted from time zero.
TEST(CaptureLoop, GrabsOnlyWhileTheRecordingRuns) {
    CameraFeeder camera;
    resetFlags();
    LoopOwner owner(VIDEO_MODE_MAX_PICTURE);
    StoreFixture fixture(VIDEO_MODE_MAX_PICTURE);
    LoopRunner runner(&owner);

    isRecording = true;  // but no time zero yet: the audio input has not started
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fixture.pending(), 0) << "grabbed before time zero";

    isRecording = false;
    const uint64_t origin = hostTime100ns();
    encode_time_base = origin;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fixture.pending(), 0) << "grabbed while not recording";

    const uint64_t enabled = hostTime100ns();
    isRecording = true;
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 4; }, 10));
    isRecording = false;
    const uint64_t disabled = hostTime100ns();
    std::this_thread::sleep_for(150ms);  // a pass that saw the flag before it fell may finish
    const int32_t afterFall = fixture.pending();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(fixture.pending(), afterFall) << "grabbed after isRecording fell";

    runner.finish();
    camera.stop();
    EXPECT_FALSE(bVideoThread);
    const std::vector<uint64_t> taken = camera.times();
    const std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_GE(frames.size(), 4u);
    // The newest camera picture when the grabs began may be up to a camera period older.
    const int64_t earliest = int64_t(enabled - origin) - 400000;
    int64_t last = -1;
    for (FrameRecord* f : frames) {
        const int64_t t = FrameRecord_Time(f);
        EXPECT_GE(t, earliest);
        EXPECT_LE(t, int64_t(disabled - origin) + 1'000'000);
        EXPECT_GT(t, last);
        last = t;
        EXPECT_NE(std::find(taken.begin(), taken.end(), origin + uint64_t(t)), taken.end())
            << "not the time of a camera picture: " << t;
        EXPECT_EQ(FrameRecord_ByteCount(f), fixture.frameBytes());
        FrameRecord_Free(f);
    }
}

// A grab period shorter than the camera's (320 x 240 grabs every 10 ms, the camera gives a
// picture every 33 ms) stores each camera picture once, never the same one again, and
// nothing while the camera gives nothing new. A picture taken before time zero is what the
// recording starts with.
TEST(CaptureLoop, StoresEachCameraPictureOnce) {
    resetFlags();
    LoopOwner owner(VIDEO_MODE_320X240);
    StoreFixture fixture(VIDEO_MODE_320X240);
    storeGradientPreview(hostTime100ns() - 500000);  // 50 ms before time zero
    LoopRunner runner(&owner);
    const uint64_t origin = hostTime100ns();
    encode_time_base = origin;
    isRecording = true;
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 1; }, 10));
    CameraFeeder camera;
    ASSERT_TRUE(rectest::waitFor([&] { return camera.times().size() >= 15; }, 20));
    camera.stop();
    std::this_thread::sleep_for(300ms);  // thirty grab periods with nothing new
    runner.finish();

    const std::vector<uint64_t> taken = camera.times();
    const std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(FrameRecord_Time(frames[0]), 0) << "the picture shown at time zero";
    // Each stored picture is a camera picture of its own, with the time it was taken.
    for (size_t i = 1; i < frames.size(); ++i) {
        const int64_t t = FrameRecord_Time(frames[i]);
        EXPECT_GT(t, FrameRecord_Time(frames[i - 1])) << "a camera picture stored twice: " << i;
        EXPECT_NE(std::find(taken.begin(), taken.end(), origin + uint64_t(t)), taken.end()) << i;
    }
    EXPECT_EQ(FrameRecord_Time(frames.back()), int64_t(taken.back() - origin))
        << "the camera's last picture was not stored";
    // Unloaded, the grabs see every picture; a stalled machine may miss a few, never add.
    EXPECT_LE(frames.size(), taken.size() + 1);
    RecordProperty("stored", int(frames.size() - 1));
    RecordProperty("delivered", int(taken.size()));
    for (FrameRecord* f : frames) FrameRecord_Free(f);
    resetFlags();
}

// Each stored mode queues the capture rectangle converted at its own size.
TEST(CaptureLoop, QueuesTheCaptureRectangleOfEachMode) {
    struct Case {
        int32_t mode;
        int32_t width, height, bytes;
    };
    const Case cases[] = {
        {VIDEO_MODE_MAX_PICTURE, 320, 416, 199680},
        {VIDEO_MODE_320X240, 320, 240, 115200},
        {VIDEO_MODE_240X320, 240, 320, 115200},
    };
    storeGradientPreview();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        resetFlags();
        LoopOwner owner(c.mode);
        const CaptureRect rect = owner.cameraRect();
        ASSERT_EQ(int(rect.width), c.width);
        ASSERT_EQ(int(rect.height), c.height);
        StoreFixture fixture(c.mode);
        LoopRunner runner(&owner);
        encode_time_base = hostTime100ns();
        isRecording = true;
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 1; }, 10));
        runner.finish();

        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4);
        ASSERT_TRUE(PreviewImage::shared().copyRect(int(rect.x), int(rect.y), c.width, c.height,
                                                    pixels.data()));
        std::vector<uint8_t> expected(size_t(c.bytes));
        convert_rgba32_to_yuv420p(expected.data(), pixels.data(), c.width, c.height);
        for (FrameRecord* f : fixture.takeAll()) {
            ASSERT_EQ(FrameRecord_ByteCount(f), c.bytes);
            const uint8_t* picture = FrameRecord_Picture(f);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), picture));
            FrameRecord_Free(f);
        }
    }
}

// The pending queue holds at most 256 MB of pictures: past that the loop drops new pictures and
// counts them, and it queues again as soon as the store thread has caught up. The queue is
// filled beforehand with placeholder records, so only the last few places are taken in real
// time.
TEST(CaptureLoop, DropsAndCountsPicturesPastTheQueueBound) {
    CameraFeeder camera(10ms);
    resetFlags();
    LoopOwner owner(VIDEO_MODE_MAX_PICTURE);
    StoreFixture fixture(VIDEO_MODE_MAX_PICTURE);
    const size_t frameBytes = size_t(fixture.frameBytes());
    const int32_t capacity = int32_t(kMaxQueuedPictureBytes / frameBytes);  // 1344
    ASSERT_EQ(capacity, 1344);
    constexpr int32_t kFree = 3;
    for (int32_t i = 0; i < capacity - kFree; ++i) {
        FrameRecord* placeholder = FrameRecord_Make(-1, nullptr, int32_t(frameBytes));
        ASSERT_NE(placeholder, nullptr);
        ASSERT_TRUE(CAVStorage_QueueFrame(fixture.store(), placeholder));
    }

    {
        LoopRunner runner(&owner);
        encode_time_base = hostTime100ns();
        isRecording = true;
        // The drop count starts afresh with the loop, before the loop can fill the queue.
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() == capacity; }, 20));
        ASSERT_TRUE(rectest::waitFor([] { return captureDroppedFrames() >= 3; }, 20));
        runner.finish();
    }
    EXPECT_EQ(fixture.pending(), capacity);
    const uint64_t dropped = captureDroppedFrames();
    EXPECT_GE(dropped, 3u);

    std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_EQ(frames.size(), size_t(capacity));
    for (int32_t i = 0; i < capacity; ++i) {
        const bool real = i >= capacity - kFree;
        EXPECT_EQ(FrameRecord_Time(frames[size_t(i)]) >= 0, real) << i;
    }

    // The store thread catches up by ten pictures: the loop fills exactly those places again.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i < 10)
            FrameRecord_Free(frames[i]);
        else
            ASSERT_TRUE(CAVStorage_QueueFrame(fixture.store(), frames[i]));
    }
    {
        LoopRunner runner(&owner);
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() == capacity; }, 20));
        ASSERT_TRUE(rectest::waitFor([] { return captureDroppedFrames() >= 1; }, 20));
        runner.finish();
    }
    EXPECT_EQ(fixture.pending(), capacity);
    resetFlags();
}

// A preview of one grey level, 16 + 8 n, so that each of a run of pictures converts to a luma
// of its own; taken at host time `time`.
void storeGreyPreview(int n, uint64_t time) {
    std::vector<uint8_t> bgrx(size_t(PreviewImage::kWidth) * PreviewImage::kHeight * 4,
                              uint8_t(16 + 8 * n));
    PreviewImage::shared().store(bgrx.data(), time);
}

uint8_t lumaOfGrey(int n) {
    const std::vector<uint8_t> bgrx(2 * 2 * 4, uint8_t(16 + 8 * n));
    uint8_t yuv[6] = {};
    convert_rgba32_to_yuv420p(yuv, bgrx.data(), 2, 2);
    return yuv[0];
}

// Pictures come faster than the loop looks: while the test holds the store's queue, so the
// loop cannot go on, a run of pictures is stored. Once let go, the loop queues every one the
// preview still holds, in order, each with its own time and its own picture, and only one a
// grid slot of their times (50 ms in mode 1, 10 ms in mode 2). Those the preview no longer
// holds are counted as dropped.
TEST(CaptureLoop, QueuesEveryPictureStoredWhileItWasHeldUp) {
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<int> offsets;  // ms after a slot's start, of the pictures stored while held
    };
    const Case cases[] = {
        {"a run within the history", VIDEO_MODE_320X240, {0, 30, 60, 90, 120, 150}},
        {"two to a slot", VIDEO_MODE_MAX_PICTURE, {10, 30, 60, 110, 140, 160}},
        {"more than the history",
         VIDEO_MODE_320X240,
         {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330}},
    };
    constexpr uint64_t kMs = 10'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetFlags();
        LoopOwner owner(c.mode);
        StoreFixture fixture(c.mode);
        const int64_t slotTicks = capturePauseMilliseconds(c.mode) * int64_t(kMs);
        const uint64_t origin = hostTime100ns() - 10'000 * kMs;
        const uint64_t base = origin + 1000 * kMs;  // a whole number of slots
        // The whole history taken before time zero: the newest is what the recording starts
        // with.
        for (uint64_t i = PreviewImage::kHistory; i > 0; --i) storeGreyPreview(0, origin - i * kMs);
        encode_time_base = origin;
        isRecording = true;
        LoopRunner runner(&owner);
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 1; }, 10));

        std::vector<uint64_t> times;
        {
            std::lock_guard<std::mutex> hold(fixture.store()->pendingLock);
            for (size_t k = 0; k < c.offsets.size(); ++k) {
                times.push_back(base + uint64_t(c.offsets[k]) * kMs);
                storeGreyPreview(int(k) + 1, times.back());
            }
        }
        const auto slotOf = [&](uint64_t t) { return int64_t(t - origin) / slotTicks; };
        std::vector<int64_t> pictureSlots;
        for (uint64_t t : times)
            if (pictureSlots.empty() || pictureSlots.back() != slotOf(t))
                pictureSlots.push_back(slotOf(t));
        ASSERT_TRUE(rectest::waitFor(
            [&] {
                return size_t(fixture.pending() - 1) + captureDroppedFrames() >=
                       pictureSlots.size();
            },
            10));
        runner.finish();

        const std::vector<FrameRecord*> frames = fixture.takeAll();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(FrameRecord_Time(frames[0]), 0);
        EXPECT_EQ(frames.size() - 1 + captureDroppedFrames(), pictureSlots.size())
            << "each slot's picture is queued or counted as dropped";
        std::vector<int64_t> queuedSlots;
        for (size_t i = 1; i < frames.size(); ++i) {
            const int64_t t = FrameRecord_Time(frames[i]);
            const auto found = std::find(times.begin(), times.end(), origin + uint64_t(t));
            ASSERT_NE(found, times.end()) << "not the time of a stored picture: " << t;
            EXPECT_EQ(FrameRecord_Picture(frames[i])[0], lumaOfGrey(int(found - times.begin()) + 1))
                << "another picture than the one of time " << t;
            if (!queuedSlots.empty()) {
                EXPECT_GT(slotOf(origin + uint64_t(t)), queuedSlots.back()) << "out of order";
            }
            queuedSlots.push_back(slotOf(origin + uint64_t(t)));
        }
        // Of those still held, no slot goes without its picture.
        const size_t held = std::min(times.size(), PreviewImage::kHistory);
        for (size_t k = times.size() - held; k < times.size(); ++k)
            EXPECT_NE(std::find(queuedSlots.begin(), queuedSlots.end(), slotOf(times[k])),
                      queuedSlots.end())
                << "the picture of " << c.offsets[k] << " ms has no place";
        for (FrameRecord* f : frames) FrameRecord_Free(f);
    }
    resetFlags();
}

// A capture thread that first looks after time zero (a busy machine started it late) still
// queues every picture taken from time zero on that the preview holds, and of those before
// only the newest, at time zero. The preview's older pictures are not counted as lost.
TEST(CaptureLoop, StartedLateQueuesThePicturesSinceTimeZero) {
    constexpr uint64_t kMs = 10'000;
    const int offsets[PreviewImage::kHistory] = {-50, -30, -20, 10, 40, 70, 100, 130};  // ms
    resetFlags();
    LoopOwner owner(VIDEO_MODE_320X240);
    StoreFixture fixture(VIDEO_MODE_320X240);
    const uint64_t origin = hostTime100ns() - 10'000 * kMs;
    for (size_t k = 0; k < std::size(offsets); ++k)
        storeGreyPreview(int(k), uint64_t(int64_t(origin) + offsets[k] * int64_t(kMs)));
    encode_time_base = origin;
    isRecording = true;
    LoopRunner runner(&owner);
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 6; }, 10));
    runner.finish();

    const std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t k = i + 2;  // the newest before time zero, then all after it
        EXPECT_EQ(FrameRecord_Time(frames[i]), std::max(0, offsets[k]) * int64_t(kMs)) << i;
        EXPECT_EQ(FrameRecord_Picture(frames[i])[0], lumaOfGrey(int(k))) << i;
        FrameRecord_Free(frames[i]);
    }
    EXPECT_EQ(captureDroppedFrames(), 0u);
    resetFlags();
}

// Live road: a grab t seconds after time zero is picture floor(20 t) of the movie. Grabs come
// once a 1.024 s sound buffer, so they are 20 or 21 periods apart. The movie is written in
// fragments as a recording writes it: a fragment that the sound closes must not cut a picture
// to its buffer's 20 periods, which would show the next one a period early.
TEST(CaptureLoop, LiveGrabIsTimedInFramePeriods) {
    storeGradientPreview();
    testsupport::ScratchDir dir;
    const std::string movie = dir / "live.mp4";
    LoopOwner owner(VIDEO_MODE_ON_THE_FLY);
    ASSERT_EQ(int(owner.cameraRect().width), 320);
    ASSERT_EQ(int(owner.cameraRect().height), 240);
    EncoderSettings settings{fr_index, 2};
    EncoderTarget target{};
    std::snprintf(target.fileName, sizeof target.fileName, "%s", movie.c_str());
    target.frameWidth = 320;
    target.frameHeight = 240;
    target.hasVideo = 1;
    target.hasAudio = 1;
    Encoder_SetFragmented(kLiveFragmentMicroseconds);
    resetLiveVideoEnd();
    ASSERT_EQ(proc_1(&settings, &target, 8000, 1, 600, 32, 0, 1), ENCODER_OK);

    const std::vector<int16_t> sound(2 * 8192, 0);  // 1.024 s of stereo silence
    // 25 ms into each period, so a late grab still falls within it.
    const std::vector<double> grabs = {1.025, 2.075, 3.075, 4.125, 5.125, 6.175};
    for (double t : grabs) {
        proc_2(nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
        encode_time_base = hostTime100ns() - uint64_t(t * 1e7);
        owner.captureVideo(16384 / 16000.0f);
    }
    proc_2(nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
    finishLiveVideo();
    Encoder_Close(1);
    encode_time_base = 0;

    const auto video = rectest::timedPackets(movie, "v:0");
    ASSERT_EQ(video.size(), grabs.size());
    for (size_t i = 0; i < grabs.size(); ++i)
        EXPECT_NEAR(video[i].pts, std::floor(grabs[i] * 20) / 20, 1e-6) << "picture " << i;
    EXPECT_NEAR(liveVideoEnd(), std::floor(grabs.back() * 20) / 20 + 1.0, 1e-6);
}

}  // namespace
