/*
 * Hands a recording's end and its wake-ups from thread to thread. endCapture() and the two tap
 * setters share one lock, so a tap is ended whichever side comes first. The audio wake-ups are a
 * counter under a second lock.
 */
#include "capture/recording_session.h"

#include "platform/camera_feed.h"
#include "platform/preview_image.h"

RecordingSession::RecordingSession() = default;

RecordingSession::~RecordingSession() {
    // A queue still there (a recording whose engine never ran its end) must not call into the
    // context after it is gone.
    AudioCallbackData* data = callbackData.exchange(nullptr);
    if (data && data->queue) data->queue->dispose(true);
    delete data;
}

void RecordingSession::endCapture(int64_t length) {
    std::lock_guard<std::mutex> guard(tapLock_);
    // Stored before captureExit, so a thread that sees the flag set also finds the length; a
    // negative length leaves the earlier value standing.
    if (length >= 0) soundLength = length;
    captureExit = true;
    if (captureTap_) captureTap_->end();
    if (cameraTap_) cameraTap_->end();
}

bool RecordingSession::setCaptureTap(PictureTap* tap) {
    std::lock_guard<std::mutex> guard(tapLock_);
    captureTap_ = tap;
    if (tap && captureExit) tap->end();
    return captureExit;
}

bool RecordingSession::setCameraTap(CameraFrameTap* tap) {
    std::lock_guard<std::mutex> guard(tapLock_);
    cameraTap_ = tap;
    if (tap && captureExit) tap->end();
    return captureExit;
}

void RecordingSession::wakeAudioThread() {
    {
        std::lock_guard<std::mutex> lock(audioLock_);
        ++audioWakes_;
    }
    audioWake_.notify_all();
}

uint64_t RecordingSession::audioWakes() {
    std::lock_guard<std::mutex> lock(audioLock_);
    return audioWakes_;
}

uint64_t RecordingSession::waitForAudioWake(uint64_t seen) {
    std::unique_lock<std::mutex> lock(audioLock_);
    // Comparing counts keeps a wake from being lost: with seen at 3, one that made it 4 before
    // this call returns at once.
    audioWake_.wait(lock, [&] { return audioWakes_ != seen; });
    return audioWakes_;
}
