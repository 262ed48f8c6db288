#pragma once
// The producers behind AudioInputQueue: the clock-paced synthetic sources and the Qt
// microphone.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_input_queue.h"

// "silence", "tone", "default" or a Qt device id. Fails only for an empty id or, for a Qt
// microphone, when no QCoreApplication exists.
AudioQueueStatus makeAudioInputBackend(const std::string& id,
                                       std::unique_ptr<AudioInputBackend>* out);

constexpr int16_t kToneAmplitude = 16384;  // half of full scale
constexpr uint64_t kTonePeriod = 10'000;   // 1 kHz, in 100 ns units

// The test tone's sample at host time `time`.
int16_t toneSampleAt(uint64_t time);

std::unique_ptr<AudioInputBackend> makeClockPacedBackend(bool tone);
std::unique_ptr<AudioInputBackend> makeQtMicrophoneBackend(const std::string& deviceId);
