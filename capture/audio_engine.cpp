#include "capture/audio_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "capture/camera_road.h"
#include "capture/capture_loop.h"
#include "capture/recording_owner.h"
#include "capture/recording_session.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/log.h"
#include "encoder/encoder.h"
#include "encoder/movie_check.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "sound/gain.h"
#include "store/cavstorage.h"

namespace {

constexpr char kMovieExtension[] = "mp4";  // the live road's movies
constexpr auto kFirstCameraPicturePatience = std::chrono::seconds(1);

// Every run of input the queue takes in, as it comes: the finest record of the microphone's
// pace there is.
void onIngest(RecordingSession& session, uint64_t arrival, uint64_t samplesTaken,
              uint32_t sampleRate) {
    if (const uint64_t origin = session.encode_time_base; origin != 0)
        session.soundClock.addArrival(origin, arrival, samplesTaken, sampleRate);
}

// Disposes of the session's queue; the context keeps its overrun figures.
void disposeQueue(RecordingSession& session) {
    AudioCallbackData* data = session.callbackData;
    if (session.mainAudioQueue.exchange(nullptr) && data && data->queue) {
        data->queue->dispose(true);
        data->overrunCount = data->queue->overrunCount();
        data->droppedSamples = data->queue->droppedSamples();
        data->queue.reset();
    }
    session.myShouldExit = true;
    session.wakeAudioThread();
}

// How long the recording's sound so far lasts (its pauses left out), in 100 ns units.
int64_t recordedTime(const AudioCallbackData& data) {
    return int64_t(hostTicksOfSamples(data.samplesRecorded.load(), data.sampleRate()));
}

// The live movie is written: its lock goes.
void releaseMovie(AudioCallbackData& data) {
    if (data.movieLock >= 0) ::close(data.movieLock);
    data.movieLock = -1;
}

// A movie that will never be written into goes, with its lock: the live road's encoder is
// closed, the camera road's thread joined.
void closeMovie(AudioCallbackData& data, bool liveMovieOpen) {
    if (data.cameraRoad) {
        RecordingSession& session = *data.session;
        session.endCapture();
        session.cameraRoad = nullptr;
        data.cameraRoad.reset();
    } else if (data.storeMode == 0) {
        Encoder_Close(data.session->liveMovie, liveMovieOpen ? 1 : 0);
        endLivePictures(*data.session);
    }
    if (!data.moviePath.empty()) std::remove(data.moviePath.c_str());
    data.moviePath.clear();
    releaseMovie(data);
}

// Until the input stops, or the sound taken in reaches the Stop request's time on the sound's
// clock (a fast microphone has more to give by then): the recording ends, and its movie can be
// made, at once. The owner hears of time zero from here, off the input's own thread.
void waitForTheSoundToReachStop(RecordingSession& session, const AudioCallbackData& data) {
    uint64_t seen = session.audioWakes();
    bool startTold = false;
    while (!session.myShouldExit) {
        if (!startTold && session.encode_time_base != 0) {
            startTold = true;
            tellOwner(data.owner->events.soundStarted);
        }
        const uint64_t stop = session.stop_time_base;
        if (stop != 0 && session.soundClock.soundTime(stop, session.encode_time_base) <=
                             session.pauses.deliveredTime()) {
            if (AudioInputQueue* q = session.mainAudioQueue.load()) q->stop(false);
            session.myShouldExit = true;
            break;
        }
        seen = session.waitForAudioWake(seen);
    }
}

}  // namespace

bool AudioCallbackData::writesMovie() const {
    return storeMode == 0 || isCameraMode(storeMode);
}

