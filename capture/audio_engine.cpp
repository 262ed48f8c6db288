#include "capture/audio_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/capture_loop.h"
#include "capture/recording_owner.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "config/shared_state.h"
#include "encoder/encoder.h"
#include "encoder/movie_check.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "sound/gain.h"
#include "store/cavstorage.h"

AudioCallbackData* myCallbackData = nullptr;
std::atomic<AudioInputQueue*> myMainAudioQueue{nullptr};

namespace {

constexpr double kBytesPerSecond = 16000.0;

SoundClock g_soundClock;
std::atomic<uint64_t> g_inputStarted{0};  // while a recording's input runs
std::atomic<float> g_gain{1.0f};

// Every run of input the queue takes in, as it comes: the finest record of the microphone's
// pace there is.
void onIngest(uint64_t arrival, uint64_t samplesTaken) {
    if (const uint64_t origin = encode_time_base; origin != 0)
        g_soundClock.addArrival(origin, arrival, samplesTaken);
}

// The application's trace sink: the encoder's diagnostics are for developers (`--verbose`).
void DisplayDebug(const char* text) {
    Encoder_LogTrace(text);
}

}  // namespace

int initRecording(RecordingOwner* owner, int32_t storeMode) {
    if (myCallbackData) {
        destroyAudio(1);  // a queue left from before must not call into the freed context
        delete myCallbackData;
        myCallbackData = nullptr;
    }
    auto* data = new AudioCallbackData;
    myCallbackData = data;

    myShouldExit = true;
    captureExit = false;
    encodeExit = false;

    data->queueFormat = AudioStreamFormat::mono16At8000();
    data->bufferFrames = storeMode == 0 ? LIVE_BUFFER_FRAMES : STORE_BUFFER_FRAMES;
    data->owner = owner;
    data->storeMode = storeMode;

    encode_time_base = 0;
    stop_time_base = 0;

    const AudioQueueStatus status =
        AudioInputQueue::newInput(data->queueFormat, callbackForAudio, data, &data->queue);
    if (status != kAudioQueueOk)
        logLine(LogLevel::Error, "audio", "AudioQueueNewInput err %d", int(status));
    myMainAudioQueue = data->queue.get();

    Encoder_SetTrace(DisplayDebug);

    if (data->queue) {
        for (int i = 0; i < RECORDING_BUFFER_COUNT; ++i) {
            AudioQueueBuffer* buffer = nullptr;
            const AudioQueueStatus s =
                data->queue->allocateBuffer(uint32_t(data->bufferFrames) * 2, &buffer);
            if (s != kAudioQueueOk) {
                logLine(LogLevel::Error, "audio", "AudioQueueAllocateBuffer [%d] err %d", i,
                        int(s));
                continue;
            }
            data->queueBuffers[i] = buffer;
            buffer->byteSize = buffer->capacity;
            // Idle: the callback only hands the buffer to the queue.
            callbackForAudio(data, data->queue.get(), buffer, 0);
        }
    }
    return 1;
}

int startRecording(RecordingOwner* owner, int32_t width, int32_t height, int32_t channels,
                   int32_t audioBitrate, float gain) {
    AudioCallbackData* data = myCallbackData;
    myShouldExit = true;
    data->outputChannels = channels;
    data->gain = gain;
    data->samplesRecorded = 0;

    bool movieOpen = false;
    data->movieComplete = false;
    data->failure.clear();
    if (data->storeMode == 0) {
        // The name is taken, not guessed: another recording in the same second gets another.
        int fd = -1;
        data->moviePath = createUniqueFile(owner->mediaDirectoryPath().c_str(), "mp4", "", &fd);
        if (fd >= 0) ::close(fd);
        // Written in fragments of a second: whatever ends the recording, the movie plays up to
        // about a second before.
        Encoder_SetFragmented(kLiveFragmentMicroseconds);
        resetLiveVideoEnd();
        EncoderSettings settings{};
        settings.frameRateIndex = fr_index;
        settings.audioChannels = data->outputChannels;
        EncoderTarget target{};
        std::snprintf(target.fileName, sizeof target.fileName, "%s", data->moviePath.c_str());
        target.frameWidth = width;
        target.frameHeight = height;
        target.hasVideo = 1;
        target.hasAudio = 1;
        movieOpen = !data->moviePath.empty() &&
                    proc_1(&settings, &target, 8000, 1,
                           videoKbpsForQuality(owner->getAppConfig()->imageQuality), audioBitrate,
                           0, 1) >= 0;
        if (!movieOpen) {
            // Recording into nothing would be a recording lost: it does not start.
            data->failure = "no movie can be made in " + owner->mediaDirectoryPath();
            if (!data->moviePath.empty()) std::remove(data->moviePath.c_str());
            data->moviePath.clear();
            owner->stopPreparing();
            myShouldExit = true;
            return 0;
        }
    }

    AudioInputQueue* queue = data->queue.get();
    if (!queue ||
        queue->addRunningListener(MyAudioQueuePropertyListenerProc, data) != kAudioQueueOk)
        logLine(LogLevel::Error, "audio", "Adding audio queue listener failed");

    g_gain = gain;
    inputMeter().lastSoundTime = 0;
    inputMeter().takePeak();
    g_inputStarted = hostTime100ns();
    setIngestObserver(onIngest);
    const AudioQueueStatus started = queue ? queue->start() : kAudioQueueErrCannotStart;
    if (started != kAudioQueueOk) {
        g_inputStarted = 0;
        setIngestObserver(nullptr);
        owner->stopPreparing();
        if (AudioInputQueue* q = myMainAudioQueue.exchange(nullptr)) {
            q->stop(false);
            q->dispose(true);
        }
        myShouldExit = true;
        if (data->storeMode == 0) {
            // Nothing will ever be written into the movie opened for this recording.
            Encoder_Close(movieOpen ? 1 : 0);
            std::remove(data->moviePath.c_str());
            data->moviePath.clear();
        }
        return 0;
    }

    logLine(LogLevel::Trace, "audio", "Audioqueue start was successful on second attempt");
    myShouldExit = false;
    owner->stopPreparing();

    // Looked at often: the recording ends, and the movie can be made, as soon as the sound
    // reaches the stop time.
    while (!myShouldExit) {
        runCurrentLoopFor(0.02);
        const int64_t recorded = int64_t(data->samplesRecorded.load()) * 10000000 / 8000;
        const uint64_t stop = stop_time_base;
        // The stop time on the sound's clock: a fast microphone has more to give by then.
        if (!myShouldExit && stop != 0 &&
            g_soundClock.soundTime(stop, encode_time_base) <= recorded) {
            destroyAudio(0);
            myShouldExit = true;
        }
    }

    captureExit = true;
    g_inputStarted = 0;
    setIngestObserver(nullptr);
    destroyAudio(1);
    if (data->storeMode == 0) {
        finishLiveVideo();
        data->movieComplete = Encoder_Close(1) == ENCODER_OK;
        // Players expect one index; a movie that could not be rewritten stays fragmented,
        // which plays as well.
        std::string why;
        if (data->movieComplete &&
            !Encoder_Defragment(data->moviePath.c_str(), liveVideoEnd(), &why))
            logLine(LogLevel::Error, "audio", "%s stays in fragments: %s", data->moviePath.c_str(),
                    why.c_str());
    }
    bAudioThread = false;
    return 1;
}

