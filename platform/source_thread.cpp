/*
 * Runs a source's body on one thread, whose waits end at a host time, a wake or a stop, whichever
 * comes first.
 */
#include "platform/source_thread.h"

#include <chrono>

#include "platform/host_clock.h"

void SourceThread::start(std::function<void()> body) {
    thread_ = std::thread(std::move(body));
}

void SourceThread::stop() {
    if (!thread_.joinable()) return;
    {
        // Set under the lock, so that the notify cannot fall between a waiter's check and its
        // sleep.
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    thread_.join();
    stopRequested_ = false;
    woken_ = false;
}

void SourceThread::wake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

bool SourceThread::waitUntil(uint64_t time) {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_until(guard, hostTimeAsSteady(time), [&] { return stopRequested_ || woken_; });
    woken_ = false;
    return !stopRequested_;
}