int initRecording(RecordingOwner* owner, RecordingSession& session, int32_t storeMode,
                  const std::string& microphone) {
    // A queue left from before must not call into the freed context.
    if (session.callbackData) disposeQueue(session);
    auto* data = new AudioCallbackData;
    data->session = &session;

    session.myShouldExit = true;
    session.captureExit = false;

    data->queueFormat =
        AudioStreamFormat::mono16(isCameraMode(storeMode) ? kWideSampleRate : kNarrowSampleRate);
    session.pauses.newRecording(data->sampleRate());
    data->owner = owner;
    data->storeMode = storeMode;
    // A movie written while recording takes its sound in short buffers (0.128 s at any rate):
    // little of it waits outside the movie when a crash comes.
    data->bufferFrames = data->writesMovie()
                             ? LIVE_BUFFER_FRAMES * int32_t(data->sampleRate() / kNarrowSampleRate)
                             : STORE_BUFFER_FRAMES;
    data->queueBuffers.assign(data->writesMovie() ? LIVE_BUFFER_COUNT : RECORDING_BUFFER_COUNT,
                              nullptr);

    session.encode_time_base = 0;
    session.stop_time_base = 0;

    const AudioQueueStatus status = AudioInputQueue::newInput(data->queueFormat, callbackForAudio,
                                                              data, &data->queue, microphone);
    if (status != kAudioQueueOk)
        logLine(LogLevel::Error, "audio", "AudioQueueNewInput err %d", int(status));
    session.mainAudioQueue = data->queue.get();
    delete session.callbackData.exchange(data);

    Encoder_SetTrace();

    if (data->queue) {
        for (size_t i = 0; i < data->queueBuffers.size(); ++i) {
            AudioQueueBuffer* buffer = nullptr;
            const AudioQueueStatus s =
                data->queue->allocateBuffer(uint32_t(data->bufferFrames) * 2, &buffer);
            if (s != kAudioQueueOk) {
                logLine(LogLevel::Error, "audio", "AudioQueueAllocateBuffer [%d] err %d", int(i),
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

namespace {

// The movie a recording writes while it runs: the camera road's, or the live road's encoder.
// False, with the reason in `data.failure`, when none can be made.
bool openRecordingMovie(RecordingOwner* owner, RecordingSession& session, AudioCallbackData& data,
                        int32_t width, int32_t height, int32_t audioBitrate) {
    // The name is taken, not guessed: another recording in the same second gets another. The
    // movie is held locked while it is written, so that no start-up takes it for a killed
    // recording's empty leftover.
    data.moviePath =
        createUniqueFile(owner->mediaDirectoryPath().c_str(), kMovieExtension, "", &data.movieLock);
    if (data.movieLock >= 0) ::flock(data.movieLock, LOCK_EX | LOCK_NB);
    const AppConfig& config = *owner->getAppConfig();
    std::string why;
    bool open = false;
    if (data.moviePath.empty()) {
        why = std::strerror(errno);
    } else if (data.storeMode != 0) {
        // The "Audio bitrate" rows are labelled twice their stored value.
        data.cameraRoad =
            CameraRoad::open(session, owner->camera().feed(), data.moviePath, data.storeMode,
                             owner->cameraFramesPerSecond(), config.imageQuality, audioBitrate * 2,
                             data.sampleRate(), data.outputChannels, &why);
        open = data.cameraRoad != nullptr;
        if (open) {
            data.cameraRoad->start();
            session.cameraRoad = data.cameraRoad.get();
            // A camera gives its next picture only once asked; without one taken before time
            // zero the movie would begin a picture late. A silent camera is told by the stall
            // watch and recorded from when it gives.
            if (!data.cameraRoad->waitForCamera(kFirstCameraPicturePatience))
                logLine(LogLevel::Trace, "audio", "No picture from the camera yet");
        }
    } else {
        // Written in short fragments: whatever ends the recording, the movie plays up to less
        // than a second before.
        Encoder_SetFragmented(session.liveMovie, kLiveFragmentMicroseconds);
        startLivePictures(owner, session);
        EncoderSettings settings{};
        settings.frameRateIndex = fr_index;
        settings.audioChannels = data.outputChannels;
        EncoderTarget target{};
        std::snprintf(target.fileName, sizeof target.fileName, "%s", data.moviePath.c_str());
        target.frameWidth = width;
        target.frameHeight = height;
        target.hasVideo = 1;
        target.hasAudio = 1;
        open = proc_1(session.liveMovie, &settings, &target, int32_t(kNarrowSampleRate), 1,
                      videoKbpsForQuality(config.imageQuality), audioBitrate, 0, 1) >= 0;
    }
    if (!open) {
        data.failure = "no movie can be made in " + owner->mediaDirectoryPath();
        if (!why.empty()) data.failure += " (" + why + ")";
        closeMovie(data, false);
    }
    return open;
}

// Starts the input, the session's meter and sound clock told of what it takes in.
bool startInput(RecordingSession& session, AudioCallbackData& data) {
    AudioInputQueue* queue = data.queue.get();
    if (!queue ||
        queue->addRunningListener(MyAudioQueuePropertyListenerProc, &data) != kAudioQueueOk)
        logLine(LogLevel::Error, "audio", "Adding audio queue listener failed");

    session.gain = data.gain;
    session.meter.lastSoundTime = 0;
    session.meter.takePeak();
    session.inputStarted = hostTime100ns();
    // The queue goes before the session: both may be told of it as long as the queue lives.
    if (queue)
        queue->setListeners(&session.meter,
                            [&session](uint64_t arrival, uint64_t taken, uint32_t rate) {
                                onIngest(session, arrival, taken, rate);
                            });
    if (queue && queue->start() == kAudioQueueOk) return true;
    session.inputStarted = 0;
    if (AudioInputQueue* q = session.mainAudioQueue.exchange(nullptr)) {
        q->stop(false);
        q->dispose(true);
    }
    return false;
}

// No more sound can come: the movie written with it is finished where the sound ends.
void finishRecordingMovie(RecordingOwner* owner, RecordingSession& session,
                          AudioCallbackData& data) {
    if (data.cameraRoad) {
        // Finishing reads and writes the whole movie: the owner shows its progress meanwhile.
        tellOwner(owner->events.movieFinishing);
        data.movieComplete = data.cameraRoad->finish(double(recordedTime(data)) / 1e7);
    } else if (data.storeMode == 0) {
        endLivePictures(session);
        data.movieComplete = Encoder_Close(session.liveMovie, 1) == ENCODER_OK;
        // The last picture lasts to the end of the sound, no longer.
        const double videoEnd = liveVideoEnd(session) < 0 ? -1.0 : double(recordedTime(data)) / 1e7;
        // Players expect one index; a movie that could not be rewritten stays fragmented,
        // which plays as well.
        std::string why;
        if (data.movieComplete && !Encoder_Defragment(data.moviePath.c_str(), videoEnd, &why))
            logLine(LogLevel::Error, "audio", "%s stays in fragments: %s", data.moviePath.c_str(),
                    why.c_str());
    }
    releaseMovie(data);
}

}  // namespace

int startRecording(RecordingOwner* owner, RecordingSession& session, int32_t width, int32_t height,
                   int32_t channels, int32_t audioBitrate, float gain) {
    AudioCallbackData* data = session.callbackData;
    session.myShouldExit = true;
    data->outputChannels = channels;
    data->gain = gain;
    data->samplesRecorded = 0;
    data->movieComplete = false;
    data->failure.clear();

    // Recording into nothing would be a recording lost: it does not start.
    const bool movieOpen = data->writesMovie() &&
                           openRecordingMovie(owner, session, *data, width, height, audioBitrate);
    if (data->writesMovie() && !movieOpen) {
        tellOwner(owner->events.inputTried);
        return 0;
    }
    if (!startInput(session, *data)) {
        tellOwner(owner->events.inputTried);
        session.myShouldExit = true;
        // Nothing will ever be written into the movie opened for this recording.
        if (data->writesMovie()) closeMovie(*data, movieOpen);
        return 0;
    }

    logLine(LogLevel::Trace, "audio", "Audioqueue start was successful on second attempt");
    session.myShouldExit = false;
    tellOwner(owner->events.inputTried);

    waitForTheSoundToReachStop(session, *data);

    session.inputStarted = 0;
    disposeQueue(session);
    // Counted once no more sound can come: the pictures end where it does.
    session.endCapture(recordedTime(*data));
    if (data->writesMovie()) finishRecordingMovie(owner, session, *data);
    session.bAudioThread = false;
    return 1;
}

namespace {

// One kept run of a buffer into the recording: its movie or its project.
void takeSound(AudioCallbackData& data, RecordingSession& session, int16_t* samples, int32_t count,
               uint64_t startTime) {
    const uint32_t bytes = uint32_t(count) * 2;
    if (data.writesMovie()) {
        applyLimitedGain(samples, count, data.gain);
        const int16_t* sound = samples;
        if (data.outputChannels == 2) {
            if (data.stereoCapacity < 2 * bytes) {
                data.stereoBuffer.assign(size_t(count) * 2, 0);
                data.stereoCapacity = 2 * bytes;
            }
            int16_t* stereo = data.stereoBuffer.data();
            for (int32_t i = 0; i < count; ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
            sound = stereo;
        }
        if (data.cameraRoad) {
            data.cameraRoad->addSound(sound, count);
        } else {
            if (data.outputChannels == 1 || data.outputChannels == 2)
                proc_2(session.liveMovie, nullptr, 0, 0, 0, 0, sound,
                       int32_t(bytes) * data.outputChannels);
            // A stretch of sound that begins in this run gets its picture now: what the camera
            // showed at the stretch's first sample.
            const uint64_t before = data.samplesRecorded;
            const uint64_t stretchStart =
                (before + LIVE_PICTURE_FRAMES - 1) / LIVE_PICTURE_FRAMES * LIVE_PICTURE_FRAMES;
            if (stretchStart < before + uint64_t(count))
                captureVideoLive(
                    data.owner, session, float(LIVE_PICTURE_FRAMES) / float(kNarrowSampleRate),
                    startTime + hostTicksOfSamples(stretchStart - before, kNarrowSampleRate));
        }
    } else if (CAVStorage* store = session.currentStorage.load(); store && samples) {
        CAVStorage_PutAudioData(store, samples, int32_t(bytes), uint32_t(data.gain * 1000.0f));
    }
    data.samplesRecorded += uint64_t(count);
}

}  // namespace

void callbackForAudio(void* userData, AudioInputQueue* queue, AudioQueueBuffer* buffer,
                      uint64_t startTime) {
    auto* data = static_cast<AudioCallbackData*>(userData);
    RecordingSession& session = *data->session;
    const uint64_t now = hostTime100ns();
    if (!session.myShouldExit) {
        auto* samples = static_cast<int16_t*>(buffer->data);
        const int32_t count = int32_t(buffer->byteSize / 2);
        const uint64_t bufferStart = now - hostTicksOfSamples(uint64_t(count), data->sampleRate());

        // What a pause leaves out goes nowhere: the recording goes on with the next kept sample.
        const bool reachedPause = session.pauses.keep(count, &data->keptSpans);
        int32_t kept = 0;
        for (const PauseLine::Span& span : data->keptSpans) {
            takeSound(*data, session, samples + span.offset, span.count,
                      startTime + hostTicksOfSamples(uint64_t(span.offset), data->sampleRate()));
            kept += span.count;
        }
        if (reachedPause) tellOwner(data->owner->events.soundPaused);
        // The pictures of a pause are passed over as they come, not heaped up for its end.
        if (kept < count && data->storeMode == 0)
            passLivePictures(session,
                             startTime + hostTicksOfSamples(uint64_t(count), data->sampleRate()));

        uint64_t unset = 0;
        session.encode_time_base.compare_exchange_strong(unset, bufferStart);
        // After Stop each buffer may be the one that reaches it.
        if (session.stop_time_base != 0) session.wakeAudioThread();
    }
    queue->enqueueBuffer(buffer);
}

void MyAudioQueuePropertyListenerProc(void* userData, AudioInputQueue* /*queue*/, bool running) {
    RecordingSession& session = *static_cast<AudioCallbackData*>(userData)->session;
    // Time zero, or the input's end: either may be what a Stop already asked for was waiting on.
    if (running)
        session.encode_time_base = hostTime100ns();
    else
        session.myShouldExit = true;
    session.wakeAudioThread();
}

bool recordingMovieWriteFailed(const RecordingSession& session) {
    if (const CameraRoad* road = session.cameraRoad) return road->writeFailed();
    return Encoder_WriteFailed(session.liveMovie);
}

uint64_t cameraRoadDroppedPictures(const RecordingSession& session) {
    const CameraRoad* road = session.cameraRoad;
    return road ? road->dropped() : 0;
}

float takeMicrophoneLevel(RecordingSession& session) {
    const float level = float(session.meter.takePeak()) / 32768.0f * session.gain;
    return level > 1.0f ? 1.0f : level;
}

bool microphoneSilent(const RecordingSession& session) {
    const uint64_t started = session.inputStarted;
    // A paused microphone is not listened to; after the pause it is given its time again.
    if (started == 0 || session.pauses.paused()) return false;
    const uint64_t last =
        std::max({started, session.meter.lastSoundTime.load(), session.pauses.resumedAt()});
    const uint64_t now = hostTime100ns();
    return now > last && now - last >= kSilentMicrophoneTime;
}

void destroyAudio(RecordingSession& session, int dispose) {
    if (dispose == 0) {
        if (AudioInputQueue* q = session.mainAudioQueue.load()) q->stop(false);
        return;
    }
    disposeQueue(session);
}

void settleKilledMovies(const std::string& mediaDirectory) {
    DIR* dir = opendir(mediaDirectory.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        if (!isUniqueName(entry->d_name, kMovieExtension)) continue;
        const std::string path = mediaDirectory + "/" + entry->d_name;
        // Only a regular file, never through a link, and none a recording holds; held while it
        // is settled, so that two starts do not settle it at once.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::string why;
        // A kill before the movie's header leaves it with no bytes at all.
        if (st.st_size == 0 || Encoder_MovieIsEmpty(path.c_str())) {
            if (::unlink(path.c_str()) == 0)
                logLine(LogLevel::Info, "audio",
                        "Removed the empty movie %s of a recording that was killed", path.c_str());
        } else if (Encoder_FinishFragmentedMovie(path.c_str(), &why)) {
            logLine(LogLevel::Info, "audio", "Finished the movie %s of a recording that was killed",
                    path.c_str());
        } else if (!why.empty()) {
            logLine(LogLevel::Warning, "audio", "%s stays in fragments: %s", path.c_str(),
                    why.c_str());
        }
        ::close(fd);
    }
    closedir(dir);
}
