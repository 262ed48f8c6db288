#include "capture/recording_controller.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "capture/audio_engine.h"
#include "capture/camera_road.h"
#include "capture/capture_loop.h"
#include "capture/recording_session.h"
#include "config/clock_text.h"
#include "config/disk_space.h"
#include "config/log.h"
#include "config/regular_file.h"
#include "encoder/encoder.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"
#include "store/cavstorage.h"
#include "store/project_follow.h"

namespace {

// The longest count, 20 digits, gives 74 characters, so the text cannot be cut at 96 bytes.
std::string droppedNotice(uint64_t dropped) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "%" PRIu64 " pictures were dropped: the recording did not keep up.", dropped);
    return text;
}
}  // namespace

RecordingController::RecordingController(AppOwner* app, CameraController& camera)
    : app_(app), camera_(camera), vbuf_(kVbufBytes) {
    events.inputTried = [this] { stopPreparing(); };
    events.soundStarted = [this] { tellChange(); };
    events.movieFinishing = [this] { movieFinishing(); };
    events.soundPaused = [this] { tellChange(); };
}

// The order matters: on the live road the recording thread joins guard_ itself, so it must be over
// before stopGuard() looks at guard_ here.
RecordingController::~RecordingController() {
    if (recordingThreadRunning_) stopCapturing(0);
    if (recordingThread_.joinable()) recordingThread_.join();
    stopGuard();
}

// A minute of storage at the mode's rate, or kMinimumFreeBytes where that is more. record() and
// the guard both use this figure, so a recording is refused at the same limit that would stop it.
int64_t RecordingController::reserveBytes(int32_t videoMode) {
    return std::max<int64_t>(kMinimumFreeBytes, 60 * storedBytesPerSecond(videoMode));
}

std::string RecordingController::roomProblem(const std::string& mediaDirectory, int32_t videoMode) {
    const int64_t free = freeDiskBytes(mediaDirectory);
    const int64_t need = reserveBytes(videoMode);
    if (free < 0 || free >= need) return std::string();
    return "The disk is almost full (" + describeBytes(free) + " free): at least " +
           describeBytes(need) + " are needed to record.";
}

std::string RecordingController::refusal(const std::string& mediaDirectory, int32_t videoMode) {
    // The folder gone since the start is made again; what stands in the way is the cause.
    if (std::string why; !makeFolder(mediaDirectory, &why))
        return "No recording can be made: " + why + ".";
    // A read-only disk or a folder of someone else's is the cause, before any lack of room.
    if (::access(mediaDirectory.c_str(), W_OK) != 0)
        return "No recording can be made in " + mediaDirectory + " (" + std::strerror(errno) + ").";
    // Nothing starts that the disk cannot take: a full disk would cut the recording mid-write.
    return roomProblem(mediaDirectory, videoMode);
}

std::string RecordingController::problem() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return result_.problem;
}

std::string RecordingController::notice() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return result_.notice;
}

// Text and outcome change under one lock, so a reader never gets the text of one cause with the
// outcome of another. Several threads may report; a disk stop noted by the guard is not replaced
// by the incomplete movie found afterwards.
void RecordingController::setProblem(const std::string& text, Outcome outcome) {
    std::lock_guard<std::mutex> guard(statsLock_);
    if (!result_.problem.empty()) return;  // the first cause is the one that counts
    result_.problem = text;
    result_.outcome = outcome;
}

bool RecordingController::failed() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return result_.failed();
}

WorkResult RecordingController::result() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    WorkResult result = result_;
    // What holds the recording: its movie, or its project once it has any sound.
    result.kept = liveRoad_ ? moviePath_ : timeZero() != 0 ? projectPath_ : std::string();
    if (result.kept.empty() && result.outcome != Outcome::Refused) {
        // Nothing holds the recording: the sound, which sets time zero, never came.
        result.outcome = Outcome::Failed;
        if (result.problem.empty()) result.problem = kMicrophoneNeverStarted;
    }
    return result;
}

