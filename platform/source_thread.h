#pragma once
// A camera source's own thread and how it ends: the thread sleeps until host times and learns
// of stop() at once, also from within a library's blocking call that polls stopRequested(); a
// source whose library calls back when something came wakes it early with wake().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class SourceThread {
  public:
    ~SourceThread() { stop(); }

    // Runs `body` on a new thread; stop() the one before first.
    void start(std::function<void()> body);
    // Asks the thread to end, wakes it and waits for it; at once when none runs.
    void stop();
    // True while stop() waits for the thread.
    bool stopRequested() const { return stopRequested_; }
    // On the thread: sleeps until host time `time` (100 ns units), or a wake() since the last
    // wait; false when stop() came first.
    bool waitUntil(uint64_t time);
    // Any thread: ends the thread's current or next waitUntil early.
    void wake();

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stopRequested_{false};
    bool woken_ = false;  // under lock_
    std::thread thread_;
};
