// AVX2 path: blocks of 32 columns over a pair of rows, then at most one block of 16, one SSE2
// block of 8, and scalar code for the last columns. The file is built for generic x86-64; only
// the functions marked with the avx2 target use AVX2 instructions, and they run only after the
// processor check in convert.cpp.
//
// One byte shuffle turns each pixel B, G, R, X into B, G, R, G (the fourth byte is dropped).
// pmaddubsw then gives, from the same shuffled bytes, two pairs of 16-bit words per pixel:
//
//   luma:   (10B - G, R + 2G)   and pmaddwd by (10, 263) makes 100B + 516G + 263R exactly;
//   chroma: (B - G, R - G)      since the U and V weights each add up to zero,
//                               U = 450(B - G) - 152(R - G) and V = -73(B - G) + 450(R - G),
//                               so after summing the 2 x 2 block one pmaddwd gives each.
//
// All words stay far from saturation (|10B - G| <= 2550, block sums within +-1020). Weights
// and rounding constants are scaled (luma by 64, chroma by 16) so that each result, below 2^24,
// lands in byte 2 of its 32-bit lane, from where blends, packs and byte shuffles collect it
// without arithmetic shifts.

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"
#include "capture/convert_sse2_block.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace {

using namespace convert_detail;

constexpr int32_t kLumaBytes = 0x0201FF0A;             // per pixel 10, -1, 1, 2
constexpr int32_t kChromaBytes = int32_t(0xFF01FF01);  // per pixel 1, -1, 1, -1
constexpr int32_t kLumaWords64 = word_pair(10 * 64, 263 * 64);
constexpr int32_t kLumaRound64 = kLumaRound * 64;
constexpr int32_t kUWords16 = word_pair(450 * 16, -152 * 16);
constexpr int32_t kVWords16 = word_pair(-73 * 16, 450 * 16);
constexpr int32_t kChromaRound16 = kChromaRound * 16;

// B, G, R, X -> B, G, R, G in every pixel.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_bgrg(const uint8_t* pixels) {
    const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                          0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)), bgrg);
}

// Y of 8 pixels, each in byte 2 of its lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i luma8(__m256i bgrg) {
    const __m256i words = _mm256_maddubs_epi16(bgrg, _mm256_set1_epi32(kLumaBytes));
    return _mm256_add_epi32(_mm256_madd_epi16(words, _mm256_set1_epi32(kLumaWords64)),
                            _mm256_set1_epi32(kLumaRound64));
}

// (B - G, R - G) of 8 pixels as 16-bit words.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i diffs8(__m256i bgrg) {
    return _mm256_maddubs_epi16(bgrg, _mm256_set1_epi32(kChromaBytes));
}

// Adds neighbouring 32-bit lanes within each half: (a0+a1, a2+a3, b0+b1, b2+b3 | a4+a5, ...).
// Two shufps and an add; phaddd does the same but is several times slower on some processors.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_sum(__m256i a, __m256i b) {
    const __m256 af = _mm256_castsi256_ps(a);
    const __m256 bf = _mm256_castsi256_ps(b);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi16(even, odd);
}

// U or V of 8 blocks from their summed differences, each in byte 2 of its lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i chroma8(__m256i sums, int32_t weights) {
    return _mm256_add_epi32(_mm256_madd_epi16(sums, _mm256_set1_epi32(weights)),
                            _mm256_set1_epi32(kChromaRound16));
}

// Two vectors with their results in byte 2 of each lane -> 16-bit words a0 b0 a1 b1 ...
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i interleave_words(__m256i a, __m256i b) {
    return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA);
}

// After packing interleaved words, each half holds 4-byte groups alternating between the two
// sources; this shuffle and permute restore column order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i column_order(__m256i packed) {
    const __m256i bytes = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15,  //
                                           0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, bytes),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 columns of a pair of rows (of one row when kTwoRows is false; then bottom == top, and
// doubling every sum turns (x + 1023) >> 11 into (2x + 2047) >> 12, the same number).
template <bool kTwoRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void block32_avx2(const uint8_t* top,
                                                                     const uint8_t* bottom,
                                                                     uint8_t* y_top,
                                                                     uint8_t* y_bottom, uint8_t* u,
                                                                     uint8_t* v) {
    // Two halves of 16 columns; each leaves interleaved luma words for both rows and the
    // block sums, so few registers stay live.
    __m256i y_t[2], y_b[2], sums[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i t0 = load_bgrg(top + 64 * h);
        const __m256i t1 = load_bgrg(top + 64 * h + 32);
        const __m256i b0 = kTwoRows ? load_bgrg(bottom + 64 * h) : t0;
        const __m256i b1 = kTwoRows ? load_bgrg(bottom + 64 * h + 32) : t1;
        y_t[h] = interleave_words(luma8(t0), luma8(t1));
        if constexpr (kTwoRows) y_b[h] = interleave_words(luma8(b0), luma8(b1));
        // Blocks in the order 0 1 4 5 | 2 3 6 7 of this half.
        sums[h] = pair_sum(_mm256_add_epi16(diffs8(t0), diffs8(b0)),
                           _mm256_add_epi16(diffs8(t1), diffs8(b1)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top),
                        column_order(_mm256_packus_epi16(y_t[0], y_t[1])));
    if constexpr (kTwoRows) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom),
                            column_order(_mm256_packus_epi16(y_b[0], y_b[1])));
    }
    const __m256i uv_a = interleave_words(chroma8(sums[0], kUWords16), chroma8(sums[0], kVWords16));
    const __m256i uv_b = interleave_words(chroma8(sums[1], kUWords16), chroma8(sums[1], kVWords16));
    // Each half now holds U0 U1 U4 U5 U8 U9 U12 U13 V0 V1 ... (low) or U2 U3 U6 U7 ... (high);
    // interleaving the halves in 16-bit units completes U0-U15 and V0-V15.
    const __m256i uv_order =
        _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i halves = _mm256_shuffle_epi8(_mm256_packus_epi16(uv_a, uv_b), uv_order);
    const __m128i low = _mm256_castsi256_si128(halves);
    const __m128i high = _mm256_extracti128_si256(halves, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(low, high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(low, high));
}

