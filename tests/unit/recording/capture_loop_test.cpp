// The picture capture on its own: the store-road thread driven through the shared flags with the
// test as the (held back) store thread, and the live-road grab into a movie judged by ffprobe.

#include "capture/capture_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/convert.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/encode_config.h"
#include "encoder/encoder.h"
#include "encoder/movie_check.h"
#include "platform/camera.h"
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
    // The camera is the test's: it draws into the preview itself.
    CameraController& camera() override { return camera_; }
    PreviewImage& preview() { return camera_.preview(); }

  private:
    CameraController camera_;
    AppConfig config_{};
    CaptureRect rect_{};
    std::vector<uint8_t> vbuf_;
};

// A preview whose every pixel differs from its neighbours, so a rectangle taken from the wrong
// place or with the wrong width converts to other bytes; taken at host time `time` (0: now).
void storeGradientPreview(PreviewImage& preview, uint64_t time = 0) {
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
    preview.store(bgrx.data(), time);
}

// A camera: a new picture every `period`, each stamped with the host time it was taken a
// little before it arrives, as a real camera's are.
class CameraFeeder {
  public:
    static constexpr uint64_t kExposureLag = 20000;  // 2 ms

    explicit CameraFeeder(PreviewImage& preview, std::chrono::milliseconds period = 33ms) {
        thread_ = std::thread([this, &preview, period] {
            while (!stop_) {
                const uint64_t taken = hostTime100ns() - kExposureLag;
                storeGradientPreview(preview, taken);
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

// A project store of the mode's picture size, published as the session's; the test drains it.
class StoreFixture {
  public:
    StoreFixture(RecordingSession& session, int32_t mode) : session_(session) {
        const CaptureRect rect = cameraRectForVideoMode(mode);
        width_ = int32_t(rect.width);
        height_ = int32_t(rect.height);
        frameBytes_ = int32_t(float(width_ * height_) * VIDEO_BPP);
        store_ = CAVStorage_Init((dir_.path() + "/p.proj").c_str(), width_, height_, frameBytes_,
                                 8000, 2, 0, 0);
        session_.currentStorage = store_;
    }
    ~StoreFixture() {
        session_.currentStorage = nullptr;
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
    RecordingSession& session_;
    testsupport::ScratchDir dir_;
    CAVStorage* store_ = nullptr;
    int32_t width_ = 0, height_ = 0, frameBytes_ = 0;
};

// The capture thread of `session`, a recording that has not started yet. Its tap opens before
// the thread starts, as the recording controller opens it.
class LoopRunner {
  public:
    LoopRunner(LoopOwner* owner, RecordingSession& session) : session_(session) {
        session.captureExit = false;  // a runner after another on one session starts afresh
        thread_ = std::thread([owner, &session, tap = openCaptureTap(owner)]() mutable {
            myThreadToCapture(owner, session, std::move(tap));
        });
    }
    ~LoopRunner() { finish(); }
    // The sound is over, as the audio engine says at its end.
    void finish() {
        session_.endCapture();
        if (thread_.joinable()) thread_.join();
    }

  private:
    RecordingSession& session_;
    std::thread thread_;
};

// A preview of one grey level, 16 + 8 n, so that each of a run of pictures converts to a luma
// of its own; taken at host time `time`.
void storeGreyPreview(PreviewImage& preview, int n, uint64_t time) {
    std::vector<uint8_t> bgrx(size_t(PreviewImage::kWidth) * PreviewImage::kHeight * 4,
                              uint8_t(16 + 8 * n));
    preview.store(bgrx.data(), time);
}

uint8_t lumaOfGrey(int n) {
    const std::vector<uint8_t> bgrx(2 * 2 * 4, uint8_t(16 + 8 * n));
    uint8_t yuv[6] = {};
    convert_rgba32_to_yuv420p(yuv, bgrx.data(), 2, 2);
    return yuv[0];
}

// A camera of 30 a second recorded at 320 x 240 (a grid of 10 ms, which takes them all): the
// newest picture from before time zero stands at time zero, then every picture taken from time
// zero up to the end of the sound, each with the time it was taken; the thread ends by itself
// once the camera has passed that end.
TEST(CaptureLoop, TakesEveryPictureFromTimeZeroToTheStop) {
    RecordingSession session;
    LoopOwner owner(VIDEO_MODE_320X240);
    CameraFeeder camera(owner.preview());
    StoreFixture fixture(session, VIDEO_MODE_320X240);
    LoopRunner runner(&owner, session);

    ASSERT_TRUE(rectest::waitFor([&] { return camera.times().size() >= 4; }, 10));
    EXPECT_EQ(fixture.pending(), 0) << "queued before time zero";
    const uint64_t origin = hostTime100ns();
    session.isRecording = true;
    session.encode_time_base = origin;
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 8; }, 20));
    const uint64_t stop = hostTime100ns();
    session.isRecording = false;
    session.stop_time_base = stop;
    session.endCapture(int64_t(stop - origin));  // the sound ends at the press
    ASSERT_TRUE(rectest::waitFor([&] { return !session.bVideoThread; }, 20))
        << "the capture goes on past the sound's end";
    camera.stop();
    runner.finish();

    std::vector<int64_t> expected = {0};
    for (uint64_t t : camera.times())
        if (t > origin && t < stop) expected.push_back(int64_t(t - origin));
    std::vector<int64_t> queued;
    for (FrameRecord* f : fixture.takeAll()) {
        queued.push_back(FrameRecord_Time(f));
        EXPECT_EQ(FrameRecord_ByteCount(f), fixture.frameBytes());
        FrameRecord_Free(f);
    }
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(captureDroppedFrames(session), 0u);
}

// The capture falls behind, never skips: while the test holds the store's queue, so that the
// thread cannot go on, the camera stores forty pictures; once let go the thread queues every
// one, in order, each with its own time and its own picture.
TEST(CaptureLoop, FallsBehindWithoutLosingAPicture) {
    constexpr uint64_t kMs = 10'000;
    constexpr int kPictures = 40;
    RecordingSession session;
    LoopOwner owner(VIDEO_MODE_320X240);
    StoreFixture fixture(session, VIDEO_MODE_320X240);
    const uint64_t origin = hostTime100ns() - 10'000 * kMs;
    storeGreyPreview(owner.preview(), 0, origin - 20 * kMs);
    session.encode_time_base = origin;
    session.isRecording = true;
    LoopRunner runner(&owner, session);
    storeGreyPreview(owner.preview(), 1, origin + 20 * kMs);
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 1; }, 10));
    {
        std::lock_guard<std::mutex> hold(fixture.store()->pendingLock);
        for (int k = 2; k <= kPictures; ++k)
            storeGreyPreview(owner.preview(), k, origin + uint64_t(k) * 33 * kMs);
    }
    ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= kPictures; }, 20));
    runner.finish();

    const std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_EQ(frames.size(), size_t(kPictures + 1));
    for (int k = 0; k <= kPictures; ++k) {
        const int64_t time = k == 0 ? 0 : k == 1 ? 20 * int64_t(kMs) : k * 33 * int64_t(kMs);
        EXPECT_EQ(FrameRecord_Time(frames[size_t(k)]), time) << k;
        EXPECT_EQ(FrameRecord_Picture(frames[size_t(k)])[0], lumaOfGrey(k)) << k;
        FrameRecord_Free(frames[size_t(k)]);
    }
    EXPECT_EQ(captureDroppedFrames(session), 0u);
}