uint64_t RecordingController::recordedTime() const {
    const uint64_t origin = session_ ? session_->encode_time_base.load() : 0;
    const uint64_t now = hostTime100ns();
    if (origin == 0 || now < origin) return 0;
    const uint64_t paused = session_->pauses.pausedHostTime(now);
    return now - origin > paused ? now - origin - paused : 0;
}

std::string RecordingController::recordedSoFar() const {
    return clockText(int64_t(recordedTime() / kHostTicksPerSecond));
}

bool RecordingController::pause() {
    if (!session_ || !recordingThreadRunning_ || stopRequested_) return false;
    RecordingSession& session = *session_;
    const uint64_t origin = session.encode_time_base;
    if (origin == 0) return false;
    const uint64_t now = hostTime100ns();
    // Cut where the press falls on the sound's clock, as Stop is: what the camera and the
    // microphone took until then belongs to the recording, and may still be on its way.
    if (!session.pauses.startPause(now, session.soundClock.soundTime(now, origin))) return false;
    logLine(LogLevel::Trace, "recording", "paused at %s", recordedSoFar().c_str());
    tellChange();
    return true;
}

bool RecordingController::resume() {
    if (!session_ || !recordingThreadRunning_ || stopRequested_) return false;
    RecordingSession& session = *session_;
    const uint64_t origin = session.encode_time_base;
    const uint64_t now = hostTime100ns();
    if (!session.pauses.endPause(now, session.soundClock.soundTime(now, origin))) return false;
    logLine(LogLevel::Trace, "recording", "resumed at %s", recordedSoFar().c_str());
    tellChange();
    return true;
}

bool RecordingController::paused() const {
    return session_ && recordingThreadRunning_ && !stopRequested_ && session_->pauses.paused();
}

bool RecordingController::pauseHeld() const {
    return paused() && session_->pauses.held();
}

float RecordingController::takeMicrophoneLevel() {
    // The :: picks the free function; the bare name would find this member, which takes no
    // arguments.
    return session_ ? ::takeMicrophoneLevel(*session_) : 0.0f;
}

bool RecordingController::microphoneSilent() const {
    return session_ && ::microphoneSilent(*session_);
}

bool RecordingController::cameraSilent() const {
    return session_ && ::cameraSilent(*session_, camera_);
}

void RecordingController::watchDiskSpace() {
    const std::string media = mediaDirectoryPath();
    const int64_t reserve = reserveBytes(videoMode_);
    bool silent = false, stalled = false;
    // The wait gives the lock up, but the checks below run with it held. stopGuard() and
    // closeStore() therefore wait for a check under way before they can set guardExit_.
    std::unique_lock<std::mutex> lock(guardLock_);
    // wait_for returns the predicate's value: false after a quiet second, which runs one round of
    // checks, and true once guardExit_ is set, which ends the thread without waiting the second
    // out.
    while (!guardWake_.wait_for(lock, std::chrono::seconds(1), [this] { return guardExit_; })) {
        // A device's news as it changes: the owner asks microphoneSilent() and cameraSilent().
        if (const bool s = microphoneSilent(), c = cameraSilent(); s != silent || c != stalled) {
            silent = s;
            stalled = c;
            tellChange();
        }
        if (stopRequested_) continue;  // ending already; what is written is kept
        const int64_t free = freeDiskBytes(media);
        // A negative figure means the free space could not be told; that is no reason to stop.
        if (free >= 0 && free < reserve) {
            setProblem("The disk is almost full: the recording was stopped at " + recordedSoFar() +
                       " and kept.");
            stopCapturing(3);
        } else if (liveRoad_ && recordingMovieWriteFailed(*session_)) {
            const std::string at = recordedSoFar();
            setProblem("The movie could not be written to the disk: the recording was stopped at " +
                       at + " and kept.");
            stopCapturing(3);
        }
    }
}

void RecordingController::askGuardToEnd() {
    {
        std::lock_guard<std::mutex> lock(guardLock_);
        guardExit_ = true;
    }
    guardWake_.notify_all();
}

void RecordingController::stopGuard() {
    askGuardToEnd();
    if (guard_.joinable()) guard_.join();
}

