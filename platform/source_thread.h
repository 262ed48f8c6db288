#pragma once
// A camera source's own thread and how it ends: the thread sleeps until host times and learns
// of stop() at once, also from within a library's blocking call that polls stopRequested().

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
    // On the thread: sleeps until host time `time` (100 ns units); false when stop() came first.
    bool waitUntil(uint64_t time);

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};
