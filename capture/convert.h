#pragma once
// Screen image to picture: 32-bit pixels (memory order B, G, R, X) into one planar YUV 4:2:0
// buffer in the BT.601 studio range, Y plane then U then V, no padding anywhere.

#include <cstdint>

// `destination` takes width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2) bytes;
// `source` holds width * height pixels of 4 bytes, rows top to bottom. A width or height of
// zero writes nothing. Keeps no state, so any thread may call it.
void convert_rgba32_to_yuv420p(uint8_t* destination, const uint8_t* source, int32_t width,
                               int32_t height);
