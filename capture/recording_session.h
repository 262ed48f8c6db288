#pragma once
// Everything one recording has: the flags its threads share, its times, its store, the audio
// engine's context, the sound clock's fit, the picture counts. A recording starts with a fresh
// session, so nothing of one recording can reach the next.
//
// Ownership: the recording controller makes the session at Record and keeps it until the next
// Record or its own end, in both cases after joining every thread of the recording (the store
// thread joins the capture and audio threads; the audio queue's callback thread ends when the
// queue is disposed). Every engine call of a recording is handed its session; a session is
// therefore never destroyed under a thread, and two controllers' recordings never meet. Tests of
// single engine parts make a session of their own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/audio_engine.h"
#include "capture/pause_line.h"
#include "capture/sound_clock.h"
#include "encoder/encoder.h"
#include "platform/preview_image.h"

struct CAVStorage;
class CameraFrameTap;
class CameraRoad;

struct RecordingSession {
    RecordingSession();
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Writer: the audio thread (true once the input is set up) and Stop (false). Readers:
    // the capture loop.
    std::atomic<bool> isRecording{false};
    // Writer: Record and the audio thread's end. Readers: the store thread, the main thread.
    std::atomic<bool> bAudioThread{false};
    // Writer: Record and the capture thread's end. Readers: the store thread, the main thread.
    std::atomic<bool> bVideoThread{false};
    // Writer: endCapture() (the audio side's end). Reader: the capture thread.
    std::atomic<bool> captureExit{false};
    // Writer: the audio engine and its listener. Readers: the callback, the wait loop.
    std::atomic<bool> myShouldExit{true};
    // Time zero, set when the input starts. Readers: capture loop, callback, store thread.
    std::atomic<uint64_t> encode_time_base{0};
    // The Stop request's time. Readers: the audio engine's stop rule, the capture thread.
    std::atomic<uint64_t> stop_time_base{0};
    // How long the recording's sound is, once it is over (100 ns units from time zero); -1
    // before. Writer: endCapture(). Reader: the capture thread, which ends the pictures there.
    std::atomic<int64_t> soundLength{-1};
    // Writer: the store thread (after Init / before Deinit). Readers: callback, capture thread.
    std::atomic<CAVStorage*> currentStorage{nullptr};

    // The audio engine's context: made by initRecording on the audio thread and published
    // whole, read by Stop and the progress sheet; the session frees it. A second initRecording
    // in one session replaces it, which only a session no other thread looks at may do.
    std::atomic<AudioCallbackData*> callbackData{nullptr};
    // The camera road's movie and pictures once opened (the audio engine's context owns them).
    // Writer: the audio thread. Readers: the recording guard (write failures), the controller.
    std::atomic<CameraRoad*> cameraRoad{nullptr};
    // The live road's movie: opened and finished by the audio thread; between the two the sound
    // delivery callback submits its sound and, through the capture loop, the pictures. The
    // recording guard asks it for write failures. Here rather than in the audio engine's
    // context, which a second initRecording may replace while the guard still asks.
    MovieEncoder liveMovie;
    // The input queue while it exists.
    std::atomic<AudioInputQueue*> mainAudioQueue{nullptr};
    // The microphone's clock against the host's, fitted over this recording's sound only.
    SoundClock soundClock;
    // The recording's pauses: the controller pauses and resumes, the audio callback keeps the
    // sound outside them, the capture threads place the pictures by them (capture/pause_line.h).
    PauseLine pauses;
    // While the input runs: when it started (the silence watch counts from there).
    std::atomic<uint64_t> inputStarted{0};
    // The input's level and its last sound, for the meter and the silence watch.
    InputMeter meter;
    std::atomic<float> gain{1.0f};

    // Store road: pictures dropped because too many waited or the preview had replaced them.
    std::atomic<uint64_t> droppedFrames{0};
    // Live road (the audio callback's thread): the pictures submitted so far and the last one,
    // which stands again when no new one can be taken; where the last submitted one ends, in
    // frame periods (read by the audio thread after the input has stopped).
    struct LivePictures {
        std::vector<uint8_t> yuv;
        int64_t count = 0;
        // Every camera picture from before time zero on, so that each stretch finds the one on
        // show when it began however late its sound arrives; the newest taken up to the last
        // stretch, and the first one taken after it.
        std::unique_ptr<PictureTap> tap;
        PictureTap::Picture shown, ahead;
        bool haveAhead = false;
        bool passed = false;  // `shown` was taken while paused and is not in the movie yet
    };
    LivePictures livePictures;
    std::atomic<int64_t> liveVideoEnd{-1};

    // The sound is over, `soundLength` long (100 ns units; -1: not known): the capture thread
    // takes what the camera gave up to that end and ends. Any thread, any number of times.
    void endCapture(int64_t soundLength = -1);
    // The capture thread's tap on the preview, which endCapture() wakes; null when none. The
    // capture thread sets it (and clears it before closing the tap) and learns whether the end
    // came already.
    bool setCaptureTap(PictureTap* tap);
    // The same for the camera road's tap on the camera feed.
    bool setCameraTap(CameraFrameTap* tap);

    // The audio thread waits for its recording's end on these: it is woken when Stop is asked,
    // when sound comes after Stop, and when the input stops or goes. wakeAudioThread() from any
    // thread; waitForAudioWake() returns once woken since the count `seen` (audioWakes()).
    void wakeAudioThread();
    uint64_t audioWakes();
    uint64_t waitForAudioWake(uint64_t seen);

  private:
    std::mutex audioLock_;
    std::condition_variable audioWake_;
    uint64_t audioWakes_ = 0;  // under audioLock_
    std::mutex tapLock_;
    PictureTap* captureTap_ = nullptr;     // under tapLock_
    CameraFrameTap* cameraTap_ = nullptr;  // under tapLock_
};
