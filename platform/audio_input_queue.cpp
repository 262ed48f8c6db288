/*
 * Gathers a backend's samples into fixed-size buffers and hands the full ones over in order.
 * ingest, on the backend's thread, fills the front buffer of free_ and moves it to events_ once
 * full; deliveryLoop takes events one by one and runs the callback, from which enqueueBuffer can
 * put the buffer back on free_. Running and stopped changes pass through the same events_, which
 * keeps them in order with the buffers. Where both locks are held, controlLock_ is taken before
 * lock_, and the backend is started and stopped with lock_ free because ingest needs it.
 */
#include "platform/audio_input_queue.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "platform/audio_backends.h"
#include "platform/devices.h"
#include "platform/host_clock.h"

const char* audioQueueStatusText(int status) {
    switch (status) {
        case kAudioQueueOk:
            return "ok";
        case kAudioQueueErrInvalidParameter:
            return "invalid parameter";
        case kAudioQueueErrUnsupportedFormat:
            return "unsupported format";
        case kAudioQueueErrNoApplication:
            return "no Qt application object";
        case kAudioQueueErrCannotStart:
            return "the input cannot start";
        case kAudioQueueErrDisposed:
            return "the queue is disposed";
        case kAudioQueueErrBufferNotOwned:
            return "the buffer belongs to no queue or another";
        case kAudioQueueErrBufferEnqueued:
            return "the buffer is enqueued already";
        case kAudioQueueErrWrongThread:
            return "not allowed on the queue's own thread";
    }
    return "unknown status";
}

AudioStreamFormat AudioStreamFormat::mono16(uint32_t sampleRate) {
    AudioStreamFormat f;
    f.sampleRate = sampleRate;
    f.formatId = kAudioFormatLinearPCM;
    f.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.bytesPerPacket = 2;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 2;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

// The rate is compared as a double before the cast: 8000.5 is refused here, where the cast alone
// would cut it to 8000 and let it pass.
static bool isSupported(const AudioStreamFormat& f) {
    if (f.sampleRate != kNarrowSampleRate && f.sampleRate != kWideSampleRate) return false;
    const AudioStreamFormat want = AudioStreamFormat::mono16(uint32_t(f.sampleRate));
    return f.formatId == want.formatId && f.formatFlags == want.formatFlags &&
           f.bytesPerPacket == want.bytesPerPacket && f.framesPerPacket == want.framesPerPacket &&
           f.bytesPerFrame == want.bytesPerFrame && f.channelsPerFrame == want.channelsPerFrame &&
           f.bitsPerChannel == want.bitsPerChannel;
}

AudioQueueStatus AudioInputQueue::newInput(const AudioStreamFormat& format,
                                           AudioInputCallback callback, void* userData,
                                           std::unique_ptr<AudioInputQueue>* outQueue,
                                           std::string_view backendId) {
    if (!outQueue || !callback) return kAudioQueueErrInvalidParameter;
    // Cleared before the later checks, so a failure past this point leaves a null queue. A queue
    // the caller still had there is destroyed first.
    outQueue->reset();
    if (!isSupported(format)) return kAudioQueueErrUnsupportedFormat;
    std::string id = backendId.empty() ? std::string("auto") : std::string(backendId);
    // backendId() therefore reports the resolved id, not "auto".
    if (id == "auto") id = resolveMicrophone(id).id;
    std::unique_ptr<AudioInputBackend> backend;
    const AudioQueueStatus status = makeAudioInputBackend(id, &backend);
    if (status != kAudioQueueOk) return status;
    outQueue->reset(new AudioInputQueue(callback, userData, std::move(backend), std::move(id),
                                        uint32_t(format.sampleRate)));
    return kAudioQueueOk;
}

AudioInputQueue::AudioInputQueue(AudioInputCallback callback, void* userData,
                                 std::unique_ptr<AudioInputBackend> backend, std::string backendId,
                                 uint32_t sampleRate)
    : callback_(callback),
      userData_(userData),
      backend_(std::move(backend)),
      backendId_(std::move(backendId)),
      sampleRate_(sampleRate) {
    // Started in the body, when the lock, the conditions and the deque the loop uses are all
    // constructed. No event exists yet, so no callback can run before deliveryId_ is set.
    delivery_ = std::thread([this] { deliveryLoop(); });
    deliveryId_ = delivery_.get_id();
}

AudioInputQueue::~AudioInputQueue() {
    if (isQueueThread()) {
        // Destroyed from its own callback: the thread cannot join itself, so let it go.
        logLine(LogLevel::Error, "audio", "audio input queue: destroyed from its own callback");
        backend_->stop(false);
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        delivery_.detach();
        return;
    }
    dispose(true);
}

bool AudioInputQueue::isQueueThread() const {
    return std::this_thread::get_id() == deliveryId_.load();
}

// Compares addresses only and never reads through the pointer, so a buffer of another queue can be
// asked about.
bool AudioInputQueue::ownsLocked(const AudioQueueBuffer* buffer) const {
    return std::any_of(buffers_.begin(), buffers_.end(),
                       [buffer](const auto& b) { return b.get() == buffer; });
}

// A buffer counts as enqueued while it waits to be filled and while it waits, full, for delivery.
// deliveryLoop removes the event before it runs the callback, so the callback may enqueue its own
// buffer again.
bool AudioInputQueue::isEnqueuedLocked(const AudioQueueBuffer* buffer) const {
    if (std::find(free_.begin(), free_.end(), buffer) != free_.end()) return true;
    return std::any_of(events_.begin(), events_.end(), [buffer](const Event& e) {
        return e.kind == EventKind::Buffer && e.buffer == buffer;
    });
}

AudioQueueStatus AudioInputQueue::allocateBuffer(uint32_t byteCapacity,
                                                 AudioQueueBuffer** outBuffer) {
    if (!outBuffer) return kAudioQueueErrInvalidParameter;
    *outBuffer = nullptr;
    // Samples are two bytes each, so an odd capacity would end in half a sample, and zero would
    // give a buffer that can never take one.
    if (byteCapacity < 2 || byteCapacity % 2 != 0) return kAudioQueueErrInvalidParameter;
    auto samples = std::make_unique<int16_t[]>(byteCapacity / 2);
    auto buffer = std::make_unique<AudioQueueBuffer>();
    buffer->capacity = byteCapacity;
    buffer->data = samples.get();
    std::lock_guard<std::mutex> guard(lock_);
    if (disposed_) return kAudioQueueErrDisposed;
    *outBuffer = buffer.get();
    // Both vectors hold pointers, so the addresses given to the caller stay valid when the vectors
    // grow.
    buffers_.push_back(std::move(buffer));
    storage_.push_back(std::move(samples));
    return kAudioQueueOk;
}

AudioQueueStatus AudioInputQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
    if (!buffer) return kAudioQueueErrInvalidParameter;
    std::lock_guard<std::mutex> guard(lock_);
    // While a dispose is still delivering, callbacks may hand their buffers back as usual.
    if (released_) return kAudioQueueErrDisposed;
    // Ownership comes before anything is written, so a foreign buffer is left untouched.
    if (!ownsLocked(buffer)) return kAudioQueueErrBufferNotOwned;
    if (isEnqueuedLocked(buffer)) return kAudioQueueErrBufferEnqueued;
    buffer->byteSize = 0;
    free_.push_back(buffer);
    return kAudioQueueOk;
}