// The capture keeps to its mode's grid (50 ms in mode 1, 10 ms in mode 2) as the movie will:
// no more pictures than it can show, and none left out that has a free period near it. The
// pictures are stored while the thread is held up, so it sees them all at once.
TEST(CaptureLoop, KeepsWhatItsGridCanShow) {
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<int> offsets;  // ms after time zero
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"a camera 43 ms into each period",
         VIDEO_MODE_MAX_PICTURE,
         {43, 93, 143, 193, 243},
         {43, 93, 143, 193, 243}},
        {"30 a second",
         VIDEO_MODE_MAX_PICTURE,
         {1000, 1033, 1067, 1100, 1133, 1167, 1200},
         {1000, 1033, 1100, 1133, 1200}},
        {"30 a second at 320 x 240",
         VIDEO_MODE_320X240,
         {1000, 1033, 1067, 1100, 1133},
         {1000, 1033, 1067, 1100, 1133}},
        {"uneven",
         VIDEO_MODE_240X320,
         {1020, 1065, 1130, 1160, 1215, 1250},
         {1020, 1065, 1130, 1160, 1215, 1250}},
    };
    constexpr int64_t kMs = 10'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSession session;
        LoopOwner owner(c.mode);
        StoreFixture fixture(session, c.mode);
        const uint64_t origin = hostTime100ns() - 10'000 * kMs;
        storeGreyPreview(owner.preview(), 0, origin - kMs);
        session.encode_time_base = origin;
        session.isRecording = true;
        LoopRunner runner(&owner, session);
        {
            std::lock_guard<std::mutex> hold(fixture.store()->pendingLock);
            for (size_t k = 0; k < c.offsets.size(); ++k)
                storeGreyPreview(owner.preview(), int(k) + 1,
                                 origin + uint64_t(c.offsets[k] * kMs));
        }
        runner.finish();
        std::vector<int> kept;
        const std::vector<FrameRecord*> frames = fixture.takeAll();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(FrameRecord_Time(frames[0]), 0) << "the picture shown at time zero";
        for (size_t i = 1; i < frames.size(); ++i)
            kept.push_back(int(FrameRecord_Time(frames[i]) / kMs));
        EXPECT_EQ(kept, c.kept);
        for (FrameRecord* f : frames) FrameRecord_Free(f);
    }
}