void RecordingController::setOnChange(std::function<void()> onChange) {
    std::lock_guard<std::mutex> lock(changeLock_);
    onChange_ = std::move(onChange);
}

// The callback runs with changeLock_ held, which is what lets setOnChange() wait for a call in
// progress. A callback that calls setOnChange() itself would therefore deadlock.
void RecordingController::tellChange() {
    std::lock_guard<std::mutex> lock(changeLock_);
    if (onChange_) onChange_();
}

void RecordingController::setMicrophone(std::string id) {
    microphone_ = std::move(id);
}

uint64_t RecordingController::timeZero() const {
    return session_ ? session_->encode_time_base.load() : 0;
}

uint64_t RecordingController::stopTime() const {
    return session_ ? session_->stop_time_base.load() : 0;
}

bool RecordingController::threadsDone() const {
    return !session_ || (!session_->bAudioThread && !session_->bVideoThread);
}

// The caller clears its session flag first. Taking and releasing endLock_ before the wake-up then
// closes the gap in which a waiter has tested the old flag but is not yet asleep; without it the
// wake-up could be lost.
void RecordingController::threadEnded() {
    { std::lock_guard<std::mutex> lock(endLock_); }
    endWake_.notify_all();
    // The store thread is joining this one, so the store is still there.
    if (session_) CAVStorage_WakeFrameWriter(session_->currentStorage);
    tellChange();
}

void RecordingController::movieFinishing() {
    // Set before the caller is told, so that a callback asking finishedFraction() already gets the
    // movie's progress.
    finishingMovie_ = true;
    tellChange();
}

double RecordingController::finishedFraction() const {
    if (!session_) return 0.0;
    const RecordingSession& session = *session_;
    if (const CameraRoad* road = session.cameraRoad; finishingMovie_ && road)
        return road->finishedFraction();
    const uint64_t origin = session.encode_time_base;
    const uint64_t stop = session.stop_time_base;
    if (origin == 0 || stop <= origin) return 0.0;
    double sound = 1.0;
    if (const AudioCallbackData* data = session.callbackData; session.bAudioThread && data) {
        // Sound still to come: from what had been taken in at Stop up to the stop time (on the
        // microphone's timeline, which a pause does not stop).
        const uint64_t stopSample = (stop - origin) * data->sampleRate() / 10000000;
        const uint64_t atStop = samplesAtStop_;
        const uint64_t now = uint64_t(session.pauses.delivered());
        if (stopSample > atStop)
            sound = std::clamp(double(now - std::min(now, atStop)) / double(stopSample - atStop),
                               0.0, 1.0);
    }
    double pictures = 1.0;
    const int most = picturesAtStop_, waiting = picturesWaiting_;
    if (most > 0) pictures = 1.0 - double(std::min(waiting, most)) / double(most);
    return (sound + pictures) / 2.0;
}

bool RecordingController::record() {
    const AppConfig* config = getAppConfig();
    // The last recording's threads are all joined before its session goes.
    if (recordingThread_.joinable()) recordingThread_.join();
    stopGuard();
    session_ = std::make_unique<RecordingSession>();
    RecordingSession& session = *session_;
    session.soundClock.setFitting(clockFitting_);
    videoMode_ = config->videoMode;
    cameraRect_ = cameraRectForVideoMode(config->videoMode);
    liveRoad_ = config->videoMode == VIDEO_MODE_ON_THE_FLY || isCameraMode(config->videoMode);
    moviePath_.clear();
    projectPath_.clear();
    follow_.reset();
    stopRequested_ = false;
    finishingMovie_ = false;
    microphoneFailed_ = false;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_ = {};
        result_ = {};
    }

    const std::string media = mediaDirectoryPath();
    if (const std::string why = refusal(media, videoMode_); !why.empty()) {
        setProblem(why, Outcome::Refused);
        return false;
    }
    if (!liveRoad_) {
        // The folder's name is taken, not guessed: another recording started in the same
        // second gets another.
        projectPath_ = createUniqueFolder(media.c_str(), "proj");
        if (projectPath_.empty()) {
            setProblem("No recording can be made in " + media + " (" + std::strerror(errno) + ").",
                       Outcome::Refused);
            return false;
        }
    }
    pEC_ = newEncodeJob(*config, cameraRect_, app_, projectPath_, 1);
    if (!liveRoad_ && config->autoStartEncoding != 0) follow_ = std::make_shared<ProjectFollow>();

    session.bAudioThread = true;
    session.bVideoThread = true;

    {
        std::lock_guard<std::mutex> lock(guardLock_);
        guardExit_ = false;
    }
    guard_ = std::thread([this] { watchDiskSpace(); });
    samplesAtStop_ = 0;
    picturesAtStop_ = 0;
    picturesWaiting_ = 0;
    if (liveRoad_) session.bVideoThread = false;  // no capture thread: pictures come with the sound
    recordingThreadRunning_ = true;
    recordingThread_ =
        std::thread([this] { liveRoad_ ? myThreadToRecordLive() : myThreadToSave(); });
    return true;
}

