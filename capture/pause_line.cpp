/*
 * Holds the stretches cut from a recording, in samples, and applies them to sound and pictures.
 * startPause() opens a cut and endPause() closes it; keep() counts each buffer as delivered and
 * splits it around the cuts, while recordedTime() takes the same cuts off a picture's time. The
 * public methods lock a mutex that is not recursive, so none may call another; samplesOf() and
 * timeOf() read the rate under the caller's lock.
 */
#include "capture/pause_line.h"

#include <algorithm>

namespace {
constexpr int64_t kTicksPerSecond = 10'000'000;
}

// To the nearest sample, so that a sample's own time comes back to it.
int64_t PauseLine::samplesOf(int64_t time) const {
    if (time < 0) return 0;
    // Whole seconds are converted apart from the rest to keep the products small. The added half
    // rounds: at 44100 Hz sample 1 has time 226, which plain truncation would turn back into
    // sample 0.
    return time / kTicksPerSecond * rate_ +
           (time % kTicksPerSecond * rate_ + kTicksPerSecond / 2) / kTicksPerSecond;
}

int64_t PauseLine::timeOf(int64_t samples) const {
    return samples / rate_ * kTicksPerSecond + samples % rate_ * kTicksPerSecond / rate_;
}

void PauseLine::newRecording(uint32_t sampleRate) {
    std::lock_guard<std::mutex> guard(lock_);
    // A rate of zero would make timeOf() divide by zero.
    rate_ = sampleRate == 0 ? 8000 : sampleRate;
    pauses_.clear();
    delivered_ = 0;
}

bool PauseLine::startPause(uint64_t host, int64_t soundTime) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!pauses_.empty() && pauses_.back().to < 0) return false;
    Pause p;
    p.from = std::max(samplesOf(soundTime), delivered_);
    // Keeps the cuts ordered and disjoint, which the early break in recordedTime() relies on.
    if (!pauses_.empty()) p.from = std::max(p.from, pauses_.back().to);
    p.pausedAt = host;
    pauses_.push_back(p);
    return true;
}

bool PauseLine::endPause(uint64_t host, int64_t soundTime) {
    std::lock_guard<std::mutex> guard(lock_);
    if (pauses_.empty() || pauses_.back().to >= 0) return false;
    Pause& p = pauses_.back();
    // Resuming before the sound reaches the cut can leave it empty (`to` equal to `from`), never
    // reversed.
    p.to = std::max({samplesOf(soundTime), delivered_, p.from});
    // Keeps the unsigned subtraction in pausedHostTime() from wrapping.
    p.resumedAt = std::max(host, p.pausedAt);
    return true;
}

bool PauseLine::paused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !pauses_.empty() && pauses_.back().to < 0;
}

bool PauseLine::held() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !pauses_.empty() && pauses_.back().to < 0 && pauses_.back().reached;
}

bool PauseLine::keep(int32_t count, std::vector<Span>* kept) {
    kept->clear();
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t begin = delivered_, end = delivered_ + std::max(count, 0);
    delivered_ = end;
    bool reached = false;
    if (!pauses_.empty() && pauses_.back().to < 0 && !pauses_.back().reached &&
        pauses_.back().from <= end)
        reached = pauses_.back().reached = true;
    int64_t at = begin;
    // Only the last few pauses can reach this buffer: the ones that end after its start.
    auto p = std::find_if(pauses_.begin(), pauses_.end(),
                          [&](const Pause& q) { return q.to < 0 || q.to > begin; });
    // Samples 1000 to 1480 with a pause from 1100 to 1300 give the spans {0, 100} and {300, 180}.
    // A pause still going on ends the loop, as nothing after its cut is kept.
    for (; at < end; ++p) {
        const int64_t cut = p == pauses_.end() ? end : std::min(std::max(p->from, at), end);
        if (cut > at) kept->push_back({int32_t(at - begin), int32_t(cut - at)});
        if (p == pauses_.end() || p->to < 0) break;
        at = std::max(at, p->to);
    }
    return reached;
}

int64_t PauseLine::delivered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return delivered_;
}

int64_t PauseLine::deliveredTime() const {
    std::lock_guard<std::mutex> guard(lock_);
    return timeOf(delivered_);
}

int64_t PauseLine::recordedTime(int64_t soundTime, bool* open) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (open) *open = false;
    const int64_t at = samplesOf(soundTime);
    int64_t left = 0;
    for (const Pause& p : pauses_) {
        if (at < p.from) break;
        if (p.to < 0 || at < p.to) {
            if (open) *open = p.to < 0;
            return kLeftOut;
        }
        left += timeOf(p.to) - timeOf(p.from);
    }
    // Clamped at zero, so a time before the start is not mistaken for kLeftOut.
    return std::max<int64_t>(0, soundTime - left);
}

uint64_t PauseLine::pausedHostTime(uint64_t now) const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t total = 0;
    for (const Pause& p : pauses_) {
        const uint64_t end = p.to < 0 ? std::max(now, p.pausedAt) : p.resumedAt;
        total += end - p.pausedAt;
    }
    return total;
}

uint64_t PauseLine::resumedAt() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Searched from the newest, since the last pause may still be going on and have no resume yet.
    for (auto p = pauses_.rbegin(); p != pauses_.rend(); ++p)
        if (p->to >= 0) return p->resumedAt;
    return 0;
}