// The pictures end where the sound does, which the Stop press decides only once the sound has
// reached it (here 2.1 s, the press at 2 s): a picture taken after the press but before that
// end is kept, also one that a camera delivers late, after the sound is over; the first one
// past the end ends the capture. A camera that gives nothing more ends it shortly after the
// sound.
TEST(CaptureLoop, PicturesEndWhereTheSoundDoesAlsoWhenTheyArriveLate) {
    constexpr uint64_t kMs = 10'000;
    for (const bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "the camera stalls" : "the camera delivers late");
        RecordingSession session;
        LoopOwner owner(VIDEO_MODE_320X240);
        StoreFixture fixture(session, VIDEO_MODE_320X240);
        const uint64_t origin = hostTime100ns() - 10'000 * kMs;
        storeGreyPreview(owner.preview(), 0, origin - kMs);
        session.encode_time_base = origin;
        session.isRecording = true;
        LoopRunner runner(&owner, session);
        storeGreyPreview(owner.preview(), 1, origin + 1900 * kMs);
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() >= 1; }, 10));
        session.isRecording = false;
        session.stop_time_base = origin + 2000 * kMs;
        storeGreyPreview(owner.preview(), 2, origin + 1950 * kMs);
        storeGreyPreview(owner.preview(), 3,
                         origin + 2050 * kMs);  // after the press: waits for the sound's end
        session.endCapture(2100 * int64_t(kMs));
        if (!stalls) {
            storeGreyPreview(owner.preview(), 4, origin + 2090 * kMs);
            storeGreyPreview(owner.preview(), 5, origin + 2110 * kMs);  // past the sound's end
            storeGreyPreview(owner.preview(), 6, origin + 2130 * kMs);
        }
        ASSERT_TRUE(rectest::waitFor([&] { return !session.bVideoThread; }, 20));
        runner.finish();
        std::vector<int64_t> times;
        for (FrameRecord* f : fixture.takeAll()) {
            times.push_back(FrameRecord_Time(f) / int64_t(kMs));
            FrameRecord_Free(f);
        }
        const std::vector<int64_t> expected = stalls
                                                  ? std::vector<int64_t>{0, 1900, 1950, 2050}
                                                  : std::vector<int64_t>{0, 1900, 1950, 2050, 2090};
        EXPECT_EQ(times, expected);
    }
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        RecordingSession session;
        LoopOwner owner(c.mode);
        const CaptureRect rect = owner.cameraRect();
        ASSERT_EQ(int(rect.width), c.width);
        ASSERT_EQ(int(rect.height), c.height);
        StoreFixture fixture(session, c.mode);
        const uint64_t origin = hostTime100ns();
        storeGradientPreview(owner.preview(), origin - 10'000);
        session.encode_time_base = origin;
        session.isRecording = true;
        LoopRunner runner(&owner, session);
        storeGradientPreview(owner.preview(), origin + 10'000);
        runner.finish();
        ASSERT_EQ(fixture.pending(), 2);

        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4);
        ASSERT_TRUE(
            owner.preview().copyRect(int(rect.x), int(rect.y), c.width, c.height, pixels.data()));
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

// The pending queue holds at most 256 MB of pictures: past that the capture drops new pictures
// and counts them, and it queues again as soon as the store thread has caught up. The queue is
// filled beforehand with placeholder records, so only the last few places are taken in real
// time.
TEST(CaptureLoop, DropsAndCountsPicturesPastTheQueueBound) {
    RecordingSession session;
    LoopOwner owner(VIDEO_MODE_MAX_PICTURE);
    CameraFeeder camera(owner.preview(), 10ms);
    StoreFixture fixture(session, VIDEO_MODE_MAX_PICTURE);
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
        LoopRunner runner(&owner, session);
        session.encode_time_base = hostTime100ns();
        session.isRecording = true;
        // The drop count starts afresh with the loop, before the loop can fill the queue.
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() == capacity; }, 20));
        ASSERT_TRUE(rectest::waitFor([&] { return captureDroppedFrames(session) >= 3; }, 20));
        runner.finish();
    }
    EXPECT_EQ(fixture.pending(), capacity);
    const uint64_t dropped = captureDroppedFrames(session);
    EXPECT_GE(dropped, 3u);

    std::vector<FrameRecord*> frames = fixture.takeAll();
    ASSERT_EQ(frames.size(), size_t(capacity));
    for (int32_t i = 0; i < capacity; ++i) {
        const bool real = i >= capacity - kFree;
        EXPECT_EQ(FrameRecord_Time(frames[size_t(i)]) >= 0, real) << i;
    }

    // The store thread catches up by ten pictures: the capture fills exactly those places again.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i < 10)
            FrameRecord_Free(frames[i]);
        else
            ASSERT_TRUE(CAVStorage_QueueFrame(fixture.store(), frames[i]));
    }
    {
        LoopRunner runner(&owner, session);
        ASSERT_TRUE(rectest::waitFor([&] { return fixture.pending() == capacity; }, 20));
        ASSERT_TRUE(rectest::waitFor([&] { return captureDroppedFrames(session) >= 1; }, 20));
        runner.finish();
    }
    EXPECT_EQ(fixture.pending(), capacity);
}

