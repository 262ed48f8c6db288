// The audio input queue on its clock-paced backends: buffers in real time on the queue's own
// thread, exact timestamps, the tone's beeps, stop and dispose, the listener, overruns.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "platform/audio_backends.h"
#include "platform/audio_input_queue.h"
#include "platform/host_clock.h"
#include "queue_recorder.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSamples = 400;  // 50 ms buffers
constexpr uint32_t kBytes = kSamples * 2;
constexpr uint64_t kBufferTicks = kSamples * 1250;
constexpr uint64_t kSecond = 10'000'000;

void expectConsecutive(const std::vector<QueueRecorder::Delivery>& d) {
    for (size_t i = 1; i < d.size(); ++i) {
        ASSERT_EQ(d[i].startTime, d[i - 1].startTime + d[i - 1].samples.size() * 1250)
            << "buffer " << i;
    }
}

void discard(void*, AudioInputQueue*, AudioQueueBuffer*, uint64_t) {}

TEST(AudioInputQueue, TakesOnlyMono16At8000Or48000) {
    struct Case {
        const char* name;
        void (*change)(AudioStreamFormat&);
    };
    const Case cases[] = {
        {"44100 Hz", [](AudioStreamFormat& f) { f.sampleRate = 44100; }},
        {"stereo",
         [](AudioStreamFormat& f) {
             f.channelsPerFrame = 2;
             f.bytesPerFrame = f.bytesPerPacket = 4;
         }},
        {"8 bits",
         [](AudioStreamFormat& f) {
             f.bitsPerChannel = 8;
             f.bytesPerFrame = f.bytesPerPacket = 1;
         }},
        {"float", [](AudioStreamFormat& f) { f.formatFlags = 1 | 8; }},
        {"big-endian", [](AudioStreamFormat& f) { f.formatFlags |= 2; }},
        {"not linear PCM", [](AudioStreamFormat& f) { f.formatId = 0x61616320; }},
        {"two frames per packet", [](AudioStreamFormat& f) { f.framesPerPacket = 2; }},
    };
    for (const Case& c : cases) {
        AudioStreamFormat format = AudioStreamFormat::mono16(kNarrowSampleRate);
        c.change(format);
        std::unique_ptr<AudioInputQueue> queue;
        EXPECT_EQ(AudioInputQueue::newInput(format, discard, nullptr, &queue, "silence"),
                  kAudioQueueErrUnsupportedFormat)
            << c.name;
        EXPECT_EQ(queue, nullptr) << c.name;
    }
    std::unique_ptr<AudioInputQueue> queue;
    EXPECT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), nullptr,
                                        nullptr, &queue, "silence"),
              kAudioQueueErrInvalidParameter);
    EXPECT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), discard,
                                        nullptr, &queue, "silence"),
              kAudioQueueOk);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->backendId(), "silence");
    EXPECT_EQ(queue->sampleRate(), 8000u);
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kWideSampleRate), discard,
                                        nullptr, &queue, "silence"),
              kAudioQueueOk);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->sampleRate(), 48000u);
}

TEST(AudioInputQueue, BufferRules) {
    std::unique_ptr<AudioInputQueue> a, b;
    ASSERT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), discard,
                                        nullptr, &a, "silence"),
              kAudioQueueOk);
    ASSERT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), discard,
                                        nullptr, &b, "tone"),
              kAudioQueueOk);
    AudioQueueBuffer* buffer = nullptr;
    for (uint32_t bad : {0u, 1u, 801u}) {
        EXPECT_EQ(a->allocateBuffer(bad, &buffer), kAudioQueueErrInvalidParameter) << bad;
        EXPECT_EQ(buffer, nullptr);
    }
    ASSERT_EQ(a->allocateBuffer(16384, &buffer), kAudioQueueOk);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity, 16384u);
    EXPECT_NE(buffer->data, nullptr);

    EXPECT_EQ(b->enqueueBuffer(buffer), kAudioQueueErrBufferNotOwned);
    EXPECT_EQ(a->enqueueBuffer(nullptr), kAudioQueueErrInvalidParameter);
    EXPECT_EQ(a->enqueueBuffer(buffer), kAudioQueueOk);
    EXPECT_EQ(a->enqueueBuffer(buffer), kAudioQueueErrBufferEnqueued);

    EXPECT_EQ(a->dispose(true), kAudioQueueOk);
    EXPECT_EQ(a->dispose(true), kAudioQueueOk);  // twice is harmless
    EXPECT_EQ(a->allocateBuffer(800, &buffer), kAudioQueueErrDisposed);
    EXPECT_EQ(a->start(), kAudioQueueErrDisposed);
    EXPECT_EQ(a->stop(true), kAudioQueueErrDisposed);
    EXPECT_EQ(a->addRunningListener(QueueRecorder::listener, nullptr), kAudioQueueErrDisposed);
}

