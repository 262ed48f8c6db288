#pragma once
// The recording state machine without its screens: what Record starts, the threads of a
// recording, and how Stop ends it. The application and the command-line tool both drive it;
// the screens, sheets and timers stay with the application.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording_owner.h"
#include "config/encode_config.h"
#include "config/work_result.h"

class ProjectFollow;

struct CAVStorage;
struct RecordingSession;

// What a finished recording leaves for logs, tests and benchmarks.
struct RecordingStats {
    uint64_t samplesRecorded = 0;  // sound taken in (and stored or encoded)
    uint64_t audioOverruns = 0;    // runs of input lost because no buffer was free
    uint64_t audioDroppedSamples = 0;
    uint64_t droppedFrames = 0;   // pictures the capture could not keep
    double clockRatio = 1.0;      // the microphone's clock against the host's, as fitted
    int mostPicturesWaiting = 0;  // store road: the most pictures that waited for the disk at once
};

class RecordingController : public RecordingOwner {
  public:
    // Settings and the media directory come from `app`, the pictures from `camera`; both
    // outlive the controller.
    RecordingController(AppOwner* app, CameraController& camera);
    // Waits for the threads of a recording still in progress; its session goes with it.
    ~RecordingController() override;
    RecordingController(const RecordingController&) = delete;
    RecordingController& operator=(const RecordingController&) = delete;

    // The microphone of the next recording: "silence", "tone" or a device id (resolved).
    void setMicrophone(std::string id);
    // Whether the recordings fit the microphone's clock (on unless turned off, for measuring
    // what the fit is worth).
    void setClockFitting(bool on) { clockFitting_ = on; }
    // Called on a recording thread at time zero, whenever the sound or the picture side ends,
    // when the microphone falls silent or the camera stalls (or either comes back), when a
    // camera mode's movie begins to be finished, once the recording has finished, on the caller's
    // thread at each pause and resume, and on the input's when the sound reaches the pause, so that
    // the caller need not poll; it must not block. Once this returns, the one given before is
    // neither running nor called again.
    void setOnChange(std::function<void()> onChange);

    // The Record press less its screens: a fresh recording session (the last one goes), capture
    // rectangle, job record, then the road of the video mode on a thread of the recording's own;
    // returns at once. False when no recording could start (the disk is almost full, no folder can
    // be made): problem() says why.
    bool record();
    // Ends the recording in progress as Stop does; `reason` is not looked at. While paused, the
    // recording ends at its pause (the sound reaches the press within the pause), keeping what
    // was recorded.
    void stopCapturing(int reason);
    // Main thread, while a recording runs. pause() leaves out of the recording, sound and
    // pictures alike, everything from now until resume(); the movie goes on from the pause with
    // no gap, and the recorded time (recordedSoFar()) stands still meanwhile. False when there is
    // nothing to pause (no recording runs, its sound has not begun, Stop was asked, or it is
    // paused already) or to resume (it is not paused, or Stop was asked). The owner hears of
    // either through onChange, and asks paused().
    bool pause();
    bool resume();
    // The recording in progress is paused (false once Stop was asked).
    bool paused() const;
    // Paused, and the sound has reached the pause: everything recorded before it has been
    // handed to the project or the movie (the owner hears of it through onChange).
    bool pauseHeld() const;

    // What the user must hear about the last recording: why it did not start, why it stopped
    // before the Stop press (the disk almost full, a failed write; what was recorded is kept),
    // or that its movie is incomplete. Empty when all went as asked.
    std::string problem() const;
    // What the user should hear about the last recording that is no failure: pictures the
    // capture could not keep (too many waited for the disk). Complete once the store has closed.
    std::string notice() const;
    // The recording did not run, or ended other than as asked (problem() says how).
    bool failed() const;
    // All of the above and what holds the recording (its movie, or its project once it has any
    // sound), for whoever reports it; complete once hasFinished().
    WorkResult result() const;
    // The microphone could not start, so nothing was recorded.
    bool microphoneFailed() const { return microphoneFailed_; }
    // "m:ss" of what the recording in progress has taken in so far, its pauses left out.
    std::string recordedSoFar() const;
    // The same in host time units (100 ns): from time zero to now, less the time paused.
    uint64_t recordedTime() const;
    // The microphone's loudest sample since the last call, 0 to 1 of full scale as recorded.
    float takeMicrophoneLevel();
    // The recording's microphone has given only silence, or nothing, for the last 3 s.
    bool microphoneSilent() const;
    // The recording's camera has given no picture for the last 3 s.
    bool cameraSilent() const;
    // How long the preview is given to show a picture before a recording starts from it.
    static constexpr int kPreviewSettleMsecs = 250;
    // The problem of a recording that kept nothing: the sound, which starts it, never came.
    static constexpr const char* kMicrophoneNeverStarted =
        "The microphone could not start: nothing was recorded.";
    // The free space a recording in this mode starts with and keeps.
    static int64_t reserveBytes(int32_t videoMode);
    // Why the disk under `mediaDirectory` cannot take a recording in this mode; empty when it
    // can (or when its free space cannot be told).
    static std::string roomProblem(const std::string& mediaDirectory, int32_t videoMode);
    // Why no recording in this mode can start in `mediaDirectory` now, the first cause first:
    // the folder cannot be made or written to, or the disk is almost full. Empty when one can.
    static std::string refusal(const std::string& mediaDirectory, int32_t videoMode);

