#pragma once
// The audio input queue: fixed-size buffers that the caller allocates and enqueues, filled with
// 16-bit mono PCM (8000 or 48000 Hz) by a backend and handed to a callback, one full buffer at a
// time, on the queue's own thread. A running-state listener hears when the queue starts and stops.
//
// Threads: the backend produces on its own thread (a pacing thread or a Qt worker); filled
// buffers wait in order for the queue's delivery thread, which runs every callback and every
// listener call. So a slow callback only holds up delivery; the backend goes on filling the
// other enqueued buffers, and input is dropped (an overrun) only when none is left.
//
// Backends by id:
//   "silence"   zeros, paced by the host clock
//   "tone"      1 kHz beeps of 150 ms at every whole second of the host clock, else zeros
//   "default"   the default microphone through Qt Multimedia
//   any other   the Qt microphone with that device id (see listMicrophones())
// The Qt backends need a QCoreApplication (or QGuiApplication/QApplication) to exist.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Status of a queue operation: 0 on success, a negative code otherwise (printable with %d).
enum AudioQueueStatus : int {
    kAudioQueueOk = 0,
    kAudioQueueErrInvalidParameter = -1,
    kAudioQueueErrUnsupportedFormat = -2,
    kAudioQueueErrNoApplication = -3,  // a Qt backend without a QCoreApplication
    kAudioQueueErrCannotStart = -4,    // the backend could not start (no device, no server)
    kAudioQueueErrDisposed = -5,
    kAudioQueueErrBufferNotOwned = -6,
    kAudioQueueErrBufferEnqueued = -7,  // enqueued twice
    kAudioQueueErrWrongThread = -8,     // dispose from the queue's own thread
};
const char* audioQueueStatusText(int status);

constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 4;
constexpr uint32_t kAudioFormatFlagIsPacked = 8;

// The stream description. The queue takes 8000 or 48000 Hz, linear PCM, signed integer |
// packed, 2 bytes per packet and frame, 1 frame per packet, 1 channel, 16 bits; nothing else.
struct AudioStreamFormat {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;

    // The format the queue takes, at `sampleRate`.
    static AudioStreamFormat mono16(uint32_t sampleRate);
};

// The rates the queue takes: the narrow one the stored projects keep, and a microphone's own.
constexpr uint32_t kNarrowSampleRate = 8000;
constexpr uint32_t kWideSampleRate = 48000;

// The host time (100 ns units) that `samples` at `sampleRate` last, to the nearest unit.
constexpr uint64_t hostTicksOfSamples(uint64_t samples, uint32_t sampleRate) {
    return (samples * 10'000'000 + sampleRate / 2) / sampleRate;
}

// A buffer belongs to the queue that allocated it and lives until the queue is disposed.
struct AudioQueueBuffer {
    uint32_t capacity = 0;  // bytes, fixed at allocation
    void* data = nullptr;
    uint32_t byteSize = 0;     // bytes filled; the callback gets capacity (one full buffer)
    void* userData = nullptr;  // free for the caller
};

class AudioInputQueue;
class AudioInputBackend;

// One filled buffer; `startTime` is the host time (100 ns units) of its first sample.
// Sample n of a run is at the run's start time + hostTicksOfSamples(n, rate).
using AudioInputCallback = void (*)(void* userData, AudioInputQueue* queue,
                                    AudioQueueBuffer* buffer, uint64_t startTime);
// Running-state change: true when the queue starts running (before its first buffer), false
// when it stops (after its last buffer).
using AudioRunningListener = void (*)(void* userData, AudioInputQueue* queue, bool running);

// What the input has lately taken in, for a level meter and for telling a silent microphone:
// the queue's ingest updates it, whoever reads the peak resets it.
struct InputMeter {
    std::atomic<int32_t> peak{0};            // largest magnitude since the last takePeak()
    std::atomic<uint64_t> lastSoundTime{0};  // host time of the last input not all zeros
    int32_t takePeak() { return peak.exchange(0); }
};

// Told, on the backend's thread, of every run of input the queue takes in: the host time it
// came and how many samples (at `sampleRate`) the queue has taken in since it started.
using IngestObserver =
    std::function<void(uint64_t arrival, uint64_t samplesTaken, uint32_t sampleRate)>;

class AudioInputQueue {
  public:
    // New input for `format` on the backend named by `backendId` (empty: "auto", resolved
    // quietly).
    // The queue is created stopped, with its delivery thread waiting.
    static AudioQueueStatus newInput(const AudioStreamFormat& format, AudioInputCallback callback,
                                     void* userData, std::unique_ptr<AudioInputQueue>* outQueue,
                                     std::string_view backendId = {});
    // dispose(true). Never from the queue's own callback or listener.
    ~AudioInputQueue();
    AudioInputQueue(const AudioInputQueue&) = delete;
    AudioInputQueue& operator=(const AudioInputQueue&) = delete;

    // A buffer of `byteCapacity` bytes (even, at least 2), owned by the queue.
    AudioQueueStatus allocateBuffer(uint32_t byteCapacity, AudioQueueBuffer** outBuffer);
    // Hands a buffer to the queue to be filled; buffers fill in the order they were enqueued.
    // Any thread, the callback's included.
    AudioQueueStatus enqueueBuffer(AudioQueueBuffer* buffer);

