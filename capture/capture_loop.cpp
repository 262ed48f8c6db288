#include "capture/capture_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/convert.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "encoder/encoder.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "store/cavstorage.h"

namespace {

// The window image of `rect` as B, G, R, X rows; false when it could not be taken.
bool grabWindowImage(const CaptureRect& rect, std::vector<uint8_t>* pixels, int* width) {
    const int x = int(rect.x), y = int(rect.y), w = int(rect.width), h = int(rect.height);
    pixels->resize(size_t(w) * size_t(h) * 4);
    if (!PreviewImage::shared().copyRect(x, y, w, h, pixels->data())) {
        logLine(LogLevel::Warning, "capture", "Cannot get data");
        return false;
    }
    *width = w;
    return true;
}

}  // namespace

int capturePauseMilliseconds(int32_t videoMode) {
    return videoMode == VIDEO_MODE_320X240 ? 10 : 50;
}

int64_t storedBytesPerSecond(int32_t videoMode) {
    constexpr int64_t kSoundBytesPerSecond = 16000;
    const CaptureRect rect = cameraRectForVideoMode(videoMode);
    const int64_t record = int64_t(float(rect.width * rect.height) * VIDEO_BPP) + 8;
    // The live road writes a movie: its bit rates at the best quality and sound.
    if (videoMode == VIDEO_MODE_ON_THE_FLY)
        return (int64_t(videoKbpsForQuality(IMAGE_QUALITY_COUNT - 1)) + 128) * 1000 / 8;
    return record * 1000 / capturePauseMilliseconds(videoMode) + kSoundBytesPerSecond;
}

uint64_t captureDroppedFrames() {
    return RecordingSession::current().droppedFrames;
}

void myThreadToCapture(RecordingOwner* owner) {
    RecordingSession& session = RecordingSession::current();
    session.bVideoThread = true;
    session.droppedFrames = 0;
    const CaptureRect rect = owner->cameraRect();
    const int x = int(rect.x), y = int(rect.y), w = int(rect.width), h = int(rect.height);
    uint8_t* vbuf = owner->vbuf();
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
    std::vector<PictureStamp> held;
    PreviewImage& preview = PreviewImage::shared();
    const int pauseMs = capturePauseMilliseconds(owner->getAppConfig()->videoMode);
    const auto pause = std::chrono::milliseconds(pauseMs);
    const uint64_t slotTicks = uint64_t(pauseMs) * 10000;
    uint64_t lastSeen = 0;  // generation of the newest picture looked at or passed over
    int64_t lastSlot = -2;  // grid slot of the last picture taken
    int64_t lastTime = 0;
    // Pictures missing from the history count as lost only once the loop knows where the
    // recording's begin; until then they may be the preview's from long before.
    bool countLost = false;
    auto nextGrab = std::chrono::steady_clock::now();

    while (!session.captureExit) {
        // Read before the flags: all stored by then while they say "not recording" are
        // outside the recording, but for the newest, which may be what it starts with.
        const uint64_t newest = preview.generation();
        const uint64_t origin = session.encode_time_base;
        if (origin == 0 || !session.isRecording) {
            if (newest > 0) lastSeen = std::max(lastSeen, newest - 1);
            countLost = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            nextGrab = std::chrono::steady_clock::now();
            continue;
        }
        // Grabs keep to a grid of pauses, not a pause after each grab, so that the rate does
        // not sag by the grab's own time. A camera slower than the grid leaves some grabs
        // with nothing new: the same picture is never stored twice.
        std::this_thread::sleep_until(nextGrab);
        nextGrab += pause;
        const auto now = std::chrono::steady_clock::now();
        if (nextGrab < now) nextGrab = now + pause;  // fell behind: no burst to catch up
        if (session.captureExit) continue;

        // Every picture stored since the last look, so that a late wake loses none; but one a
        // grid slot of the pictures' own times, so that a fast camera is not stored faster
        // than the grid: the newest of those seen together, and a slot once taken stays taken.
        // All taken before time zero share one slot.
        preview.history(&held);
        const auto slotOf = [&](const PictureStamp& p) {
            return p.time > origin ? int64_t((p.time - origin) / slotTicks) : int64_t(-1);
        };
        auto next = std::find_if(held.begin(), held.end(),
                                 [&](const PictureStamp& p) { return p.generation > lastSeen; });
        if (countLost && next != held.end() && next->generation > lastSeen + 1) {
            // Starved longer than the history lasts: the lost pictures are dropped ones, but
            // no more of them than the slots they had.
            const uint64_t lost = next->generation - lastSeen - 1;
            const int64_t slots = std::max<int64_t>(0, slotOf(*next) - lastSlot - 1);
            session.droppedFrames += std::min(lost, uint64_t(slots));
        }
        countLost = true;
        for (; next != held.end(); ++next) {
            lastSeen = next->generation;
            const int64_t slot = slotOf(*next);
            if (slot <= lastSlot || (next + 1 != held.end() && slotOf(next[1]) == slot)) continue;
            PictureStamp picture;
            if (!preview.copyRectOf(next->generation, x, y, w, h, pixels.data(), &picture)) {
                if (preview.generation() - next->generation >= PreviewImage::kHistory)
                    ++session.droppedFrames;  // replaced since the look
                else
                    logLine(LogLevel::Warning, "capture", "Cannot get data");
                continue;
            }
            lastSlot = slot;
            convert_rgba32_to_yuv420p(vbuf, pixels.data(), w, h);
            const int32_t byteCount = int32_t(float(w) * rect.height * VIDEO_BPP);
            // Placed on the sound's clock, which the movie keeps; never before the last one,
            // as the clock's first fit may set it back a little. A picture taken before the
            // recording began is what it shows at its start.
            const int64_t mapped =
                picture.time > origin ? session.soundClock.soundTime(picture.time, origin) : 0;
            const int64_t time = std::max(lastTime, mapped);
            lastTime = time;
            CAVStorage* store = session.currentStorage.load();
            if (!store) continue;
            const size_t queued = size_t(CAVStorage_PendingFrameCount(store)) * size_t(byteCount);
            if (queued + size_t(byteCount) > kMaxQueuedPictureBytes) {
                ++session.droppedFrames;
            } else if (FrameRecord* record = FrameRecord_Make(time, vbuf, byteCount)) {
                if (!CAVStorage_QueueFrame(store, record)) FrameRecord_Free(record);
            }
        }
    }
    session.bVideoThread = false;
}

