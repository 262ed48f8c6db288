// SSE2 path: blocks of 8 columns over a pair of rows, scalar code for the last columns.

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"
#include "capture/convert_sse2_block.h"

#if defined(__x86_64__)

void convert_rgba32_to_yuv420p_sse2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    using namespace convert_detail;
    if (width <= 0 || height <= 0) return;
    const Planes p = planes_of(destination, width, height);
    const std::ptrdiff_t w = width;
    uint8_t* u = p.u;
    uint8_t* v = p.v;
    int32_t row = 0;
    for (; row + 1 < height; row += 2) {
        const uint8_t* top = source + 4 * w * row;
        const uint8_t* bottom = top + 4 * w;
        uint8_t* y_top = p.y + w * row;
        uint8_t* y_bottom = y_top + w;
        std::ptrdiff_t x = 0;
        for (; x + 8 <= w; x += 8) {
            block8_sse2<true>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                              v + x / 2);
        }
        row_pair_scalar(top, bottom, y_top, y_bottom, u, v, x, w);
        u += p.chroma_width;
        v += p.chroma_width;
    }
    if (row < height) {
        const uint8_t* last = source + 4 * w * row;
        uint8_t* y = p.y + w * row;
        std::ptrdiff_t x = 0;
        for (; x + 8 <= w; x += 8) {
            block8_sse2<false>(last + 4 * x, last + 4 * x, y + x, nullptr, u + x / 2, v + x / 2);
        }
        last_row_scalar(last, y, u, v, x, w);
    }
}

#else  // Never chosen on other processors; kept so every build links the same names.

void convert_rgba32_to_yuv420p_sse2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_rgba32_to_yuv420p_scalar(destination, source, width, height);
}

#endif