AudioQueueStatus AudioInputQueue::addRunningListener(AudioRunningListener listener,
                                                     void* userData) {
    if (!listener) return kAudioQueueErrInvalidParameter;
    std::lock_guard<std::mutex> guard(lock_);
    if (disposed_) return kAudioQueueErrDisposed;
    // The new listener is not told the present state; it hears the changes delivered from now on.
    listeners_.push_back({listener, userData});
    return kAudioQueueOk;
}

// Serials rise by one from 1, in delivery order. start uses them to undo its own events, and stop
// to wait for its own. The caller holds lock_.
uint64_t AudioInputQueue::pushEventLocked(EventKind kind, AudioQueueBuffer* buffer, uint64_t time) {
    const uint64_t serial = nextSerial_++;
    events_.push_back({kind, buffer, time, serial});
    wake_.notify_all();
    return serial;
}

// The default of 0 takes back every filled buffer, since serials start at 1; running and stopped
// events stay queued. The front of free_ may change, so callers set fillSamples_ to 0 first.
void AudioInputQueue::returnUndeliveredLocked(uint64_t fromSerial) {
    // Filled but undelivered buffers become free again ahead of the rest, oldest first.
    std::vector<AudioQueueBuffer*> back;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->kind == EventKind::Buffer && it->serial >= fromSerial) {
            back.push_back(it->buffer);
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    // Pushing to the front in reverse keeps the order: with A and B undelivered and C free, B goes
    // in first, then A, giving A, B, C.
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        (*it)->byteSize = 0;
        free_.push_front(*it);
    }
}