    AudioQueueStatus addRunningListener(AudioRunningListener listener, void* userData);

    // Starts the backend; returns its status when it cannot start (the listener hears nothing).
    // Starting a running queue does nothing.
    AudioQueueStatus start();
    // immediate: input ends now, filled buffers not yet delivered go back to the enqueued ones
    //   undelivered, and the listener has heard the stop when this returns (unless called
    //   from the queue's own thread, where it hears it right after the current callback).
    // not immediate: input ends now and this returns at once; the buffers already filled are
    //   still delivered, then the listener hears the stop.
    // A partly filled buffer is never delivered: it stays enqueued and fills afresh.
    AudioQueueStatus stop(bool immediate);
    // Ends the queue for good and frees its buffers. immediate: what is still to be delivered
    // is dropped and the listener hears nothing more; not immediate: filled buffers and the
    // stop are delivered first. Returns once the queue's thread has ended, so never from it.
    AudioQueueStatus dispose(bool immediate);

    bool isRunning() const;
    // Overruns: input that arrived while no enqueued buffer was free. Each run of dropped
    // input counts once (and is logged once); droppedSamples() counts every sample lost.
    uint64_t overrunCount() const;
    uint64_t droppedSamples() const;
    // The backend's id as given to newInput (after the selection was applied).
    const std::string& backendId() const { return backendId_; }
    // Samples a second, as the format given to newInput.
    uint32_t sampleRate() const { return sampleRate_; }
    // True on the queue's own (delivery) thread.
    bool isQueueThread() const;
    // Who else hears of each run of input: a level meter that outlives the queue, and an
    // observer of the input's pace (either may be null). Before start() only.
    void setListeners(InputMeter* meter, IngestObserver observer) {
        meter_ = meter;
        observer_ = std::move(observer);
    }

    // For backends: `count` samples whose first is at host time `firstSampleTime`.
    void ingest(const int16_t* samples, size_t count, uint64_t firstSampleTime);
    // For backends: the input ended on its own (device gone, server died).
    void backendStopped(const char* why);

  private:
    enum class EventKind { Buffer, Running, Stopped };
    struct Event {
        EventKind kind;
        AudioQueueBuffer* buffer;
        uint64_t time;
        uint64_t serial;
    };
    struct Listener {
        AudioRunningListener fn;
        void* userData;
    };
    enum class State { Stopped, Starting, Running };

    AudioInputQueue(AudioInputCallback callback, void* userData,
                    std::unique_ptr<AudioInputBackend> backend, std::string backendId,
                    uint32_t sampleRate);
    void deliveryLoop();
    uint64_t pushEventLocked(EventKind kind, AudioQueueBuffer* buffer, uint64_t time);
    void returnUndeliveredLocked(uint64_t fromSerial = 0);
    bool ownsLocked(const AudioQueueBuffer* buffer) const;
    bool isEnqueuedLocked(const AudioQueueBuffer* buffer) const;

    const AudioInputCallback callback_;
    void* const userData_;
    std::unique_ptr<AudioInputBackend> backend_;
    const std::string backendId_;
    const uint32_t sampleRate_;

    std::mutex controlLock_;  // serialises start, stop and dispose

    mutable std::mutex lock_;            // everything below
    std::condition_variable wake_;       // delivery thread: events or quit
    std::condition_variable delivered_;  // waiters for an event to be delivered
    std::vector<std::unique_ptr<AudioQueueBuffer>> buffers_;
    std::vector<std::unique_ptr<int16_t[]>> storage_;
    std::deque<AudioQueueBuffer*> free_;  // enqueued; the front one is being filled
    std::deque<Event> events_;
    std::vector<Listener> listeners_;
    State state_ = State::Stopped;
    bool capturing_ = false;
    bool holdDelivery_ = false;
    bool quit_ = false;
    bool disposed_ = false;  // dispose began
    bool released_ = false;  // dispose ended: buffers freed
    uint32_t fillSamples_ = 0;
    uint64_t fillStartTime_ = 0;
    uint64_t samplesTaken_ = 0;  // since the last start
    bool overrunActive_ = false;
    uint64_t overrunCount_ = 0;
    uint64_t droppedSamples_ = 0;
    uint64_t nextSerial_ = 1;
    uint64_t deliveredSerial_ = 0;

    // Set before start(), read by ingest on the backend's thread.
    InputMeter* meter_ = nullptr;
    IngestObserver observer_;

    std::thread delivery_;
    std::atomic<std::thread::id> deliveryId_{};
};

// Base of the input producers. start() begins calling queue->ingest from the backend's own
// thread; stop() ends that before it returns (flush: first hand over what was taken in up to
// now). Both are called by the queue with no lock held, never concurrently.
class AudioInputBackend {
  public:
    virtual ~AudioInputBackend() = default;
    virtual AudioQueueStatus start(AudioInputQueue* queue) = 0;
    virtual void stop(bool flush) = 0;
};
