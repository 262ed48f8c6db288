#include "sound/gain.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr float kLevelPerUnit = 1.0f / 32768.0f;  // 2^-15
}

int detectTopandAverageAmplitude(const int16_t* samples, int32_t count, float* peak, float* mean) {
    if (!samples || count <= 0) return 0;
    uint32_t top = 0;
    uint64_t sum = 0;  // 32768 per sample: a 32-bit sum would wrap on long blocks
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t m = uint32_t(std::abs(int32_t(samples[i])));
        if (m > top) top = m;
        sum += m;
    }
    if (peak) *peak = float(top) * kLevelPerUnit;
    if (mean) *mean = float(sum / uint64_t(count)) * kLevelPerUnit;
    return 1;
}

void applyLimitedGain(int16_t* samples, int32_t count, float gain) {
    if (!std::isfinite(gain) || gain < 0.0f) return;

    // An empty block counts as full scale.
    float peak = 1.0f;
    detectTopandAverageAmplitude(samples, count, &peak, nullptr);

    // The product is rounded to single precision before the comparison; the new factor is
    // divided out in double precision and then held as a float.
    const float loudest = peak * gain;
    if (double(loudest) >= 0.999) gain = float(0.999 / double(peak));

    if (double(gain) >= 0.98 && double(gain) <= 1.02) return;
    if (!samples || count <= 0) return;

    for (int32_t i = 0; i < count; ++i) {
        // Truncated toward zero; the limit above keeps the product inside 16 bits, the clamp
        // only guards against what the limit already rules out.
        int32_t v = int32_t(float(samples[i]) * gain);
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        samples[i] = int16_t(v);
    }
}
