/*
 * Test helper that turns the queue's asynchronous callbacks into data a test can wait for and
 * check. makeRecordedQueue registers both static functions with the recorder as their user
 * pointer, so the recorder must outlive the queue's use of it. The callbacks append under one
 * mutex and signal; the waiting functions sleep on that signal, and the take functions copy the
 * results out for checks such as expectOneRun. The queue is returned filled but not started.
 */
#pragma once
// Records what an AudioInputQueue hands out: every buffer with its samples, time, arrival and
// thread, and every running-state change in order with the buffers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_input_queue.h"
#include "platform/host_clock.h"

struct QueueRecorder {
    struct Delivery {
        std::vector<int16_t> samples;
        uint64_t startTime;
        uint64_t arrival;
        std::thread::id thread;
        AudioQueueBuffer* buffer;
    };
    struct StateChange {
        bool running;
        size_t deliveriesBefore;  // buffers delivered before the change was heard
        std::thread::id thread;
    };

    // Guards both vectors and the callback's reading of the two settings below, so a test that
    // changes those while the queue runs must hold it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
    std::vector<StateChange> states;
    bool reenqueue = true;
    std::chrono::milliseconds callbackDelay{0};

    static void callback(void* user, AudioInputQueue* queue, AudioQueueBuffer* buffer,
                         uint64_t startTime) {
        auto* self = static_cast<QueueRecorder*>(user);
        // Read before the copy and the lock, so neither adds to the arrival time.
        const uint64_t arrival = hostTime100ns();
        const auto* data = static_cast<const int16_t*>(buffer->data);
        // The samples are copied because the buffer goes back to the queue below and may be
        // refilled. Two bytes make a sample: a byteSize of 320 gives 160.
        Delivery d{std::vector<int16_t>(data, data + buffer->byteSize / 2), startTime, arrival,
                   std::this_thread::get_id(), buffer};
        bool reenqueue;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->deliveries.push_back(std::move(d));
            reenqueue = self->reenqueue;
            delay = self->callbackDelay;
        }
        self->changed.notify_all();
        // Sleeping and enqueueing happen outside the lock, so waiting tests see this delivery at
        // once, before its buffer is back in the queue.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (reenqueue) {
            EXPECT_EQ(queue->enqueueBuffer(buffer), kAudioQueueOk);
        }
    }

    static void listener(void* user, AudioInputQueue*, bool running) {
        auto* self = static_cast<QueueRecorder*>(user);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            // The count is read under the lock that guards deliveries, which fixes the order: a
            // change heard after three buffers stores 3.
            self->states.push_back({running, self->deliveries.size(), std::this_thread::get_id()});
        }
        self->changed.notify_all();
    }

    // Waits (generously) until `done` holds; false on timeout.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock);
        // The condition runs with the lock held, so it must read the vectors directly; calling
        // deliveryCount() there would lock the mutex twice.
        return changed.wait_for(guard, timeout, done);
    }
    bool waitForDeliveries(size_t n) {
        return waitFor([&] { return deliveries.size() >= n; });
    }
    bool waitForStates(size_t n) {
        return waitFor([&] { return states.size() >= n; });
    }
    size_t deliveryCount() {
        std::lock_guard<std::mutex> guard(lock);
        return deliveries.size();
    }
    std::vector<Delivery> takeDeliveries() {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy and clears nothing, so later counts still include these deliveries.
        return deliveries;
    }
    std::vector<StateChange> takeStates() {
        std::lock_guard<std::mutex> guard(lock);
        return states;
    }
};

// One run heard by the listener on the queue's thread: running before the first of
// `deliveries` buffers, stopped after the last.
inline void expectOneRun(const std::vector<QueueRecorder::StateChange>& states, size_t deliveries,
                         std::thread::id queueThread) {
    // A failed assertion leaves only this function, before the indexing below; the caller goes on.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].running);
    EXPECT_EQ(states[0].deliveriesBefore, 0u);
    EXPECT_FALSE(states[1].running);
    EXPECT_EQ(states[1].deliveriesBefore, deliveries);
    EXPECT_EQ(states[0].thread, queueThread);
}

// A new queue on `backend` at `rate` wired to `recorder`, with `count` buffers of `bytes`
// enqueued.
inline std::unique_ptr<AudioInputQueue> makeRecordedQueue(
    const char* backend, QueueRecorder* recorder, int count, uint32_t bytes,
    std::vector<AudioQueueBuffer*>* out = nullptr, uint32_t rate = kNarrowSampleRate) {
    std::unique_ptr<AudioInputQueue> queue;
    EXPECT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(rate), QueueRecorder::callback,
                                        recorder, &queue, backend),
              kAudioQueueOk);
    if (!queue) return nullptr;
    // Added before any buffer is enqueued, so the first running change is heard.
    EXPECT_EQ(queue->addRunningListener(QueueRecorder::listener, recorder), kAudioQueueOk);
    for (int i = 0; i < count; ++i) {
        AudioQueueBuffer* buffer = nullptr;
        EXPECT_EQ(queue->allocateBuffer(bytes, &buffer), kAudioQueueOk);
        EXPECT_EQ(queue->enqueueBuffer(buffer), kAudioQueueOk);
        if (out) out->push_back(buffer);
    }
    return queue;
}
