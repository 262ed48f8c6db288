#include "capture/capture_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/convert.h"
#include "capture/picture_keeper.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "encoder/encoder.h"
#include "encoder/movie_writer.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "store/cavstorage.h"

int captureGridMilliseconds(int32_t videoMode) {
    return videoMode == VIDEO_MODE_320X240 ? 10 : 50;
}

int64_t storedBytesPerSecond(int32_t videoMode) {
    const CaptureRect rect = cameraRectForVideoMode(videoMode);
    const int64_t record = int64_t(float(rect.width * rect.height) * VIDEO_BPP) + 8;
    // The live and camera roads write a movie: its bit rates at the best quality and sound.
    if (videoMode == VIDEO_MODE_ON_THE_FLY)
        return (int64_t(videoKbpsForQuality(IMAGE_QUALITY_COUNT - 1)) + 128) * 1000 / 8;
    if (isCameraMode(videoMode)) {
        const PictureSize size = cameraModeSize(videoMode);
        return (int64_t(movieMaxKbps(size.width, size.height, IMAGE_QUALITY_COUNT - 1)) + 128) *
               1000 / 8;
    }
    return record * 1000 / captureGridMilliseconds(videoMode) + kStoredSoundBytesPerSecond;
}

uint64_t captureDroppedFrames(const RecordingSession& session) {
    return session.droppedFrames;
}

uint64_t takenAt(const PictureTap::Picture& picture) {
    return picture.stamp.time;
}

namespace {

// The store road's capture: the kept pictures converted and queued for the store thread.
class StoreCapture {
  public:
    StoreCapture(RecordingOwner* owner, RecordingSession& session)
        : session_(session),
          rect_(owner->cameraRect()),
          vbuf_(owner->vbuf()),
          byteCount_(int32_t(float(rect_.width) * rect_.height * VIDEO_BPP)) {}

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

  private:
    RecordingSession& session_;
    const CaptureRect rect_;
    uint8_t* const vbuf_;
    const int32_t byteCount_;
};

}  // namespace

std::unique_ptr<PictureTap> openCaptureTap(RecordingOwner* owner) {
    const CaptureRect rect = owner->cameraRect();
    return owner->camera().preview().openTap(int(rect.x), int(rect.y), int(rect.width),
                                             int(rect.height), kMaxTappedPictureBytes);
}

void myThreadToCapture(RecordingOwner* owner, RecordingSession& session,
                       std::unique_ptr<PictureTap> tap) {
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
    PictureKeeper<PictureTap::Picture> keeper(
        session, int64_t(captureGridMilliseconds(owner->getAppConfig()->videoMode)) * 10000,
        [&](PictureTap::Picture& picture, int64_t time, int64_t) { capture.keep(picture, time); });
    keeper.run(*tap);
    session.setCaptureTap(nullptr);
    session.droppedFrames += tap->dropped();
    tap.reset();
    session.bVideoThread = false;
}

namespace {

// The picture on show at `shownAt`: the newest the camera had taken by then, null when none has
// come since the last call. Those taken later wait in the tap (one of them held back) for the
// stretches they belong to. The one taken just before `shownAt` may still be on its way from a
// busy camera thread, so it is waited for until `waitUntil`.
const PictureTap::Picture* advanceLivePictures(RecordingSession::LivePictures& live,
                                               uint64_t shownAt,
                                               std::chrono::steady_clock::time_point waitUntil) {
    const PictureTap::Picture* shown = nullptr;
    if (live.haveAhead && live.ahead.stamp.time <= shownAt) {
        std::swap(live.shown, live.ahead);
        live.haveAhead = false;
        shown = &live.shown;
    }
    while (live.tap && !live.haveAhead && live.tap->takeBefore(&live.ahead, waitUntil)) {
        live.haveAhead = live.ahead.stamp.time > shownAt;
        if (!live.haveAhead) {
            std::swap(live.shown, live.ahead);
            shown = &live.shown;
        }
    }
    return shown;
}

}  // namespace

void passLivePictures(RecordingSession& session, uint64_t until) {
    RecordingSession::LivePictures& live = session.livePictures;
    if (advanceLivePictures(live, until, std::chrono::steady_clock::now())) live.passed = true;
}

void captureVideoLive(RecordingOwner* owner, RecordingSession& session, float seconds,
                      uint64_t shownAt) {
    const CaptureRect rect = owner->cameraRect();
    // The live road's rectangle is always 320 x 240.
    constexpr int kWidth = 320, kHeight = 240;
    if (int(rect.width) != kWidth || int(rect.height) != kHeight) return;

    RecordingSession::LivePictures& live = session.livePictures;
    const PictureTap::Picture* shown = advanceLivePictures(
        live, shownAt,
        std::max(std::chrono::steady_clock::now(), hostTimeAsSteady(shownAt) + kLatePictureGap));
    // None since a pause: the newest it passed over is the one on show.
    if (!shown && live.passed) shown = &live.shown;
    live.passed = false;
    const size_t bytes = size_t(kWidth * kHeight * 3 / 2);
    if (shown) {
        convert_rgba32_to_yuv420p(owner->vbuf(), shown->pixels.data(), kWidth, kHeight);
        live.yuv.assign(owner->vbuf(), owner->vbuf() + bytes);
    } else if (live.yuv.empty()) {
        // Nothing taken yet: what the preview shows now.
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
        if (owner->camera().preview().copyRect(int(rect.x), int(rect.y), kWidth, kHeight,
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
    proc_2(session.liveMovie, live.yuv.data(), pts, int32_t(next - pts), kWidth, kHeight, nullptr,
           0);
    session.liveVideoEnd = next;
}

double liveVideoEnd(const RecordingSession& session) {
    const int64_t end = session.liveVideoEnd;
    return end < 0 ? -1.0 : double(end) / my_out_fr[fr_index];
}

bool cameraSilent(const RecordingSession& session, const CameraController& camera) {
    // A paused recording takes no pictures: its camera is not waited for.
    return session.isRecording && !session.pauses.paused() && camera.pictureMissing();
}

void startLivePictures(RecordingOwner* owner, RecordingSession& session) {
    session.liveVideoEnd = -1;
    session.livePictures = {};
    session.livePictures.tap = openCaptureTap(owner);
}

void endLivePictures(RecordingSession& session) {
    session.livePictures.tap.reset();
}
