#include "platform/source_thread.h"

#include <chrono>

void SourceThread::start(std::function<void()> body) {
    thread_ = std::thread(std::move(body));
}

void SourceThread::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    thread_.join();
    stopRequested_ = false;
}

bool SourceThread::waitUntil(uint64_t time) {
    std::unique_lock<std::mutex> guard(lock_);
    // steady_clock is CLOCK_MONOTONIC, the host clock's own.
    const auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(time * 100));
    return !wake_.wait_until(guard, when, [&] { return stopRequested_.load(); });
}
