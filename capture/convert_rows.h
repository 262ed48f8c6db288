#pragma once
// Scalar pieces of the conversion: the reference is built from them, and the SIMD paths use
// them for the columns left over after their last whole block.

#include <cstddef>
#include <cstdint>

namespace convert_detail {

// Where the three planes of a picture start inside one destination buffer.
struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    std::ptrdiff_t chroma_width;
};

inline Planes planes_of(uint8_t* destination, int32_t width, int32_t height) {
    const std::ptrdiff_t luma_size = std::ptrdiff_t(width) * height;
    const std::ptrdiff_t chroma_width = (std::ptrdiff_t(width) + 1) / 2;
    const std::ptrdiff_t chroma_size = chroma_width * ((std::ptrdiff_t(height) + 1) / 2);
    return {destination, destination + luma_size, destination + luma_size + chroma_size,
            chroma_width};
}

// Bytes of a pixel in memory: blue, green, red; the fourth is never looked at.
inline uint8_t luma(const uint8_t* pixel) {
    return uint8_t((263 * pixel[2] + 516 * pixel[1] + 100 * pixel[0] + 16896) >> 10);
}

// b, g, r are sums over a block of 1 << shift pixels. The shift rounds towards minus infinity
// (arithmetic), and the byte kept is the result modulo 256.
inline uint8_t chroma_u(int32_t b, int32_t g, int32_t r, int shift) {
    return uint8_t(((-152 * r - 298 * g + 450 * b + (512 << shift) - 1) >> (10 + shift)) + 128);
}
inline uint8_t chroma_v(int32_t b, int32_t g, int32_t r, int shift) {
    return uint8_t(((450 * r - 377 * g - 73 * b + (512 << shift) - 1) >> (10 + shift)) + 128);
}

// Columns [x, width) of a pair of rows; x is even. `u` and `v` point at the row's first chroma
// sample, the luma rows and source rows at their first pixel.
inline void row_pair_scalar(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top,
                            uint8_t* y_bottom, uint8_t* u, uint8_t* v, std::ptrdiff_t x,
                            std::ptrdiff_t width) {
    for (; x + 1 < width; x += 2) {
        const uint8_t* a = top + 4 * x;
        const uint8_t* b = a + 4;
        const uint8_t* c = bottom + 4 * x;
        const uint8_t* d = c + 4;
        y_top[x] = luma(a);
        y_top[x + 1] = luma(b);
        y_bottom[x] = luma(c);
        y_bottom[x + 1] = luma(d);
        const int32_t sb = a[0] + b[0] + c[0] + d[0];
        const int32_t sg = a[1] + b[1] + c[1] + d[1];
        const int32_t sr = a[2] + b[2] + c[2] + d[2];
        u[x / 2] = chroma_u(sb, sg, sr, 2);
        v[x / 2] = chroma_v(sb, sg, sr, 2);
    }
    if (x < width) {
        const uint8_t* a = top + 4 * x;
        const uint8_t* c = bottom + 4 * x;
        y_top[x] = luma(a);
        y_bottom[x] = luma(c);
        const int32_t sb = a[0] + c[0];
        const int32_t sg = a[1] + c[1];
        const int32_t sr = a[2] + c[2];
        u[x / 2] = chroma_u(sb, sg, sr, 1);
        v[x / 2] = chroma_v(sb, sg, sr, 1);
    }
}

// Columns [x, width) of the last row of an odd-height picture; x is even.
inline void last_row_scalar(const uint8_t* row, uint8_t* y, uint8_t* u, uint8_t* v,
                            std::ptrdiff_t x, std::ptrdiff_t width) {
    for (; x + 1 < width; x += 2) {
        const uint8_t* a = row + 4 * x;
        const uint8_t* b = a + 4;
        y[x] = luma(a);
        y[x + 1] = luma(b);
        const int32_t sb = a[0] + b[0];
        const int32_t sg = a[1] + b[1];
        const int32_t sr = a[2] + b[2];
        u[x / 2] = chroma_u(sb, sg, sr, 1);
        v[x / 2] = chroma_v(sb, sg, sr, 1);
    }
    if (x < width) {
        const uint8_t* a = row + 4 * x;
        y[x] = luma(a);
        u[x / 2] = chroma_u(a[0], a[1], a[2], 0);
        v[x / 2] = chroma_v(a[0], a[1], a[2], 0);
    }
}

// The walk every path shares: the rows in pairs, each pair giving one row of U and of V, then
// the last row of an odd height alone. `rows.pair(top, bottom, y_top, y_bottom, u, v, width)`
// and `rows.last(row, y, u, v, width)` convert whole rows.
template <class Rows>
inline void convert_picture(uint8_t* destination, const uint8_t* source, int32_t width,
                            int32_t height, const Rows& rows) {
    if (width <= 0 || height <= 0) return;
    const Planes p = planes_of(destination, width, height);
    const std::ptrdiff_t w = width;
    uint8_t* u = p.u;
    uint8_t* v = p.v;
    int32_t row = 0;
    for (; row + 1 < height; row += 2) {
        const uint8_t* top = source + 4 * w * row;
        uint8_t* y_top = p.y + w * row;
        rows.pair(top, top + 4 * w, y_top, y_top + w, u, v, w);
        u += p.chroma_width;
        v += p.chroma_width;
    }
    if (row < height) rows.last(source + 4 * w * row, p.y + w * row, u, v, w);
}

}  // namespace convert_detail
