#pragma once
// The audio recording engine: the microphone through the audio input queue, and the clock of
// every recording. The moment the queue reports running is time zero (encode_time_base); the
// recording ends once the sound taken in covers the Stop request (stop_time_base).
//
// Live road (store mode 0): each buffer is amplified with gain limiting and encoded as stereo,
// and every 1.024 s of sound begins with one picture (captureVideoLive). Store road: each
// buffer is appended raw to currentStorage with the gain in force.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/pause_line.h"
#include "capture/sound_clock.h"
#include "platform/audio_input_queue.h"

class CameraRoad;
class RecordingOwner;
struct RecordingSession;

constexpr int RECORDING_BUFFER_COUNT = 30;
constexpr int32_t STORE_BUFFER_FRAMES = 4096;  // 0.512 s
// Live road: one picture per 8192 samples of sound (1.024 s). The sound comes in buffers of an
// eighth of that, one sound codec frame each, so that little of it waits outside the movie;
// as many of them as make the 30 buffers of 1.024 s that absorb a slow encoder.
constexpr int32_t LIVE_PICTURE_FRAMES = 8192;
constexpr int32_t LIVE_BUFFER_FRAMES = 1024;  // 0.128 s
constexpr int LIVE_BUFFER_COUNT = RECORDING_BUFFER_COUNT * LIVE_PICTURE_FRAMES / LIVE_BUFFER_FRAMES;
// The live movie's fragments. A crash loses the fragment being filled, the sound codec's delay
// and the buffer being filled: well under a second.
constexpr int64_t kLiveFragmentMicroseconds = 250000;

struct AudioCallbackData {
    int32_t bufferFrames = 0;
    int32_t outputChannels = 0;
    float gain = 1.0f;
    std::vector<int16_t> stereoBuffer;  // grown once, on the first live buffer
    uint32_t stereoCapacity = 0;        // bytes
    RecordingOwner* owner = nullptr;
    RecordingSession* session = nullptr;  // the recording this context belongs to
    int32_t storeMode = 0;
    std::atomic<uint64_t> samplesRecorded{0};
    std::unique_ptr<AudioInputQueue> queue;
    AudioStreamFormat queueFormat;
    // The microphone is taken at its own rate where the movie is made while recording in a
    // camera mode; the stored projects and the live road keep the narrow rate they always had.
    uint32_t sampleRate() const { return uint32_t(queueFormat.sampleRate); }
    std::vector<AudioQueueBuffer*> queueBuffers;
    std::vector<PauseLine::Span> keptSpans;  // the callback's: what of its buffer is kept
    // The live road (0) and the camera road's modes write their movie while recording.
    bool writesMovie() const;
    std::shared_ptr<CameraRoad> cameraRoad;  // the camera road's movie and pictures
    std::string moviePath;                   // the movie being written
    int movieLock = -1;                      // held on the movie while it is written
    bool movieComplete = false;              // the movie was written whole and closed
    std::string failure;  // why the recording could not start, beyond the microphone
    // The queue's overrun figures, kept when it is disposed (the queue goes with it).
    uint64_t overrunCount = 0;
    uint64_t droppedSamples = 0;
};

// The context and the input queue are the recording session's (capture/recording_session.h);
// the context is kept after a recording until the session goes.

// Prepares a new context and queue (not started) on `microphone` (a device id, "silence",
// "tone"; empty: "auto"), in `session`. Returns 1.
int initRecording(RecordingOwner* owner, RecordingSession& session, int32_t storeMode,
                  const std::string& microphone);

// Runs the recording; returns 1 when one took place, 0 when the input could not start. Blocks
// until the recording is over (a camera mode's movie finished too), woken by Stop, by the sound
// that comes after it and by the input's end: run it on a thread of the recording's own.
int startRecording(RecordingOwner* owner, RecordingSession& session, int32_t width, int32_t height,
                   int32_t channels, int32_t audioBitrate, float gain);

void callbackForAudio(void* userData, AudioInputQueue* queue, AudioQueueBuffer* buffer,
                      uint64_t startTime);
void MyAudioQueuePropertyListenerProc(void* userData, AudioInputQueue* queue, bool running);

// 0: ask the running queue to stop (the filled buffers still arrive); otherwise dispose of it.
void destroyAudio(RecordingSession& session, int dispose);

// The movie `session` writes could not be written (a full disk). Any thread.
bool recordingMovieWriteFailed(const RecordingSession& session);
// Camera road: pictures the camera gave that the recording could not keep.
uint64_t cameraRoadDroppedPictures(const RecordingSession& session);
// The microphone's loudest sample since the last call, 0 to 1 of full scale, as the recording
// amplifies it (limited at full scale, as the gain limiting does).
float takeMicrophoneLevel(RecordingSession& session);
// How long a silent microphone goes unremarked.
constexpr uint64_t kSilentMicrophoneTime = 30'000'000;  // 3 s in 100 ns units
// While a recording's input runs, not paused: it has given only digital silence, or nothing, for
// the last kSilentMicrophoneTime (counted from its start or the last resume).
bool microphoneSilent(const RecordingSession& session);

// What a recording killed while writing its movie leaves, settled at the next start of the
// window or the command line: a movie of the program's naming in `mediaDirectory`, held by no
// recording, is removed when it holds not a single packet (killed before any of it reached the
// movie), and otherwise rewritten from its fragments as the recording's end would have.
void settleKilledMovies(const std::string& mediaDirectory);
