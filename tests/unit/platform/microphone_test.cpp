// The microphone through Qt on the test sound server (scripts/test-audio-server): its source
// "kestrel_mic" carries a 440 Hz sine at half of full scale, "kestrel_mic_wide" one of 6 kHz at
// 48000 Hz. Skipped when the server is not
// running.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>

#include "platform/audio_input_queue.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "queue_recorder.h"
#include "tests/support/qt_app.h"

namespace {

using namespace std::chrono_literals;

const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

bool testServerRunning() {
    const char* flag = std::getenv("KESTREL_TEST_AUDIO_SERVER");
    const char* server = std::getenv("PULSE_SERVER");
    if (!flag || std::string(flag) != "1" || !server) return false;
    const std::string s(server);
    return s.rfind("unix:", 0) == 0 && std::filesystem::exists(s.substr(5));
}

#define REQUIRE_TEST_SERVER()                                                             \
    if (!testServerRunning())                                                             \
    GTEST_SKIP() << "no test sound server (scripts/test-audio-server start, then source " \
                    "build/test-audio-server.env)"

TEST(Microphone, ListsTheTestServerInput) {
    REQUIRE_TEST_SERVER();
    const auto list = listMicrophones();
    bool mic = false, silence = false, tone = false;
    for (const auto& d : list) {
        if (d.id == "kestrel_mic") {
            mic = true;
            EXPECT_TRUE(d.isDefault);
            EXPECT_FALSE(d.synthetic);
        }
        silence |= d.id == "silence" && d.synthetic;
        tone |= d.id == "tone" && d.synthetic;
    }
    EXPECT_TRUE(mic);
    EXPECT_TRUE(silence);
    EXPECT_TRUE(tone);

    const DeviceChoice automatic = resolveMicrophone("auto");
    EXPECT_EQ(automatic.id, "kestrel_mic");
    EXPECT_NE(automatic.announcement.find("kestrel_mic"), std::string::npos);
    EXPECT_EQ(automatic.announcement.find('\n'), std::string::npos);
    EXPECT_EQ(resolveMicrophone("default").id, "kestrel_mic");
}

// About 3 s through QAudioSource: the sine arrives at its level and pitch, on the queue's own
// thread, with consecutive timestamps, and as much of it as the time allows within one buffer;
// at the stored projects' rate and at a microphone's own.
TEST(Microphone, CapturesTheSineInRealTime) {
    REQUIRE_TEST_SERVER();
    struct Case {
        const char* input;
        uint32_t rate;
        double pitch;
    };
    for (const Case& c : {Case{"kestrel_mic", kNarrowSampleRate, 440},
                          Case{"kestrel_mic_wide", kWideSampleRate, 6000}}) {
        SCOPED_TRACE(c.input);
        const uint32_t rate = c.rate;
        const uint32_t kSamples = rate * 512 / 1000;  // 0.512 s buffers, as the store road's
        const uint64_t tick = hostTicksOfSamples(1, rate);
        QueueRecorder recorder;
        auto queue = makeRecordedQueue(c.input, &recorder, 30, kSamples * 2, nullptr, rate);
        ASSERT_NE(queue, nullptr);
        const uint64_t beforeStart = hostTime100ns();
        ASSERT_EQ(queue->start(), kAudioQueueOk);
        std::this_thread::sleep_for(3000ms);
        const uint64_t beforeStop = hostTime100ns();
        ASSERT_EQ(queue->stop(false), kAudioQueueOk);
        ASSERT_TRUE(recorder.waitForStates(2));

        const auto d = recorder.takeDeliveries();
        const auto states = recorder.takeStates();
        ASSERT_FALSE(d.empty());
        const uint64_t elapsedSamples = (beforeStop - beforeStart) * rate / 10'000'000;
        const uint64_t delivered = d.size() * kSamples;
        EXPECT_LE(delivered, elapsedSamples);
        // A partly filled buffer is dropped at the stop, and the sound server adds its latency.
        EXPECT_GE(delivered + kSamples + rate * 3 / 10, elapsedSamples);

        EXPECT_GE(d[0].startTime + tick, beforeStart) << "sound from before the start";
        EXPECT_LT(d[0].startTime, beforeStart + 5'000'000);
        for (size_t i = 1; i < d.size(); ++i)
            EXPECT_EQ(d[i].startTime, d[0].startTime + hostTicksOfSamples(i * kSamples, rate));
        const std::thread::id queueThread = d[0].thread;
        EXPECT_NE(queueThread, std::this_thread::get_id());
        for (const auto& delivery : d) {
            EXPECT_EQ(delivery.thread, queueThread);
            EXPECT_LE(delivery.startTime + hostTicksOfSamples(kSamples, rate),
                      delivery.arrival + 2'000'000)
                << "a buffer arrived long before its sound could have been taken";
        }
        expectOneRun(states, d.size(), queueThread);

        // The sine at half of full scale: peak 16384, RMS 16384 / sqrt(2).
        double sumSquares = 0;
        int peak = 0;
        uint64_t crossings = 0, count = 0;
        int16_t last = 0;
        for (const auto& delivery : d) {
            for (int16_t s : delivery.samples) {
                sumSquares += double(s) * s;
                peak = std::max(peak, std::abs(int(s)));
                if (count > 0 && (last < 0) != (s < 0)) ++crossings;
                last = s;
                ++count;
            }
        }
        const double rms = std::sqrt(sumSquares / double(count));
        EXPECT_NEAR(rms, 16384 / std::sqrt(2.0), 16384 * 0.05);
        EXPECT_LE(peak, 16384 * 1.03);
        // Eight samples a period may all miss the crest, by at most half a sample's phase.
        EXPECT_GE(peak, 16384 * std::cos(std::numbers::pi * c.pitch / rate) * 0.97);
        const double frequency = double(crossings) / 2 / (double(count) / rate);
        EXPECT_NEAR(frequency, c.pitch, c.pitch / 40);
        EXPECT_EQ(queue->overrunCount(), 0u);
        RecordProperty("elapsed_samples", std::to_string(elapsedSamples));
        RecordProperty("delivered_samples", std::to_string(delivered));
        RecordProperty("first_sample_after_start_us",
                       std::to_string((d[0].startTime - beforeStart) / 10));
        RecordProperty("rms", std::to_string(rms));
        RecordProperty("frequency", std::to_string(frequency));
    }
}

TEST(Microphone, UnknownInputFailsToStart) {
    REQUIRE_TEST_SERVER();
    QueueRecorder recorder;
    auto queue = makeRecordedQueue("no_such_input", &recorder, 2, 800);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->start(), kAudioQueueErrCannotStart);
    EXPECT_FALSE(queue->isRunning());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorder.takeStates().empty()) << "the listener heard a start that failed";
    // The same queue can still be stopped and disposed.
    EXPECT_EQ(queue->stop(true), kAudioQueueOk);
    EXPECT_EQ(queue->dispose(true), kAudioQueueOk);
}

// The queue's microphone: the one named, "auto" (also when none is named) resolved when the
// queue is made.
TEST(Microphone, AutoIsResolvedWhenTheQueueIsMade) {
    REQUIRE_TEST_SERVER();
    auto queueFor = [](std::string id) {
        std::unique_ptr<AudioInputQueue> queue;
        EXPECT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate),
                                            QueueRecorder::callback, nullptr, &queue, id),
                  kAudioQueueOk);
        return queue ? queue->backendId() : std::string();
    };
    EXPECT_EQ(queueFor(""), "kestrel_mic");
    EXPECT_EQ(queueFor("auto"), "kestrel_mic");
    EXPECT_EQ(queueFor("tone"), "tone");
}

}  // namespace
