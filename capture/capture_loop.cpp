#include "capture/capture_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/convert.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "encoder/encoder.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "store/cavstorage.h"
#include "store/picture_grid.h"

int captureGridMilliseconds(int32_t videoMode) {
    return videoMode == VIDEO_MODE_320X240 ? 10 : 50;
}

int64_t storedBytesPerSecond(int32_t videoMode) {
    constexpr int64_t kSoundBytesPerSecond = 16000;
    const CaptureRect rect = cameraRectForVideoMode(videoMode);
    const int64_t record = int64_t(float(rect.width * rect.height) * VIDEO_BPP) + 8;
    // The live road writes a movie: its bit rates at the best quality and sound.
    if (videoMode == VIDEO_MODE_ON_THE_FLY)
        return (int64_t(videoKbpsForQuality(IMAGE_QUALITY_COUNT - 1)) + 128) * 1000 / 8;
    return record * 1000 / captureGridMilliseconds(videoMode) + kSoundBytesPerSecond;
}

uint64_t captureDroppedFrames() {
    return RecordingSession::current().droppedFrames;
}

namespace {

// After the sound has ended, pictures taken before its end may still be on their way from a
// camera that delivers late: they are waited for while they keep coming, this long between two
// and this long in all.
constexpr auto kLatePictureGap = std::chrono::milliseconds(300);
constexpr auto kLatePictureWait = std::chrono::seconds(2);

// The store road's capture: every picture the preview was given, in order, decided on the grid
// once its successor is known, converted and queued for the store thread.
class StoreCapture {
  public:
    StoreCapture(RecordingOwner* owner, RecordingSession& session)
        : session_(session),
          rect_(owner->cameraRect()),
          vbuf_(owner->vbuf()),
          byteCount_(int32_t(float(rect_.width) * rect_.height * VIDEO_BPP)),
          grid_(int64_t(captureGridMilliseconds(owner->getAppConfig()->videoMode)) * 10000) {}

    // Takes one picture from the tap; false once the camera has passed the recording's end, so
    // that nothing more of it belongs to the recording. The recording ends where its sound does,
    // which the Stop press decides only once the sound has reached it: until then a picture
    // taken after the press waits.
    bool handle(PictureTap::Picture& picture) {
        const uint64_t origin = session_.encode_time_base;
        const uint64_t taken = picture.stamp.time;
        if (origin == 0 || taken <= origin) {
            // Before time zero only the newest counts: what the recording starts with.
            std::swap(beforeStart_, picture);
            haveBeforeStart_ = true;
            return true;
        }
        // Placed on the sound's clock, which the movie keeps.
        const int64_t mapped = session_.soundClock.soundTime(taken, origin);
        const int64_t end = session_.soundLength;
        if (end >= 0 && mapped >= end) return false;
        const uint64_t stop = session_.stop_time_base;
        if (end < 0 && stop != 0 && taken >= stop) {
            afterStop_.push_back(std::move(picture));
            return true;
        }
        offerBeforeStart();
        // Never before the last one, as the clock's first fit may set it back a little.
        lastTime_ = std::max(lastTime_, mapped);
        offer(picture, lastTime_);
        return true;
    }

    // The sound's end is known: the pictures taken after the Stop press are decided by it.
    // False when one of them is past it.
    bool soundEnded() {
        std::vector<PictureTap::Picture> waiting;
        waiting.swap(afterStop_);
        for (PictureTap::Picture& picture : waiting)
            if (!handle(picture)) return false;
        return true;
    }

    // Whether the recording's end is known, so that pictures past it can be told.
    bool endKnown() const { return session_.soundLength >= 0 && session_.encode_time_base != 0; }

    // The camera gives nothing more: what is held is decided without a successor.
    void finish() {
        const uint64_t origin = session_.encode_time_base;
        const uint64_t stop = session_.stop_time_base;
        if (origin != 0 && (stop == 0 || stop > origin)) offerBeforeStart();
        if (haveCandidate_ && grid_.place(candidateTime_) >= 0) keep(candidate_, candidateTime_);
        haveCandidate_ = false;
    }

  private:
    void offerBeforeStart() {
        if (!haveBeforeStart_) return;
        haveBeforeStart_ = false;
        offer(beforeStart_, 0);
    }

    // The held picture's place is known once its successor's time is.
    void offer(PictureTap::Picture& picture, int64_t time) {
        if (haveCandidate_ && grid_.place(candidateTime_, time) >= 0)
            keep(candidate_, candidateTime_);
        std::swap(candidate_, picture);
        candidateTime_ = time;
        haveCandidate_ = true;
    }

    void keep(const PictureTap::Picture& picture, int64_t time) {
        CAVStorage* store = session_.currentStorage.load();
        if (!store) return;
        const size_t queued = size_t(CAVStorage_PendingFrameCount(store)) * size_t(byteCount_);
        if (queued + size_t(byteCount_) > kMaxQueuedPictureBytes) {
            ++session_.droppedFrames;
            return;
        }
        convert_rgba32_to_yuv420p(vbuf_, picture.pixels.data(), int(rect_.width),
                                  int(rect_.height));
        if (FrameRecord* record = FrameRecord_Make(time, vbuf_, byteCount_)) {
            if (!CAVStorage_QueueFrame(store, record)) FrameRecord_Free(record);
        } else {
            ++session_.droppedFrames;
        }
    }