// 16 columns of a pair of rows (or of one row, as above).
template <bool kTwoRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void block16_avx2(const uint8_t* top,
                                                                     const uint8_t* bottom,
                                                                     uint8_t* y_top,
                                                                     uint8_t* y_bottom, uint8_t* u,
                                                                     uint8_t* v) {
    const __m256i t0 = load_bgrg(top);
    const __m256i t1 = load_bgrg(top + 32);
    const __m256i b0 = kTwoRows ? load_bgrg(bottom) : t0;
    const __m256i b1 = kTwoRows ? load_bgrg(bottom + 32) : t1;
    const __m256i y_t = interleave_words(luma8(t0), luma8(t1));
    const __m256i y_b = kTwoRows ? interleave_words(luma8(b0), luma8(b1)) : y_t;
    const __m256i y = column_order(_mm256_packus_epi16(y_t, y_b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top), _mm256_castsi256_si128(y));
    if constexpr (kTwoRows) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom), _mm256_extracti128_si256(y, 1));
    }

    // Blocks in the order 0 1 4 5 | 2 3 6 7; each byte goes straight to its place in its half,
    // U in bytes 0-7 and V in bytes 8-15, and OR-ing the halves completes the row.
    const __m256i sums = pair_sum(_mm256_add_epi16(diffs8(t0), diffs8(b0)),
                                  _mm256_add_epi16(diffs8(t1), diffs8(b1)));
    const char z = -1;  // shuffle index that writes a zero
    const __m256i u_place = _mm256_setr_epi8(2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z, z, z,  //
                                             z, z, 2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z);
    const __m256i v_place = _mm256_setr_epi8(z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14, z, z,  //
                                             z, z, z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14);
    const __m256i uv = _mm256_or_si256(_mm256_shuffle_epi8(chroma8(sums, kUWords16), u_place),
                                       _mm256_shuffle_epi8(chroma8(sums, kVWords16), v_place));
    const __m128i row = _mm_or_si128(_mm256_castsi256_si128(uv), _mm256_extracti128_si256(uv, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), row);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(row, row));
}

// One pair of rows (or the last row of an odd height when kTwoRows is false).
template <bool kTwoRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void convert_rows(
    const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom, uint8_t* u,
    uint8_t* v, std::ptrdiff_t width) {
    std::ptrdiff_t x = 0;
    for (; x + 32 <= width; x += 32) {
        block32_avx2<kTwoRows>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                               v + x / 2);
    }
    if (x + 16 <= width) {
        block16_avx2<kTwoRows>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                               v + x / 2);
        x += 16;
    }
    if (x + 8 <= width) {
        block8_sse2<kTwoRows>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                              v + x / 2);
        x += 8;
    }
    if constexpr (kTwoRows) {
        row_pair_scalar(top, bottom, y_top, y_bottom, u, v, x, width);
    } else {
        last_row_scalar(top, y_top, u, v, x, width);
    }
}

// Not inlined into the shared walk, which is built without AVX2; a call per pair of rows.
struct Avx2Rows {
    [[gnu::target("avx2")]] void pair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top,
                                      uint8_t* y_bottom, uint8_t* u, uint8_t* v,
                                      std::ptrdiff_t width) const {
        convert_rows<true>(top, bottom, y_top, y_bottom, u, v, width);
    }
    [[gnu::target("avx2")]] void last(const uint8_t* row, uint8_t* y, uint8_t* u, uint8_t* v,
                                      std::ptrdiff_t width) const {
        convert_rows<false>(row, row, y, nullptr, u, v, width);
    }
};

}  // namespace

void convert_rgba32_to_yuv420p_avx2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_picture(destination, source, width, height, Avx2Rows{});
}

#else  // Never chosen on other processors; kept so every build links the same names.

void convert_rgba32_to_yuv420p_avx2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_rgba32_to_yuv420p_scalar(destination, source, width, height);
}

#endif
