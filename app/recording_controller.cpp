/*
 * Runs one recording at a time on one of two roads chosen by the video mode. The on-the-fly mode
 * records on the caller's thread and keeps only a movie path. The other modes start a detached
 * store thread, which opens the project's store, runs a picture thread and a sound thread beside
 * itself, and writes queued frames until both have ended. The sides talk through shared flags, so
 * record() must set these before any thread starts, and stopCapturing() only asks for an end that
 * the threads then reach themselves.
 */
#include "app/recording_controller.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "capture/audio_engine.h"
#include "capture/capture_loop.h"
#include "config/shared_state.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "store/cavstorage.h"

namespace {
constexpr size_t kVbufBytes = 307200;
}

RecordingController::RecordingController(AppOwner* app) : app_(app), vbuf_(kVbufBytes) {}

// The store thread is detached and uses this object, so destruction asks it to stop and polls
// until its last statement clears the flag.
RecordingController::~RecordingController() {
    if (storeThreadRunning_) {
        stopCapturing(0);
        while (storeThreadRunning_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RecordingController::setMicrophone(std::string id) {
    microphone_ = std::move(id);
}

// On the live road bVideoThread is false from the start, so the sound side alone decides.
bool RecordingController::threadsDone() const {
    return !bAudioThread && !bVideoThread;
}

void RecordingController::record() {
    const AppConfig* config = getAppConfig();
    cameraRect_ = cameraRectForVideoMode(config->videoMode);
    liveRoad_ = config->videoMode == VIDEO_MODE_ON_THE_FLY;
    moviePath_.clear();
    stopRequested_ = false;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_ = {};
    }

    projectPath_ = findUniquePath(mediaDirectoryPath().c_str(), "proj");
    pEC_ = newEncodeJob(*config, cameraRect_, app_, projectPath_, 1);

    if (!microphone_.empty()) selectMicrophone(microphone_);

    // Raised here rather than in the threads: otherwise the store loop could find both flags down
    // and leave before either side had begun.
    bAudioThread = true;
    bVideoThread = true;
    captureExit = false;
    encodeExit = false;
    stop_time_base = 0;
    encode_time_base = 0;

    if (liveRoad_) {
        projectPath_.clear();  // no project on this road
        bVideoThread = false;  // and no capture thread: pictures come with the sound
        myThreadToRecord();
        return;
    }
    storeThreadRunning_ = true;
    std::thread([this] { myThreadToSave(); }).detach();
}

void RecordingController::stopCapturing(int /*reason*/) {
    // The time is stored before the request flag, so myThreadToRecord() finds a valid stopTime_
    // once it sees stopRequested_.
    const uint64_t now = hostTime100ns();
    stopTime_ = now;
    stopRequested_ = true;
    isRecording = false;
    captureExit = true;
    stop_time_base = now;
}

RecordingStats RecordingController::stats() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return stats_;
}

void RecordingController::stopPreparing() {
    std::printf("starting capturing thread\n");
}

void RecordingController::captureVideo(float seconds) {
    captureVideoLive(this, seconds);
}

void RecordingController::myThreadToRecord() {
    bAudioThread = true;
    const AppConfig* config = getAppConfig();
    initRecording(this, config->videoMode);
    isRecording = true;
    if (stopRequested_) {
        // Stop came before the engine cleared the flags: without this the recording would
        // never end.
        isRecording = false;
        captureExit = true;
        // Restores the moment Stop was asked, not the later moment it was noticed.
        stop_time_base = stopTime_.load();
    }
    const int recorded =
        startRecording(this, int32_t(cameraRect_.width), int32_t(cameraRect_.height), 2,
                       config->audioBitrate, config->recordingGain);
    if (liveRoad_ && recorded && myCallbackData) moviePath_ = myCallbackData->moviePath;
    // The figures are copied before bAudioThread falls, so whoever sees the sound side ended can
    // read them.
    if (const AudioCallbackData* data = myCallbackData) {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.samplesRecorded = data->samplesRecorded;
        stats_.audioOverruns = data->overrunCount;
        stats_.audioDroppedSamples = data->droppedSamples;
    }
    isRecording = false;
    bAudioThread = false;
}

void RecordingController::myThreadToSave() {
    const ENCODE_CONFIG& job = *pEC_;
    const int32_t frameBytes = int32_t(float(job.width * job.height) * VIDEO_BPP);
    CAVStorage* store = CAVStorage_Init(job.projectPath, job.width, job.height, frameBytes, 8000,
                                        job.audioChannels, 0, 0);
    currentStorage = store;

    // Joined at the end: both still run a few statements after clearing their flags, and the
    // controller may be gone once the store is closed.
    std::thread capture([this] { myThreadToCapture(this); });
    std::thread audio([this] { myThreadToRecord(); });

    for (;;) {
        // The flags are tested before the queue, so frames queued before a side ended are still
        // written. Without a store, only the flags count.
        if (!bAudioThread && !bVideoThread && (!store || CAVStorage_PendingFrameCount(store) == 0))
            break;
        if (store) {
            while (FrameRecord* frame = CAVStorage_TakeFrame(store)) {
                CAVStorage_WriteVideoData(store, FrameRecord_Time(frame),
                                          FrameRecord_ByteCount(frame), FrameRecord_Picture(frame));
                FrameRecord_Free(frame);
                // Once the sound side has ended there is no pause, and the remaining frames are
                // written back to back.
                if (stop_time_base != 0 && bAudioThread)
                    std::this_thread::sleep_for(std::chrono::seconds(3));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    capture.join();
    audio.join();

    if (store) {
        CAVStorage_SaveGain(store);
        CAVStorage_Deinit(store);
    }
    // Read after the joins, when the capture thread can no longer add to the count.
    const uint64_t dropped = captureDroppedFrames();
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.droppedFrames = dropped;
    }
    if (dropped)
        std::printf("%" PRIu64 " pictures were dropped: the disk did not keep up\n", dropped);
    currentStorage = nullptr;
    // Must stay the last statement: the destructor may finish as soon as this is false.
    storeThreadRunning_ = false;
}
