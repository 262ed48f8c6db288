// Sound sources that need no device: zeros, or the sync tone, produced at the pace of the host
// clock. Sample n of a run is at the run's start + n * 1250 exactly; it is handed over once the
// clock has passed it, in small chunks, so buffers fill as fast as a real microphone's would.

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio_backends.h"
#include "platform/host_clock.h"

int16_t toneSampleAt(uint64_t time) {
    if (!isSyncMarkTime(time)) return 0;
    const double phase = double(time % kTonePeriod) / double(kTonePeriod);
    return int16_t(std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * phase)));
}

namespace {

constexpr uint64_t kChunkSamples = 80;         // wake every 10 ms
constexpr uint64_t kMaxSamplesPerCall = 8000;  // catching up after a stall: one second at a time

class ClockPacedBackend final : public AudioInputBackend {
  public:
    explicit ClockPacedBackend(bool tone) : tone_(tone) {}
    ~ClockPacedBackend() override { stop(false); }

    AudioQueueStatus start(AudioInputQueue* queue) override {
        stop(false);
        queue_ = queue;
        startTime_ = hostTime100ns();
        produced_ = 0;
        stopRequested_ = false;
        flush_ = false;
        thread_ = std::thread([this] { run(); });
        return kAudioQueueOk;
    }

    void stop(bool flush) override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopRequested_ = true;
            flush_ = flush;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void run() {
        pthread_setname_np(pthread_self(), tone_ ? "kestrel-tone" : "kestrel-silence");
        std::vector<int16_t> chunk;
        for (;;) {
            bool finish = false;
            {
                std::unique_lock<std::mutex> guard(lock_);
                const uint64_t deadline =
                    startTime_ + (produced_ + kChunkSamples) * kHostTicksPerSample;
                const auto when =
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline * 100));
                wake_.wait_until(guard, when, [&] { return stopRequested_; });
                if (stopRequested_) {
                    if (!flush_) return;
                    finish = true;
                }
            }
            produceUpTo(hostTime100ns(), &chunk);
            if (finish) return;
        }
    }

    // Hands over every sample whose time has fully passed by `now`.
    void produceUpTo(uint64_t now, std::vector<int16_t>* chunk) {
        const uint64_t due = (now - startTime_) / kHostTicksPerSample;
        while (produced_ < due) {
            const uint64_t n = std::min(due - produced_, kMaxSamplesPerCall);
            const uint64_t first = startTime_ + produced_ * kHostTicksPerSample;
            chunk->assign(n, 0);
            if (tone_) {
                for (uint64_t i = 0; i < n; ++i)
                    (*chunk)[i] = toneSampleAt(first + i * kHostTicksPerSample);
            }
            queue_->ingest(chunk->data(), n, first);
            produced_ += n;
        }
    }

    const bool tone_;
    AudioInputQueue* queue_ = nullptr;
    uint64_t startTime_ = 0;
    uint64_t produced_ = 0;  // pacing thread only, while it runs
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool flush_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioInputBackend> makeClockPacedBackend(bool tone) {
    return std::make_unique<ClockPacedBackend>(tone);
}

AudioQueueStatus makeAudioInputBackend(const std::string& id,
                                       std::unique_ptr<AudioInputBackend>* out) {
    out->reset();
    if (id.empty()) return kAudioQueueErrInvalidParameter;
    if (id == "silence" || id == "tone") {
        *out = makeClockPacedBackend(id == "tone");
        return kAudioQueueOk;
    }
    *out = makeQtMicrophoneBackend(id);
    return *out ? kAudioQueueOk : kAudioQueueErrNoApplication;
}