void callbackForAudio(void* userData, AudioInputQueue* queue, AudioQueueBuffer* buffer,
                      uint64_t /*startTime*/) {
    auto* data = static_cast<AudioCallbackData*>(userData);
    const uint64_t now = hostTime100ns();
    if (!myShouldExit) {
        const uint32_t bytes = buffer->byteSize;
        const uint64_t bufferStart = uint64_t(double(now) - (bytes / kBytesPerSecond) * 10000000.0);
        auto* samples = static_cast<int16_t*>(buffer->data);
        const int32_t count = int32_t(bytes / 2);

        if (data->storeMode == 0) {
            applyLimitedGain(samples, count, data->gain);
            if (data->outputChannels == 1) {
                proc_2(nullptr, 0, 0, 0, 0, samples, int32_t(bytes));
            } else if (data->outputChannels == 2) {
                if (data->stereoCapacity < 2 * bytes) {
                    data->stereoBuffer.assign(size_t(count) * 2, 0);
                    data->stereoCapacity = 2 * bytes;
                }
                int16_t* stereo = data->stereoBuffer.data();
                for (int32_t i = 0; i < count; ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
                proc_2(nullptr, 0, 0, 0, 0, stereo, int32_t(2 * bytes));
            }
            data->owner->captureVideo(float(double(bytes) / kBytesPerSecond));
        } else if (CAVStorage* store = currentStorage.load(); store && samples) {
            CAVStorage_PutAudioData(store, samples, int32_t(bytes), uint32_t(data->gain * 1000.0f));
        }

        data->samplesRecorded += bytes / 2;
        uint64_t unset = 0;
        encode_time_base.compare_exchange_strong(unset, bufferStart);
    }
    queue->enqueueBuffer(buffer);
}

void MyAudioQueuePropertyListenerProc(void* /*userData*/, AudioInputQueue* /*queue*/,
                                      bool running) {
    if (!running)
        myShouldExit = true;
    else
        encode_time_base = hostTime100ns();
}

SoundClock& recordingSoundClock() {
    return g_soundClock;
}

float takeMicrophoneLevel() {
    const float level = float(inputMeter().takePeak()) / 32768.0f * g_gain;
    return level > 1.0f ? 1.0f : level;
}

bool microphoneSilent() {
    const uint64_t started = g_inputStarted;
    if (started == 0) return false;
    const uint64_t last = std::max(started, inputMeter().lastSoundTime.load());
    const uint64_t now = hostTime100ns();
    return now > last && now - last >= kSilentMicrophoneTime;
}

void destroyAudio(int dispose) {
    if (dispose == 0) {
        if (AudioInputQueue* q = myMainAudioQueue.load()) q->stop(false);
        return;
    }
    if (myMainAudioQueue.exchange(nullptr) && myCallbackData && myCallbackData->queue) {
        myCallbackData->queue->dispose(true);
        myCallbackData->overrunCount = myCallbackData->queue->overrunCount();
        myCallbackData->droppedSamples = myCallbackData->queue->droppedSamples();
        myCallbackData->queue.reset();
    }
    myShouldExit = true;
}