void RecordingController::myThreadToRecordLive() {
    myThreadToRecord();
    finishingMovie_ = false;
    // Joins the guard before the end is announced, so it stops nothing and reports nothing once
    // the recording counts as finished.
    stopGuard();
    endRecordingThread();
}

// Has to be the recording thread's last step: from here on hasFinished() is true and callers read
// the paths and figures as final.
void RecordingController::endRecordingThread() {
    {
        std::lock_guard<std::mutex> lock(endLock_);
        recordingThreadRunning_ = false;
    }
    endWake_.notify_all();
    tellChange();
}

void RecordingController::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(endLock_);
    endWake_.wait(lock, [this] { return !recordingThreadRunning_; });
}

void RecordingController::stopCapturing(int /*reason*/) {
    if (!session_) return;
    RecordingSession& session = *session_;
    const uint64_t now = hostTime100ns();
    if (session.callbackData && !stopRequested_)
        samplesAtStop_ = uint64_t(session.pauses.delivered());
    stopTime_ = now;
    stopRequested_ = true;
    // The capture goes on until the sound reaches the stop time: what the camera took until
    // the press belongs to the recording, and may still be on its way.
    session.isRecording = false;
    session.stop_time_base = now;
    session.wakeAudioThread();
}

RecordingStats RecordingController::stats() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return stats_;
}

void RecordingController::stopPreparing() {
    logLine(LogLevel::Trace, "recording", "starting capturing thread");
}

void RecordingController::myThreadToRecord() {
    RecordingSession& session = *session_;
    session.bAudioThread = true;
    const AppConfig* config = getAppConfig();
    initRecording(this, session, config->videoMode, microphone_);
    session.isRecording = true;
    if (stopRequested_) {
        // Stop came before the engine cleared the flags: without this the recording would
        // never end.
        session.isRecording = false;
        session.stop_time_base = stopTime_.load();
    }
    const int recorded =
        startRecording(this, session, int32_t(cameraRect_.width), int32_t(cameraRect_.height), 2,
                       config->audioBitrate, config->recordingGain);
    const AudioCallbackData* data = session.callbackData;
    if (liveRoad_ && recorded && data) moviePath_ = data->moviePath;
    if (!recorded && (!data || data->failure.empty())) {
        microphoneFailed_ = true;
        setProblem(kMicrophoneNeverStarted);
    }
    if (liveRoad_ && data) {
        if (!data->failure.empty())
            setProblem("Nothing was recorded: " + data->failure + ".");
        else if (recorded && !data->movieComplete)
            setProblem(
                "The movie could not be written completely: it keeps what was recorded "
                "up to the failure.");
    }
    if (const uint64_t dropped = cameraRoadDroppedPictures(session); dropped != 0) {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.droppedFrames = dropped;
        result_.notice = droppedNotice(dropped);
    }
    if (data) {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.samplesRecorded = data->samplesRecorded;
        stats_.audioOverruns = data->overrunCount;
        stats_.audioDroppedSamples = data->droppedSamples;
        stats_.clockRatio = session.soundClock.ratio();
    }
    session.isRecording = false;
    // Whatever ended the sound (also a microphone that never started) ends the pictures.
    session.endCapture();
    session.bAudioThread = false;
    threadEnded();
}