AudioQueueStatus AudioInputQueue::start() {
    std::lock_guard<std::mutex> control(controlLock_);
    uint64_t startSerial = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (disposed_) return kAudioQueueErrDisposed;
        if (state_ != State::Stopped) return kAudioQueueOk;
        state_ = State::Starting;
        // Set before the backend starts, because input may arrive before its start returns and
        // ingest ignores it unless this is set.
        capturing_ = true;
        holdDelivery_ = true;  // the listener hears "running" only once the start succeeded
        fillSamples_ = 0;
        samplesTaken_ = 0;
        overrunActive_ = false;
        // Queued ahead of the backend's start, so its serial is lower than that of the first
        // buffer and the listener hears it first.
        startSerial = pushEventLocked(EventKind::Running, nullptr, 0);
    }
    const AudioQueueStatus status = backend_->start(this);
    std::lock_guard<std::mutex> guard(lock_);
    holdDelivery_ = false;
    if (status != kAudioQueueOk) {
        capturing_ = false;
        state_ = State::Stopped;
        fillSamples_ = 0;
        // Undo this start only; what an earlier run left for delivery stays.
        returnUndeliveredLocked(startSerial);
        // Drops the running event, and a stopped event too if the backend reported its end during
        // the failed start.
        events_.erase(std::remove_if(events_.begin(), events_.end(),
                                     [&](const Event& e) { return e.serial >= startSerial; }),
                      events_.end());
        return status;
    }
    // backendStopped may have set Stopped while the backend was starting; that must not be
    // overwritten.
    if (state_ == State::Starting) state_ = State::Running;
    wake_.notify_all();
    return kAudioQueueOk;
}

AudioQueueStatus AudioInputQueue::stop(bool immediate) {
    std::unique_lock<std::mutex> control(controlLock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (disposed_) return kAudioQueueErrDisposed;
    }
    // Also when the input ended on its own: the backend may still hold its device.
    backend_->stop(!immediate);
    // capturing_ is cleared only after the backend has stopped, since ingest would otherwise
    // ignore the input that a flush hands over.
    std::unique_lock<std::mutex> guard(lock_);
    const bool wasRunning = capturing_;
    capturing_ = false;
    fillSamples_ = 0;
    if (immediate) returnUndeliveredLocked();
    if (!wasRunning) return kAudioQueueOk;  // stopped on its own: the listener heard it
    state_ = State::Stopped;
    const uint64_t serial = pushEventLocked(EventKind::Stopped, nullptr, 0);
    if (immediate && !isQueueThread()) {
        // A callback still in progress may itself call start or stop, which need controlLock_.
        // Holding it during the wait would block that callback, and with it the event waited for.
        control.unlock();
        delivered_.wait(guard, [&] { return deliveredSerial_ >= serial || quit_; });
    }
    return kAudioQueueOk;
}

AudioQueueStatus AudioInputQueue::dispose(bool immediate) {
    // The thread is joined below, and a thread cannot join itself.
    if (isQueueThread()) return kAudioQueueErrWrongThread;
    {
        std::lock_guard<std::mutex> control(controlLock_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (disposed_) return kAudioQueueOk;
            disposed_ = true;  // from here on enqueue and friends fail
        }
        backend_->stop(!immediate);
        std::unique_lock<std::mutex> guard(lock_);
        capturing_ = false;
        fillSamples_ = 0;
        if (immediate) {
            events_.clear();
        } else if (state_ != State::Stopped) {
            pushEventLocked(EventKind::Stopped, nullptr, 0);
        }
        state_ = State::Stopped;
        // Does not discard events: deliveryLoop ends only once events_ is empty, so a dispose that
        // is not immediate still delivers what is queued.
        quit_ = true;
        wake_.notify_all();
    }
    // Joined with both locks released, because the delivery thread needs lock_ to finish and its
    // last callbacks may call back into the queue.
    if (delivery_.joinable()) delivery_.join();
    std::lock_guard<std::mutex> guard(lock_);
    // Set only after the last callback has returned; from here enqueueBuffer refuses, and the
    // buffer pointers callers still hold are no longer valid.
    released_ = true;
    free_.clear();
    events_.clear();
    listeners_.clear();
    buffers_.clear();
    storage_.clear();
    delivered_.notify_all();
    return kAudioQueueOk;
}

bool AudioInputQueue::isRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    // True already while the backend is starting, and false as soon as input ends, even if filled
    // buffers still await delivery.
    return capturing_;
}

uint64_t AudioInputQueue::overrunCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return overrunCount_;
}

uint64_t AudioInputQueue::droppedSamples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return droppedSamples_;
}