    // The recording writes its movie while it runs (the live road, or a camera mode's road):
    // moviePath() is the result once it has finished.
    bool liveRoad() const { return liveRoad_; }
    // The camera road's rate, the most asked of the camera (at most 30; the default 30).
    void setFramesPerSecond(int framesPerSecond) { framesPerSecond_ = framesPerSecond; }
    // The last recording's time zero (host time, 100 ns units); 0 before its sound came.
    uint64_t timeZero() const;
    bool soundTaken() const { return timeZero() != 0; }
    // When Stop was asked of the last recording (host time, 100 ns units), as its sound's end
    // was decided by; 0 before.
    uint64_t stopTime() const;
    // Stop was asked of the last recording.
    bool stopAsked() const { return stopRequested_; }
    // Both the sound and the picture side of a store-road recording have ended.
    bool threadsDone() const;
    // The recording has finished: every thread of it has ended, its project is closed or its
    // movie written, and its figures are complete.
    bool hasFinished() const { return !recordingThreadRunning_; }
    // Blocks until hasFinished().
    void waitUntilFinished();
    // After Stop: how much of what was left to do is done, 0 to 1 (the sound up to the stop
    // time, the pictures still waiting for the disk; in a camera mode, the movie's rewrite).
    double finishedFraction() const;
    // A camera mode's movie is being finished, its sound ended: the recording finishes once it is.
    bool finishingMovie() const { return finishingMovie_; }

    // The job record of the last recording; the caller takes it (to hand to the encode job).
    std::unique_ptr<ENCODE_CONFIG> takeJobRecord() { return std::move(pEC_); }
    // A copy of it, for the job that follows the recording while the recording uses its own.
    std::unique_ptr<ENCODE_CONFIG> copyJobRecord() const {
        return pEC_ ? std::make_unique<ENCODE_CONFIG>(*pEC_) : nullptr;
    }
    // With "Auto-start encoding" on, a store-road recording tells the encoding that follows it
    // what it has made durable (store/project_follow.h): the owner hands this to the job it
    // starts with the recording, right after record(). Null for the others.
    std::shared_ptr<ProjectFollow> projectFollow() const { return follow_; }
    const std::string& projectPath() const { return projectPath_; }
    // The movie the last live-road recording wrote (empty when none).
    const std::string& moviePath() const { return moviePath_; }
    // The last recording's figures; complete once hasFinished().
    RecordingStats stats() const;

    // RecordingOwner
    AppConfig* getAppConfig() override { return app_->getAppConfig(); }
    std::string mediaDirectoryPath() override { return app_->mediaDirectoryPath(); }
    CaptureRect cameraRect() override { return cameraRect_; }
    uint8_t* vbuf() override { return vbuf_.data(); }
    int cameraFramesPerSecond() override { return framesPerSecond_; }
    CameraController& camera() override { return camera_; }

  private:
    // The engine's events (RecordingEvents): its input has been tried; a camera mode's movie is
    // being finished.
    void stopPreparing();
    void movieFinishing();
    void myThreadToRecord();
    // The live and camera roads' recording thread: the sound, and the movie written with it.
    void myThreadToRecordLive();
    // The recording's thread has done everything: wakes waitUntilFinished() and tells the caller.
    void endRecordingThread();
    void myThreadToSave();
    // The store thread's work: the pictures waiting, written, and a failed write's end.
    void writeWaitingPictures(CAVStorage* store);
    // The project's store closed, with the figures of what it could not keep.
    void closeStore(CAVStorage* store);
    // Every second while a recording runs: stops it, as Stop does, when the disk is almost
    // full or the movie cannot be written; tells the owner when a device's state changes.
    void watchDiskSpace();
    void askGuardToEnd();
    void stopGuard();
    void setProblem(const std::string& text, Outcome outcome = Outcome::Failed);
    // Calls the owner's onChange, if any.
    void tellChange();
    // A recording thread has ended: wakes the store thread and tells the caller.
    void threadEnded();

    AppOwner* const app_;
    CameraController& camera_;
    // The recording in progress, or the last one: made by record() once the last one's threads
    // are joined, kept until the next record() or the controller's end.
    std::unique_ptr<RecordingSession> session_;
    std::string microphone_;
    bool clockFitting_ = true;
    CaptureRect cameraRect_{};
    std::vector<uint8_t> vbuf_;
    std::unique_ptr<ENCODE_CONFIG> pEC_;
    std::shared_ptr<ProjectFollow> follow_;  // set by record(), before its threads start
    std::string projectPath_;
    std::string moviePath_;
    bool liveRoad_ = false;
    std::atomic<bool> finishingMovie_{false};
    int framesPerSecond_ = CAMERA_MODE_FRAMES_PER_SECOND;
    std::mutex changeLock_;
    std::function<void()> onChange_;  // under changeLock_
    // The recording's own thread: the store thread, or the live and camera roads' audio thread.
    std::thread recordingThread_;
    std::atomic<bool> recordingThreadRunning_{false};  // written under endLock_
    std::mutex endLock_;
    std::condition_variable endWake_;
    // What Stop left: the sound taken in by then, the most pictures waiting since.
    std::atomic<uint64_t> samplesAtStop_{0};
    std::atomic<int> picturesAtStop_{0};
    std::atomic<int> picturesWaiting_{0};
    // A Stop that came before the audio engine set up (which clears the shared flags) is
    // applied again once it has.
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint64_t> stopTime_{0};
    mutable std::mutex statsLock_;
    RecordingStats stats_;
    WorkResult result_;  // under statsLock_; what it keeps is known from the paths above
    std::atomic<bool> microphoneFailed_{false};
    int32_t videoMode_ = 0;
    std::thread guard_;
    std::mutex guardLock_;
    std::condition_variable guardWake_;
    bool guardExit_ = false;  // under guardLock_
};