void RecordingController::myThreadToSave() {
    RecordingSession& session = *session_;
    const ENCODE_CONFIG& job = *pEC_;
    const int32_t frameBytes = int32_t(float(job.width * job.height) * VIDEO_BPP);
    std::string refusal;
    CAVStorage* store = CAVStorage_Init(job.projectPath, job.width, job.height, frameBytes,
                                        kStoredSampleRate, job.audioChannels, 0, 0, &refusal);
    session.currentStorage = store;
    if (!store) {
        setProblem("The recording could not be started: " + refusal + ".");
        stopCapturing(3);
        if (follow_) follow_->closed(-1);
    }
    // Told before the sound can start, so that every buffer of it is.
    if (store && follow_) CAVStorage_TellFollower(store, follow_.get());

    // Joined at the end: both still run a few statements after clearing their flags, and the
    // controller may be gone once the store is closed.
    // The tap opens before the sound can start: every picture from time zero on is seen, however
    // late the capture thread gets going.
    std::thread capture([this, &session, tap = openCaptureTap(this)]() mutable {
        myThreadToCapture(this, session, std::move(tap));
        threadEnded();
    });
    std::thread audio([this] { myThreadToRecord(); });

    const auto bothEnded = [&] { return !session.bAudioThread && !session.bVideoThread; };
    if (store) {
        while (!bothEnded() || CAVStorage_PendingFrameCount(store) != 0) {
            writeWaitingPictures(store);
            // Woken by the next picture, or when a recording thread ends.
            CAVStorage_WaitForFrame(store, bothEnded);
        }
    } else {
        std::unique_lock<std::mutex> lock(endLock_);
        endWake_.wait(lock, bothEnded);
    }
    capture.join();
    audio.join();
    closeStore(store);
    endRecordingThread();
}

void RecordingController::writeWaitingPictures(CAVStorage* store) {
    RecordingSession& session = *session_;
    const int waitingNow = CAVStorage_PendingFrameCount(store);
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.mostPicturesWaiting = std::max(stats_.mostPicturesWaiting, waitingNow);
    }
    while (FrameRecord* frame = CAVStorage_TakeFrame(store)) {
        CAVStorage_WriteVideoData(store, FrameRecord_Time(frame), FrameRecord_ByteCount(frame),
                                  FrameRecord_Picture(frame));
        FrameRecord_Free(frame);
        if (session.stop_time_base == 0) continue;
        const int waiting = CAVStorage_PendingFrameCount(store);
        picturesWaiting_ = waiting;
        if (waiting > picturesAtStop_) picturesAtStop_ = waiting;
        // The sound goes first after Stop: its last buffers must reach the disk whole. The
        // pictures wait for the sound thread's end, no longer.
        if (session.bAudioThread) {
            std::unique_lock<std::mutex> lock(endLock_);
            endWake_.wait_for(lock, std::chrono::seconds(3), [&] { return !session.bAudioThread; });
        }
    }
    // Every picture written reaches the file before the store thread waits: a kill, during a
    // pause above all, loses none of them.
    CAVStorage_FlushVideo(store);
    // A failed write (a full disk) ends the recording as Stop does: what was written stays
    // whole, and no later sound comes after a hole.
    if (store->writeFailed && !stopRequested_) {
        setProblem("The recording could not be written to the disk: it was stopped at " +
                   recordedSoFar() + " and kept.");
        stopCapturing(3);
    }
}

void RecordingController::closeStore(CAVStorage* store) {
    RecordingSession& session = *session_;
    if (store) {
        CAVStorage_SaveGain(store);
        CAVStorage_Deinit(store);
    }
    session.currentStorage = nullptr;
    if (const uint64_t dropped = session.droppedFrames) {
        std::lock_guard<std::mutex> guard(statsLock_);
        stats_.droppedFrames = dropped;
        result_.notice = droppedNotice(dropped);
    }
    askGuardToEnd();
    picturesWaiting_ = 0;
}