void AudioInputQueue::ingest(const int16_t* samples, size_t count, uint64_t firstSampleTime) {
    const uint64_t arrival = hostTime100ns();
    int32_t peak = 0;
    // Widened to 32 bits first, because the magnitude of -32768 does not fit in 16.
    for (size_t k = 0; k < count; ++k) peak = std::max(peak, std::abs(int32_t(samples[k])));
    if (InputMeter* meter = meter_) {
        if (peak > 0) meter->lastSoundTime = arrival;
        // Raises the peak but never lowers it. A failed exchange reloads seen, so the loop also
        // ends when another thread has stored a larger value.
        for (int32_t seen = meter->peak;
             peak > seen && !meter->peak.compare_exchange_weak(seen, peak);) {
        }
    }

    bool newOverrun = false;
    uint64_t overruns = 0;
    uint64_t taken = 0;
    size_t i = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Input outside a run is ignored and does not count as dropped.
        if (!capturing_) return;
        while (i < count) {
            if (free_.empty()) {
                // If 100 samples come and 60 fit, 40 are dropped and one overrun counted. Further
                // calls that find no buffer add to the dropped samples only, until a buffer is
                // free again.
                droppedSamples_ += count - i;
                if (!overrunActive_) {
                    overrunActive_ = true;
                    ++overrunCount_;
                    newOverrun = true;
                    overruns = overrunCount_;
                }
                break;
            }
            overrunActive_ = false;
            AudioQueueBuffer* buffer = free_.front();
            const uint32_t bufferSamples = buffer->capacity / 2;
            // A buffer can begin in the middle of a run. At 8000 Hz, one starting at i = 80 is
            // stamped 100000 units, or 10 ms, after firstSampleTime.
            if (fillSamples_ == 0)
                fillStartTime_ = firstSampleTime + hostTicksOfSamples(i, sampleRate_);
            // With 1500 of 1600 samples filled and 240 arriving, 100 complete this buffer and the
            // next pass puts 140 into the following one.
            const size_t n = std::min<size_t>(count - i, bufferSamples - fillSamples_);
            std::memcpy(static_cast<int16_t*>(buffer->data) + fillSamples_, samples + i,
                        n * sizeof(int16_t));
            fillSamples_ += uint32_t(n);
            i += n;
            if (fillSamples_ == bufferSamples) {
                buffer->byteSize = buffer->capacity;
                free_.pop_front();
                fillSamples_ = 0;
                pushEventLocked(EventKind::Buffer, buffer, fillStartTime_);
            }
        }
        samplesTaken_ += i;
        taken = samplesTaken_;
    }
    // Called after lock_ is released, so the observer may query the queue. A run dropped whole is
    // not reported.
    if (observer_ && i > 0) observer_(arrival, taken, sampleRate_);
    if (newOverrun) {
        logLine(LogLevel::Warning, "audio",
                "audio input queue (%s): overrun %llu, no enqueued buffer, input dropped",
                backendId_.c_str(), static_cast<unsigned long long>(overruns));
    }
}

void AudioInputQueue::backendStopped(const char* why) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Lets only the first end of a run through, so the listener does not hear a second stop.
        if (!capturing_) return;
        capturing_ = false;
        fillSamples_ = 0;
        state_ = State::Stopped;
        pushEventLocked(EventKind::Stopped, nullptr, 0);
    }
    logLine(LogLevel::Warning, "audio", "audio input queue (%s): input stopped: %s",
            backendId_.c_str(), why);
}

void AudioInputQueue::deliveryLoop() {
    // Linux allows at most 15 characters in a thread name.
    pthread_setname_np(pthread_self(), "kestrel-aqueue");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return quit_ || (!holdDelivery_ && !events_.empty()); });
        // Quitting with events left falls through and delivers them, unless delivery is held.
        if (events_.empty() || holdDelivery_) {
            if (quit_) break;
            continue;
        }
        const Event event = events_.front();
        events_.pop_front();
        if (event.kind == EventKind::Buffer) {
            guard.unlock();
            callback_(userData_, this, event.buffer, event.time);
            guard.lock();
        } else {
            // Copied because the lock is released during the calls, when addRunningListener could
            // grow the vector.
            const std::vector<Listener> listeners = listeners_;
            guard.unlock();
            for (const Listener& l : listeners)
                l.fn(l.userData, this, event.kind == EventKind::Running);
            guard.lock();
        }
        // Recorded after the calls return, so a waiting stop knows the listener has finished.
        deliveredSerial_ = event.serial;
        delivered_.notify_all();
    }
    // Higher than any serial given out, so no waiter stays behind when the thread ends.
    deliveredSerial_ = nextSerial_;
    delivered_.notify_all();
}