void captureVideoLive(RecordingOwner* owner, float seconds) {
    thread_local std::vector<uint8_t> pixels;
    const uint64_t t = hostTime100ns();
    const CaptureRect rect = owner->cameraRect();
    if (int(rect.width) != 320 || int(rect.height) != 240) return;
    int w = 0;
    if (!grabWindowImage(rect, &pixels, &w)) return;

    RecordingSession& session = RecordingSession::current();
    const double frameRate = my_out_fr[fr_index];
    const uint64_t origin = session.encode_time_base;
    const float elapsed = float(std::max<int64_t>(0, session.soundClock.soundTime(t, origin)));
    const float s = elapsed / 10000000.0f;
    const int64_t pts = int64_t(double(s) * frameRate);
    uint8_t* vbuf = owner->vbuf();
    // The live road's rectangle is always 320 x 240.
    convert_rgba32_to_yuv420p(vbuf, pixels.data(), 320, 240);
    const int32_t duration = int32_t(double(seconds) * frameRate);
    const size_t bytes = size_t(320 * 240 * 3 / 2);
    // A fragment that ends on a sound packet gives the track's last picture its packet's
    // duration, so that duration must be the true distance to the next picture, or the next
    // one is shown early: each picture waits for the next.
    RecordingSession::HeldPicture& held = session.heldLive;
    if (held.pts >= 0 && pts > held.pts)
        proc_2(held.yuv.data(), held.pts, int32_t(pts - held.pts), 320, 240, nullptr, 0);
    // A picture within the held one's period replaces it and keeps its time.
    if (held.pts < 0 || pts > held.pts) held.pts = pts;
    held.yuv.assign(vbuf, vbuf + bytes);
    session.liveVideoEnd = std::max<int64_t>(session.liveVideoEnd, pts + std::max(1, duration));
}

void finishLiveVideo() {
    RecordingSession& session = RecordingSession::current();
    RecordingSession::HeldPicture& held = session.heldLive;
    if (held.pts < 0) return;
    const int64_t end = std::max<int64_t>(session.liveVideoEnd, held.pts + 1);
    proc_2(held.yuv.data(), held.pts, int32_t(end - held.pts), 320, 240, nullptr, 0);
    held.pts = -1;
}

double liveVideoEnd() {
    const int64_t end = RecordingSession::current().liveVideoEnd;
    return end < 0 ? -1.0 : double(end) / my_out_fr[fr_index];
}

void resetLiveVideoEnd() {
    RecordingSession& session = RecordingSession::current();
    session.liveVideoEnd = -1;
    session.heldLive.pts = -1;
}
