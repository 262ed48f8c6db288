// Sound sources that need no device: zeros, or the sync tone, produced at the pace of the host
// clock, at the queue's rate. Sample n of a run is at the run's start + n / rate seconds (or,
// for a tone with a rate error, that over 1 + ppm / 10^6); it is handed over once the clock has
// passed it, in small chunks, so buffers fill as fast as a real microphone's would.

#include <pthread.h>

#include <charconv>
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

constexpr uint64_t kChunksPerSecond = 100;  // wake every 10 ms

class ClockPacedBackend final : public AudioInputBackend {
  public:
    ClockPacedBackend(bool tone, double ppm) : tone_(tone), error_(1.0 + ppm / 1e6) {}
    ~ClockPacedBackend() override { stop(false); }

    AudioQueueStatus start(AudioInputQueue* queue) override {
        stop(false);
        queue_ = queue;
        ticksPerSample_ = 1e7 / double(queue->sampleRate()) / error_;
        chunkSamples_ = queue->sampleRate() / kChunksPerSecond;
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
                wake_.wait_until(guard, hostTimeAsSteady(hostTimeOf(produced_ + chunkSamples_)),
                                 [&] { return stopRequested_; });
                if (stopRequested_) {
                    if (!flush_) return;
                    finish = true;
                }
            }
            produceUpTo(hostTime100ns(), &chunk);
            if (finish) return;
        }
    }

    // The host time at which sample `n` of the run is taken.
    uint64_t hostTimeOf(uint64_t n) const {
        return startTime_ + uint64_t(std::llround(double(n) * ticksPerSample_));
    }

    // Hands over every sample whose time has fully passed by `now`.
    void produceUpTo(uint64_t now, std::vector<int16_t>* chunk) {
        const uint64_t due = uint64_t(double(now - startTime_) / ticksPerSample_);
        // Catching up after a stall: a second at a time.
        const uint64_t most = chunkSamples_ * kChunksPerSecond;
        while (produced_ < due) {
            const uint64_t n = std::min(due - produced_, most);
            chunk->assign(n, 0);
            // The beeps stay at the host clock's whole seconds, whatever the rate.
            if (tone_) {
                for (uint64_t i = 0; i < n; ++i)
                    (*chunk)[i] = toneSampleAt(hostTimeOf(produced_ + i));
            }
            queue_->ingest(chunk->data(), n, hostTimeOf(produced_));
            produced_ += n;
        }
    }

    const bool tone_;
    const double error_;  // samples taken per sample the queue's rate names
    AudioInputQueue* queue_ = nullptr;
    double ticksPerSample_ = 1250.0;  // host time between samples, the error included
    uint64_t chunkSamples_ = 80;
    uint64_t startTime_ = 0;
    uint64_t produced_ = 0;  // pacing thread only, while it runs
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool flush_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioInputBackend> makeClockPacedBackend(bool tone, double ppm) {
    return std::make_unique<ClockPacedBackend>(tone, ppm);
}

bool parseToneId(std::string_view id, double* ppm) {
    if (id == "tone") {
        *ppm = 0;
        return true;
    }
    constexpr std::string_view kPrefix = "tone:ppm=";
    if (id.substr(0, kPrefix.size()) != kPrefix) return false;
    const std::string_view number = id.substr(kPrefix.size());
    if (number.empty()) return false;
    // A leading "+" is allowed, as people write a rate error.
    const std::string_view digits = number[0] == '+' ? number.substr(1) : number;
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    if (digits.data() != number.data() && value < 0) return false;  // "+-5"
    // Beyond 10 % it is no microphone's clock any more.
    if (value < -100000 || value > 100000) return false;
    *ppm = double(value);
    return true;
}

AudioQueueStatus makeAudioInputBackend(const std::string& id,
                                       std::unique_ptr<AudioInputBackend>* out) {
    out->reset();
    if (id.empty()) return kAudioQueueErrInvalidParameter;
    double ppm = 0;
    if (id == "silence" || parseToneId(id, &ppm)) {
        *out = makeClockPacedBackend(id != "silence", ppm);
        return kAudioQueueOk;
    }
    *out = makeQtMicrophoneBackend(id);
    return *out ? kAudioQueueOk : kAudioQueueErrNoApplication;
}
