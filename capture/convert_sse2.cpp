// SSE2 path: blocks of 8 columns over a pair of rows, scalar code for the last columns.

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"
#include "capture/convert_sse2_block.h"

#if defined(__x86_64__)

namespace {

using namespace convert_detail;

struct Sse2Rows {
    void pair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
              uint8_t* u, uint8_t* v, std::ptrdiff_t width) const {
        std::ptrdiff_t x = 0;
        for (; x + 8 <= width; x += 8) {
            block8_sse2<true>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                              v + x / 2);
        }
        row_pair_scalar(top, bottom, y_top, y_bottom, u, v, x, width);
    }
    void last(const uint8_t* row, uint8_t* y, uint8_t* u, uint8_t* v, std::ptrdiff_t width) const {
        std::ptrdiff_t x = 0;
        for (; x + 8 <= width; x += 8) {
            block8_sse2<false>(row + 4 * x, row + 4 * x, y + x, nullptr, u + x / 2, v + x / 2);
        }
        last_row_scalar(row, y, u, v, x, width);
    }
};

}  // namespace

void convert_rgba32_to_yuv420p_sse2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_picture(destination, source, width, height, Sse2Rows{});
}

#else  // Never chosen on other processors; kept so every build links the same names.

void convert_rgba32_to_yuv420p_sse2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_rgba32_to_yuv420p_scalar(destination, source, width, height);
}

#endif