// The live road's movie as the recording opens it: 320 x 240 with stereo sound, in fragments.
int openLiveMovie(MovieEncoder& enc, const std::string& movie) {
    EncoderSettings settings{fr_index, 2};
    EncoderTarget target{};
    std::snprintf(target.fileName, sizeof target.fileName, "%s", movie.c_str());
    target.frameWidth = 320;
    target.frameHeight = 240;
    target.hasVideo = 1;
    target.hasAudio = 1;
    Encoder_SetFragmented(enc, kLiveFragmentMicroseconds);
    return proc_1(enc, &settings, &target, 8000, 1, 600, 32, 0, 1);
}

// Live road, as the audio engine drives it: 0.128 s buffers of sound, every eighth beginning a
// 1.024 s stretch whose picture is what the preview showed at the stretch's first sample (the
// newest taken by then, however long after it the stretch's sound arrives). The
// k-th picture stands at floor(20.48 k) frame periods from time zero, the first at zero, and
// lasts exactly until the next, so that the movie's fragments hold each one at once. Rewritten
// as one movie, the last picture lasts to the end of the sound, no longer.
TEST(CaptureLoop, LivePicturesStandWhereTheirStretchBegins) {
    // The preview's pictures: grey 0 on show when the recording opens its tap, then grey n
    // taken at n * 100 ms (n = 1..8) after `origin`, all before the first stretch is looked at.
    constexpr uint64_t kMs = 10'000;
    const uint64_t origin = hostTime100ns() - 10'000 * kMs;
    RecordingSession session;
    LoopOwner owner(VIDEO_MODE_ON_THE_FLY);
    storeGreyPreview(owner.preview(), 0, origin);
    startLivePictures(&owner, session);
    for (int n = 1; n <= 8; ++n)
        storeGreyPreview(owner.preview(), n, origin + uint64_t(n) * 100 * kMs);
    struct Grab {
        int64_t at;  // ms after origin of the stretch's first sample
        int grey;    // the picture on show then
    };
    const Grab grabs[] = {
        {50, 0},    // the one on show when the recording began
        {100, 1},   // taken at that very moment
        {250, 2},   // the newest taken by then
        {799, 7},   // later ones wait for their stretch
        {5000, 8},  // long after the newest: it stands
        {6000, 8},  // nothing new: the last one again
    };
    testsupport::ScratchDir dir;
    const std::string movie = dir / "live.mp4";
    ASSERT_EQ(int(owner.cameraRect().width), 320);
    ASSERT_EQ(int(owner.cameraRect().height), 240);
    MovieEncoder& enc = session.liveMovie;
    ASSERT_EQ(openLiveMovie(enc, movie), ENCODER_OK);

    // Three buffers into the last stretch.
    const int buffers = int(std::size(grabs) - 1) * 8 + 3;
    const std::vector<int16_t> sound(2 * LIVE_BUFFER_FRAMES, 0);  // stereo silence
    for (int b = 0; b < buffers; ++b) {
        proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
        if (b % 8 == 0)
            captureVideoLive(&owner, session, LIVE_PICTURE_FRAMES / 8000.0f,
                             origin + uint64_t(grabs[b / 8].at) * kMs);
    }
    ASSERT_EQ(Encoder_Close(enc, 1), ENCODER_OK);
    endLivePictures(session);
    const double stretch = 20.48;  // frame periods
    EXPECT_NEAR(liveVideoEnd(session), std::floor(std::size(grabs) * stretch) / 20, 1e-9);

    // Each picture at its stretch's start and, read back in full range, the grey on show then;
    // the pictures end at `lastEnd`.
    const auto expectPictures = [&](const std::string& phase, double lastEnd) {
        SCOPED_TRACE(phase);
        const auto video = rectest::timedPackets(movie, "v:0");
        const auto grey = rectest::decodeGrey(movie, 320, 240);
        ASSERT_EQ(video.size(), std::size(grabs));
        ASSERT_EQ(grey.size(), std::size(grabs));
        for (size_t k = 0; k < video.size(); ++k) {
            SCOPED_TRACE("picture " + std::to_string(k));
            EXPECT_NEAR(video[k].pts, std::floor(double(k) * stretch) / 20, 1e-6);
            const double sum = std::accumulate(grey[k].begin(), grey[k].end(), 0.0);
            EXPECT_NEAR(sum / double(grey[k].size()),
                        (lumaOfGrey(grabs[k].grey) - 16) * 255.0 / 219.0, 1.5);
        }
        const auto stream = movietest::probeMovie(movie).stream("video");
        EXPECT_NEAR(movietest::number(stream, "start_time") + movietest::number(stream, "duration"),
                    lastEnd, 1e-6);
    };
    // As written while recording, the last picture reaches the next stretch; then it is cut
    // where the sound ends.
    expectPictures("fragmented", std::floor(std::size(grabs) * stretch) / 20);
    const double soundEnd = buffers * LIVE_BUFFER_FRAMES / 8000.0;  // 5.504 s
    std::string why;
    ASSERT_TRUE(Encoder_Defragment(movie.c_str(), soundEnd, &why)) << why;
    expectPictures("rewritten", std::round(soundEnd * 20) / 20);
    const auto video = rectest::timedPackets(movie, "v:0");
    for (size_t k = 0; k + 1 < video.size(); ++k)
        EXPECT_NEAR(video[k].pts + video[k].duration, video[k + 1].pts, 1e-6) << "picture " << k;
    EXPECT_LE(movietest::number(movietest::probeMovie(movie).format, "duration"),
              soundEnd + 0.025 + 1e-6);
}