class ClockPacedQueue : public ::testing::TestWithParam<const char*> {};

// Buffers come in real time (never before their last sample's time has passed), on one thread
// of the queue's own, with consecutive exact timestamps starting when the queue started; the
// listener hears "running" before the first buffer and "stopped" after the last.
TEST_P(ClockPacedQueue, DeliversInRealTimeOnItsOwnThread) {
    QueueRecorder recorder;
    auto queue = makeRecordedQueue(GetParam(), &recorder, 30, kBytes);
    ASSERT_NE(queue, nullptr);
    const uint64_t beforeStart = hostTime100ns();
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    const uint64_t afterStart = hostTime100ns();
    EXPECT_TRUE(queue->isRunning());
    std::this_thread::sleep_for(1200ms);
    const uint64_t beforeStop = hostTime100ns();
    ASSERT_EQ(queue->stop(true), kAudioQueueOk);
    EXPECT_FALSE(queue->isRunning());

    const auto d = recorder.takeDeliveries();
    const auto states = recorder.takeStates();
    ASSERT_GE(d.size(), 10u);
    expectConsecutive(d);
    EXPECT_GE(d[0].startTime, beforeStart);
    EXPECT_LE(d[0].startTime, afterStart);

    const uint64_t possible = (beforeStop - d[0].startTime) / kBufferTicks;
    EXPECT_LE(d.size(), possible + 1);  // the stop may land just after another buffer filled
    EXPECT_GE(d.size() + 8, possible) << "far behind real time";

    const std::thread::id queueThread = d[0].thread;
    EXPECT_NE(queueThread, std::this_thread::get_id());
    for (const auto& delivery : d) {
        EXPECT_EQ(delivery.samples.size(), kSamples);
        EXPECT_EQ(delivery.thread, queueThread);
        EXPECT_GE(delivery.arrival, delivery.startTime + kBufferTicks) << "delivered early";
        EXPECT_LE(delivery.arrival, delivery.startTime + kBufferTicks + kSecond / 2);
    }
    if (std::string(GetParam()) == "silence") {
        for (const auto& delivery : d)
            for (int16_t s : delivery.samples) ASSERT_EQ(s, 0);
    }
    expectOneRun(states, d.size(), queueThread);
    EXPECT_EQ(states[1].thread, queueThread);
    EXPECT_EQ(queue->overrunCount(), 0u);
    EXPECT_EQ(queue->droppedSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClockPacedQueue, ::testing::Values("silence", "tone"));

// The tone is silent except in the first 150 ms of every whole second of the host clock, where
// it is a 1 kHz sine of half full scale locked to the host clock; at either rate, its samples
// at exact times from the first.
TEST(AudioInputQueue, ToneBeepsAtWholeSeconds) {
    for (const uint32_t rate : {kNarrowSampleRate, kWideSampleRate}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        QueueRecorder recorder;
        const uint32_t bufferSamples = rate / 20;  // 50 ms
        auto queue = makeRecordedQueue("tone", &recorder, 30, bufferSamples * 2, nullptr, rate);
        ASSERT_NE(queue, nullptr);
        ASSERT_EQ(queue->start(), kAudioQueueOk);
        // 1.4 s of sound holds at least one whole beep, wherever it starts.
        ASSERT_TRUE(recorder.waitForDeliveries(28));
        queue->stop(true);
        const auto d = recorder.takeDeliveries();
        for (size_t i = 1; i < d.size(); ++i)
            ASSERT_EQ(d[i].startTime, d[0].startTime + hostTicksOfSamples(i * bufferSamples, rate));

        std::vector<int16_t> samples;
        for (const auto& delivery : d)
            samples.insert(samples.end(), delivery.samples.begin(), delivery.samples.end());
        const uint64_t t0 = d[0].startTime;
        auto timeOf = [&](size_t n) { return t0 + hostTicksOfSamples(n, rate); };
        auto inBeep = [&](size_t n) { return timeOf(n) % kSecond < 1'500'000; };

        for (size_t n = 0; n < samples.size(); ++n) {
            if (!inBeep(n)) {
                ASSERT_EQ(samples[n], 0) << "sample " << n << " outside a beep";
            }
        }
        int wholeBeeps = 0;
        for (size_t n = 1; n < samples.size(); ++n) {
            if (!inBeep(n) || inBeep(n - 1)) continue;
            size_t end = n;
            while (end < samples.size() && inBeep(end)) ++end;
            if (end == samples.size()) break;  // cut off by the stop
            ++wholeBeeps;
            EXPECT_NEAR(double(end - n), rate * 15 / 100, 1) << "a beep lasts 150 ms";
            // Within one sample's period of it, which whole ticks may round up to the period.
            EXPECT_LE(timeOf(n) % kSecond, hostTicksOfSamples(1, rate))
                << "a beep starts on the whole second";
            // Fit a 1 kHz sine with its phase taken from the host clock: all of the beep is in it.
            double sinPart = 0, cosPart = 0;
            for (size_t k = n; k < end; ++k) {
                const double phase = 2 * std::numbers::pi * double(timeOf(k) % 10'000) / 10'000;
                sinPart += samples[k] * std::sin(phase);
                cosPart += samples[k] * std::cos(phase);
            }
            sinPart *= 2.0 / double(end - n);
            cosPart *= 2.0 / double(end - n);
            EXPECT_NEAR(sinPart, 16384, 16384 * 0.01);
            EXPECT_NEAR(cosPart, 0, 16384 * 0.01);
            double residual = 0;
            for (size_t k = n; k < end; ++k) {
                const double phase = 2 * std::numbers::pi * double(timeOf(k) % 10'000) / 10'000;
                const double e = samples[k] - sinPart * std::sin(phase) - cosPart * std::cos(phase);
                residual += e * e;
            }
            EXPECT_LT(std::sqrt(residual / double(end - n)), 16384 * 0.01);
        }
        EXPECT_GE(wholeBeeps, 1);
    }
}

// A tone whose clock runs 2 % fast takes 8160 samples a host second while calling them
// 8000 Hz, and its beeps still start on the host's whole seconds, 150 ms of host time long.
TEST(AudioInputQueue, ToneWithARateErrorKeepsItsBeepsOnTheHostClock) {
    QueueRecorder recorder;
    auto queue = makeRecordedQueue("tone:ppm=+20000", &recorder, 30, kBytes);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    ASSERT_TRUE(recorder.waitForDeliveries(50));  // about 2.5 s: two beeps at least
    queue->stop(true);
    const auto d = recorder.takeDeliveries();
    ASSERT_GE(d.size(), 50u);
    const double ticksPerSample =
        double(d.back().startTime - d[0].startTime) / double((d.size() - 1) * kSamples);
    EXPECT_NEAR(ticksPerSample, 1250.0 / 1.02, 1250.0 * 0.001);

    std::vector<int16_t> samples;
    for (const auto& delivery : d)
        samples.insert(samples.end(), delivery.samples.begin(), delivery.samples.end());
    auto timeOf = [&](size_t n) { return d[0].startTime + uint64_t(double(n) * 1250.0 / 1.02); };
    int beeps = 0;
    for (size_t n = 1; n + 1300 < samples.size(); ++n) {
        if (samples[n] == 0 || samples[n - 1] != 0) continue;
        bool quietBefore = true;
        for (size_t k = n >= 400 ? n - 400 : 0; k < n; ++k) quietBefore &= samples[k] == 0;
        if (!quietBefore) continue;  // a zero crossing inside a beep
        ++beeps;
        EXPECT_LT(timeOf(n) % kSecond, 5000u) << "a beep starts off the whole second";
        size_t end = n;
        for (size_t k = n; k < n + 1300; ++k)
            if (samples[k] != 0) end = k + 1;
        EXPECT_NEAR(double(end - n), 1224.0, 3.0) << "150 ms of host time at 8160 a second";
    }
    EXPECT_GE(beeps, 1);
}

// The test tone's ids: a rate error is a whole number of millionths, within 10 %.
TEST(AudioInputQueue, ToneIds) {
    const struct {
        const char* id;
        bool valid;
        double ppm;
    } cases[] = {{"tone", true, 0},
                 {"tone:ppm=0", true, 0},
                 {"tone:ppm=+10000", true, 10000},
                 {"tone:ppm=-10000", true, -10000},
                 {"tone:ppm=100000", true, 100000},
                 {"tone:ppm=", false, 0},
                 {"tone:ppm=abc", false, 0},
                 {"tone:ppm=1e3", false, 0},
                 {"tone:ppm=+-5", false, 0},
                 {"tone:ppm=100001", false, 0},
                 {"tones", false, 0},
                 {"tone:rate=5", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        double ppm = -1;
        EXPECT_EQ(parseToneId(c.id, &ppm), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(ppm, c.ppm);
        std::unique_ptr<AudioInputBackend> backend;
        EXPECT_EQ(makeAudioInputBackend(c.id, &backend), kAudioQueueOk);
        EXPECT_NE(backend, nullptr);
    }
}

// stop(false) returns at once; everything filled by then is still delivered, then the
// listener hears the stop, and nothing comes after it.
TEST(AudioInputQueue, StopNotImmediateDeliversFilledBuffers) {
    QueueRecorder recorder;
    recorder.callbackDelay = 150ms;  // the callback falls behind: filled buffers pile up
    auto queue = makeRecordedQueue("silence", &recorder, 30, kBytes);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    std::this_thread::sleep_for(800ms);
    const uint64_t beforeStop = hostTime100ns();
    ASSERT_EQ(queue->stop(false), kAudioQueueOk);
    const uint64_t afterStop = hostTime100ns();
    const size_t deliveredAtStop = recorder.deliveryCount();
    EXPECT_FALSE(queue->isRunning());

    ASSERT_TRUE(recorder.waitForStates(2));
    const auto d = recorder.takeDeliveries();
    const auto states = recorder.takeStates();
    ASSERT_FALSE(d.empty());
    EXPECT_GT(d.size(), deliveredAtStop) << "filled buffers were still to come after the stop";
    expectConsecutive(d);
    // Everything taken in up to the stop came out, and nothing more.
    EXPECT_GE(d.size(), (beforeStop - d[0].startTime) / kBufferTicks);
    EXPECT_LE(d.size(), (afterStop - d[0].startTime) / kBufferTicks);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[1].running);
    EXPECT_EQ(states[1].deliveriesBefore, d.size());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.deliveryCount(), d.size());
    EXPECT_EQ(queue->overrunCount(), 0u);
}

// stop(true): when it returns the listener has heard the stop and no buffer comes any more;
// the filled but undelivered buffers are kept for the next start, which begins a new run.
TEST(AudioInputQueue, StopImmediateEndsDeliveryAndRestarts) {
    QueueRecorder recorder;
    recorder.callbackDelay = 150ms;
    auto queue = makeRecordedQueue("tone", &recorder, 30, kBytes);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    std::this_thread::sleep_for(800ms);
    const uint64_t beforeStop = hostTime100ns();
    ASSERT_EQ(queue->stop(true), kAudioQueueOk);
    const size_t delivered = recorder.deliveryCount();
    auto states = recorder.takeStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[1].running);
    EXPECT_EQ(states[1].deliveriesBefore, delivered);
    const uint64_t firstStart = recorder.takeDeliveries()[0].startTime;
    EXPECT_LT(delivered + 3, (beforeStop - firstStart) / kBufferTicks)
        << "the filled buffers should have been waiting";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.deliveryCount(), delivered);

    recorder.callbackDelay = 0ms;
    const uint64_t beforeRestart = hostTime100ns();
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    ASSERT_TRUE(recorder.waitForDeliveries(delivered + 10));
    queue->stop(true);
    const auto d = recorder.takeDeliveries();
    states = recorder.takeStates();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_TRUE(states[2].running);
    EXPECT_EQ(states[2].deliveriesBefore, delivered);
    EXPECT_GE(d[delivered].startTime, beforeRestart);
    std::vector<QueueRecorder::Delivery> second(d.begin() + std::ptrdiff_t(delivered), d.end());
    expectConsecutive(second);
    EXPECT_EQ(queue->overrunCount(), 0u);
}

// With no enqueued buffer left, input is dropped and counted; once buffers come back, filling
// resumes with a timestamp gap of exactly the dropped samples. The buffers come back many at once,
// so that a callback held up by a busy machine still finds one enqueued.
TEST(AudioInputQueue, CountsOverrunsWhenBuffersAreNotReturned) {
    constexpr int kBuffers = 8;  // 400 ms of input
    QueueRecorder recorder;
    recorder.reenqueue = false;
    std::vector<AudioQueueBuffer*> buffers;
    auto queue = makeRecordedQueue("silence", &recorder, kBuffers, kBytes, &buffers);
    ASSERT_NE(queue, nullptr);
    // The overrun count has no event of its own: it is looked at until it shows.
    const auto overrunsReach = [&](uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (queue->overrunCount() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return queue->overrunCount() >= n;
    };
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    ASSERT_TRUE(recorder.waitForDeliveries(kBuffers));
    ASSERT_TRUE(overrunsReach(1));
    EXPECT_EQ(queue->overrunCount(), 1u);
    EXPECT_GT(queue->droppedSamples(), 0u);
    EXPECT_EQ(recorder.deliveryCount(), size_t(kBuffers));

    // All back at once and re-enqueued from now on.
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        recorder.reenqueue = true;
    }
    for (AudioQueueBuffer* buffer : buffers) ASSERT_EQ(queue->enqueueBuffer(buffer), kAudioQueueOk);
    ASSERT_TRUE(recorder.waitForDeliveries(kBuffers + 3));
    queue->stop(true);
    const auto d = recorder.takeDeliveries();
    const uint64_t gap = d[kBuffers].startTime - (d[kBuffers - 1].startTime + kBufferTicks);
    EXPECT_EQ(gap % 1250, 0u);
    EXPECT_EQ(gap / 1250, queue->droppedSamples());
    EXPECT_EQ(queue->overrunCount(), 1u);
    expectConsecutive(std::vector<QueueRecorder::Delivery>(d.begin() + kBuffers, d.end()));

    // Keeping them again starts a second overrun.
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        recorder.reenqueue = false;
    }
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    ASSERT_TRUE(overrunsReach(2));
    EXPECT_EQ(queue->overrunCount(), 2u);
}

// dispose(false) delivers what was filled before it returns; dispose(true) drops it.
TEST(AudioInputQueue, DisposeDeliversOnlyWhenNotImmediate) {
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "immediate" : "not immediate");
        QueueRecorder recorder;
        recorder.callbackDelay = 150ms;
        auto queue = makeRecordedQueue("silence", &recorder, 30, kBytes);
        ASSERT_NE(queue, nullptr);
        ASSERT_EQ(queue->start(), kAudioQueueOk);
        std::this_thread::sleep_for(600ms);
        const uint64_t beforeDispose = hostTime100ns();
        ASSERT_EQ(queue->dispose(immediate), kAudioQueueOk);
        const auto d = recorder.takeDeliveries();
        const auto states = recorder.takeStates();
        ASSERT_FALSE(d.empty());
        const uint64_t filled = (beforeDispose - d[0].startTime) / kBufferTicks;
        if (immediate) {
            EXPECT_LT(d.size() + 2, filled);
            EXPECT_EQ(states.size(), 1u);
        } else {
            EXPECT_GE(d.size(), filled);
            ASSERT_EQ(states.size(), 2u);
            EXPECT_FALSE(states[1].running);
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder.deliveryCount(), d.size());
    }
}

}  // namespace
