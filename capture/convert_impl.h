#pragma once
// The individual conversion paths behind convert_rgba32_to_yuv420p, for tests and benchmarks.
// Every path gives the same bytes as the scalar reference; a path may only be called when
// convert_path_supported() says the processor has it.

#include <cstdint>

enum class ConvertPath { kScalar, kSse2, kAvx2 };

void convert_rgba32_to_yuv420p_scalar(uint8_t* destination, const uint8_t* source, int32_t width,
                                      int32_t height);
void convert_rgba32_to_yuv420p_sse2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height);
void convert_rgba32_to_yuv420p_avx2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height);

bool convert_path_supported(ConvertPath path);

// The path convert_rgba32_to_yuv420p uses on this processor.
ConvertPath convert_best_path();

const char* convert_path_name(ConvertPath path);
