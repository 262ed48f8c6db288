#pragma once
// Level measurement and gain limiting of 16-bit sound blocks. Full scale is 1.0: a magnitude
// times 2^-15. The live recorder applies the limited gain to every buffer before encoding; the
// project store applies it to every block it reads back for an encode.

#include <cstdint>

// Writes the block's largest magnitude and its mean magnitude (unsigned integer mean) as levels
// into the non-null outputs and returns 1. With no samples it returns 0 and writes nothing.
int detectTopandAverageAmplitude(const int16_t* samples, int32_t count, float* peak, float* mean);

// Amplifies the block in place by `gain`, lowered for this block so that its loudest sample
// lands at 0.999 of full scale. A block whose effective gain is within 0.98..1.02 is left as
// it is. Gains that are not finite or are negative leave the block untouched.
void applyLimitedGain(int16_t* samples, int32_t count, float gain);
