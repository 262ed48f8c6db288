#pragma once
// The producers behind AudioInputQueue: the clock-paced synthetic sources and the Qt
// microphone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_input_queue.h"

// "silence", "tone", "tone:ppm=N", "default" or a Qt device id. Fails only for an empty id or,
// for a Qt microphone, when no QCoreApplication exists.
AudioQueueStatus makeAudioInputBackend(const std::string& id,
                                       std::unique_ptr<AudioInputBackend>* out);

constexpr int16_t kToneAmplitude = 16384;  // half of full scale
constexpr uint64_t kTonePeriod = 10'000;   // 1 kHz, in 100 ns units

// The test tone's sample at host time `time`.
int16_t toneSampleAt(uint64_t time);

// Zeros, or the test tone, paced by the host clock at the queue's rate. A rate error of `ppm`
// makes it take rate x (1 + ppm / 10^6) samples a host second while calling them the rate, as a
// microphone whose clock runs fast (or, negative, slow) does.
std::unique_ptr<AudioInputBackend> makeClockPacedBackend(bool tone, double ppm = 0);

// "tone" (no rate error) or "tone:ppm=N" with a whole N from -100000 to 100000, "+" allowed.
bool parseToneId(std::string_view id, double* ppm);
std::unique_ptr<AudioInputBackend> makeQtMicrophoneBackend(const std::string& deviceId);