    RecordingSession& session_;
    const CaptureRect rect_;
    uint8_t* const vbuf_;
    const int32_t byteCount_;
    PictureGrid grid_;
    PictureTap::Picture beforeStart_;
    bool haveBeforeStart_ = false;
    std::vector<PictureTap::Picture> afterStop_;  // taken after the Stop press, before the end
    PictureTap::Picture candidate_;               // taken, waiting for its successor to be placed
    int64_t candidateTime_ = 0;
    bool haveCandidate_ = false;
    int64_t lastTime_ = 0;
};

}  // namespace

std::unique_ptr<PictureTap> openCaptureTap(RecordingOwner* owner) {
    const CaptureRect rect = owner->cameraRect();
    return PreviewImage::shared().openTap(int(rect.x), int(rect.y), int(rect.width),
                                          int(rect.height), kMaxTappedPictureBytes);
}

void myThreadToCapture(RecordingOwner* owner, std::unique_ptr<PictureTap> tap) {
    RecordingSession& session = RecordingSession::current();
    session.bVideoThread = true;
    session.droppedFrames = 0;
    if (!tap) tap = openCaptureTap(owner);
    if (!tap) {
        logLine(LogLevel::Error, "capture", "Cannot get data");
        session.bVideoThread = false;
        return;
    }
    session.setCaptureTap(tap.get());
    StoreCapture capture(owner, session);
    PictureTap::Picture picture;
    bool pastEnd = false;
    // Waits for pictures until the sound is over; a picture taken after its end ends it sooner.
    while (!pastEnd && tap->take(&picture)) pastEnd = !capture.handle(picture);
    if (!pastEnd) pastEnd = !capture.soundEnded();
    if (!pastEnd && capture.endKnown()) {
        const auto limit = std::chrono::steady_clock::now() + kLatePictureWait;
        while (!pastEnd) {
            const auto deadline =
                std::min(limit, std::chrono::steady_clock::now() + kLatePictureGap);
            if (!tap->takeBefore(&picture, deadline)) break;
            pastEnd = !capture.handle(picture);
        }
    }
    capture.finish();
    session.setCaptureTap(nullptr);
    session.droppedFrames += tap->dropped();
    tap.reset();
    session.bVideoThread = false;
}

void captureVideoLive(RecordingOwner* owner, float seconds, uint64_t shownAt) {
    const CaptureRect rect = owner->cameraRect();
    // The live road's rectangle is always 320 x 240.
    constexpr int kWidth = 320, kHeight = 240;
    if (int(rect.width) != kWidth || int(rect.height) != kHeight) return;

    RecordingSession& session = RecordingSession::current();
    RecordingSession::LivePictures& live = session.livePictures;
    // The picture on show at `shownAt`: the newest the camera had taken by then. Those taken
    // later wait in the tap (one of them held back) for the stretches they belong to.
    const PictureTap::Picture* shown = nullptr;
    if (live.haveAhead && live.ahead.stamp.time <= shownAt) {
        std::swap(live.shown, live.ahead);
        live.haveAhead = false;
        shown = &live.shown;
    }
    const auto now = std::chrono::steady_clock::now();
    while (live.tap && !live.haveAhead && live.tap->takeBefore(&live.ahead, now)) {
        live.haveAhead = live.ahead.stamp.time > shownAt;
        if (!live.haveAhead) {
            std::swap(live.shown, live.ahead);
            shown = &live.shown;
        }
    }
    const size_t bytes = size_t(kWidth * kHeight * 3 / 2);
    if (shown) {
        convert_rgba32_to_yuv420p(owner->vbuf(), shown->pixels.data(), kWidth, kHeight);
        live.yuv.assign(owner->vbuf(), owner->vbuf() + bytes);
    } else if (live.yuv.empty()) {
        // Nothing taken yet: what the preview shows now.
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
        if (PreviewImage::shared().copyRect(int(rect.x), int(rect.y), kWidth, kHeight,
                                            pixels.data())) {
            convert_rgba32_to_yuv420p(owner->vbuf(), pixels.data(), kWidth, kHeight);
            live.yuv.assign(owner->vbuf(), owner->vbuf() + bytes);
        } else {
            logLine(LogLevel::Warning, "capture", "Cannot get data");
        }
    }

    // On the sound's own timeline, the stretches' starts in frame periods: each picture's
    // duration is known as it is submitted, so it reaches the movie's next fragment at once.
    const double frameRate = my_out_fr[fr_index];
    const double stretch = double(seconds) * frameRate;
    const int64_t pts = int64_t(double(live.count) * stretch);
    const int64_t next = std::max(pts + 1, int64_t(double(live.count + 1) * stretch));
    ++live.count;
    if (live.yuv.size() != bytes) return;
    proc_2(live.yuv.data(), pts, int32_t(next - pts), kWidth, kHeight, nullptr, 0);
    session.liveVideoEnd = next;
}

double liveVideoEnd() {
    const int64_t end = RecordingSession::current().liveVideoEnd;
    return end < 0 ? -1.0 : double(end) / my_out_fr[fr_index];
}

bool cameraSilent() {
    return RecordingSession::current().isRecording &&
           CameraController::sharedInstance().pictureMissing();
}

void startLivePictures(RecordingOwner* owner) {
    RecordingSession& session = RecordingSession::current();
    session.liveVideoEnd = -1;
    session.livePictures = {};
    session.livePictures.tap = openCaptureTap(owner);
}

void endLivePictures() {
    RecordingSession::current().livePictures.tap.reset();
}
