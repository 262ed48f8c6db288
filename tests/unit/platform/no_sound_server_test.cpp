// The microphone with no sound server: Qt lists no input, the Qt backend fails to start with
// a status (it does not crash), and "auto" falls back to silence, saying so.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/audio_input_queue.h"
#include "platform/devices.h"
#include "queue_recorder.h"
#include "tests/support/qt_app.h"

namespace {

// Before Qt's sound backend connects for the first time: a server that does not exist.
class NoServerEnvironment : public QtAppEnvironment {
  public:
    void SetUp() override {
        setenv("PULSE_SERVER", "unix:/nonexistent/kestrel-no-server", 1);
        QtAppEnvironment::SetUp();
    }
};
const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new NoServerEnvironment);

TEST(NoSoundServer, OnlySyntheticInputsAreListed) {
    for (const auto& d : listMicrophones()) EXPECT_TRUE(d.synthetic) << d.id;
}

TEST(NoSoundServer, QtMicrophoneFailsToStart) {
    for (const char* id : {"default", "kestrel_mic"}) {
        SCOPED_TRACE(id);
        QueueRecorder recorder;
        auto queue = makeRecordedQueue(id, &recorder, 4, 800);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->start(), kAudioQueueErrCannotStart);
        EXPECT_FALSE(queue->isRunning());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(recorder.takeStates().empty());
        EXPECT_EQ(recorder.deliveryCount(), 0u);
    }
}

TEST(NoSoundServer, AutoFallsBackToSilence) {
    const DeviceChoice choice = resolveMicrophone("auto");
    EXPECT_EQ(choice.id, "silence");
    EXPECT_NE(choice.announcement.find("silence"), std::string::npos);
    EXPECT_EQ(choice.announcement.find('\n'), std::string::npos);

    // A queue on the default selection ("auto") then records silence.
    QueueRecorder recorder;
    std::unique_ptr<AudioInputQueue> queue;
    ASSERT_EQ(AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate),
                                        QueueRecorder::callback, &recorder, &queue),
              kAudioQueueOk);
    EXPECT_EQ(queue->backendId(), "silence");
    for (int i = 0; i < 3; ++i) {
        AudioQueueBuffer* buffer = nullptr;
        ASSERT_EQ(queue->allocateBuffer(800, &buffer), kAudioQueueOk);
        ASSERT_EQ(queue->enqueueBuffer(buffer), kAudioQueueOk);
    }
    ASSERT_EQ(queue->start(), kAudioQueueOk);
    ASSERT_TRUE(recorder.waitForDeliveries(2));
    queue->stop(true);
}

}  // namespace