// A busy camera thread hands over the picture taken just before a stretch's first sample only
// after the stretch's grab has begun: the grab waits for it instead of taking the one before, so
// a flash that begins at the stretch is in the movie.
TEST(CaptureLoop, LiveGrabWaitsForThePictureStillOnItsWay) {
    constexpr uint64_t kMs = 10'000;
    RecordingSession session;
    LoopOwner owner(VIDEO_MODE_ON_THE_FLY);
    storeGreyPreview(owner.preview(), 0, hostTime100ns() - 500 * kMs);
    startLivePictures(&owner, session);
    testsupport::ScratchDir dir;
    const std::string movie = dir / "live.mp4";
    MovieEncoder& enc = session.liveMovie;
    ASSERT_EQ(openLiveMovie(enc, movie), ENCODER_OK);

    const uint64_t shownAt = hostTime100ns();
    std::thread camera([&] {
        // Late by more than a picture period, well within the grab's patience.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        storeGreyPreview(owner.preview(), 3, shownAt - 5 * kMs);
        storeGreyPreview(owner.preview(), 4, shownAt + 28 * kMs);
    });
    const std::vector<int16_t> sound(2 * LIVE_BUFFER_FRAMES, 0);
    proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
    captureVideoLive(&owner, session, LIVE_PICTURE_FRAMES / 8000.0f, shownAt);
    camera.join();
    ASSERT_EQ(Encoder_Close(enc, 1), ENCODER_OK);
    endLivePictures(session);

    const auto grey = rectest::decodeGrey(movie, 320, 240);
    ASSERT_EQ(grey.size(), 1u);
    const double sum = std::accumulate(grey[0].begin(), grey[0].end(), 0.0);
    EXPECT_NEAR(sum / double(grey[0].size()), (lumaOfGrey(3) - 16) * 255.0 / 219.0, 1.5);
}

}  // namespace
