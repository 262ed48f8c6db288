// AVX2 path: blocks of 16 columns over a pair of rows, then at most one SSE2 block of 8, then
// scalar code for the last columns. The file is built for generic x86-64; only the functions
// marked with the avx2 target use AVX2 instructions, and they run only after the processor
// check in convert.cpp.

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"
#include "capture/convert_sse2_block.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace {

using namespace convert_detail;

// Luma. With every byte XOR 0x80 a pixel reads as signed c - 128, so pmaddubsw may take the
// weights as unsigned bytes up to 255: 25 and 129 on (B, G), 1 on R, 0 on X give the words
// 25B' + 129G' and R' exactly (no saturation), and pmaddwd by (4, 263) completes
// 100B + 516G + 263R less 112512. Everything is scaled by 64 so that Y lands in byte 2 of its
// lane: below 2^24, nothing above it.
constexpr int32_t kLumaBytes = 0x00018119;  // 25, 129, 1, 0
constexpr int32_t kLumaWords64 = word_pair(4 * 64, 263 * 64);
constexpr int32_t kLumaRound64 = (kLumaRound + 128 * (100 + 516 + 263)) * 64;

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i luma8_in_byte2(__m256i pixels) {
    const __m256i signed_bytes = _mm256_xor_si256(pixels, _mm256_set1_epi8(char(0x80)));
    const __m256i words = _mm256_maddubs_epi16(_mm256_set1_epi32(kLumaBytes), signed_bytes);
    return _mm256_add_epi32(_mm256_madd_epi16(words, _mm256_set1_epi32(kLumaWords64)),
                            _mm256_set1_epi32(kLumaRound64));
}

// Chroma works on sums of horizontal pixel pairs: a byte shuffle puts each channel of a pair
// side by side (B0 B1 R0 R1 G0 G1 0 0) and pmaddubsw by ones adds them, giving per pair the
// 16-bit words (B, R, G, 0); one add then covers the two rows. Weights and rounding constant
// are scaled by 16, which leaves each result in byte 2 of its lane.
constexpr int32_t kUBR16 = word_pair(450 * 16, -152 * 16);
constexpr int32_t kUG16 = word_pair(-298 * 16, 0);
constexpr int32_t kVBR16 = word_pair(-73 * 16, 450 * 16);
constexpr int32_t kVG16 = word_pair(-377 * 16, 0);
constexpr int32_t kChromaRound16 = kChromaRound * 16;

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_sums(__m256i pixels) {
    const char z = -1;  // shuffle index that writes a zero
    const __m256i pairs = _mm256_setr_epi8(0, 4, 2, 6, 1, 5, z, z, 8, 12, 10, 14, 9, 13, z, z,  //
                                           0, 4, 2, 6, 1, 5, z, z, 8, 12, 10, 14, 9, 13, z, z);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, pairs), _mm256_set1_epi8(1));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i chroma8(__m256i br, __m256i g,
                                                                   int32_t w_br, int32_t w_g) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(w_br)),
                                         _mm256_madd_epi16(g, _mm256_set1_epi32(w_g)));
    return _mm256_add_epi32(sum, _mm256_set1_epi32(kChromaRound16));
}

// 16 columns of a pair of rows.
//
// Luma: the lanes of columns 0-7 are shifted down to the low word and blended with those of
// columns 8-15, whose Y already sits in the high word; one pack to bytes for both rows, one
// byte shuffle and one dword permute put the 32 bytes in column order.
//
// Chroma: the pair sums of columns 0-7 hold blocks 0-3 as dwords (BR0 G0 BR1 G1 | BR2 G2 BR3
// G3), those of columns 8-15 blocks 4-7; shufps separates BR from G, leaving the blocks in the
// order 0 1 4 5 | 2 3 6 7. The final byte shuffles put each block's byte at its place within
// its half, U in bytes 0-7 and V in bytes 8-15, and OR-ing the halves completes the row.
template <bool kTwoRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void block16_avx2(const uint8_t* top,
                                                                     const uint8_t* bottom,
                                                                     uint8_t* y_top,
                                                                     uint8_t* y_bottom, uint8_t* u,
                                                                     uint8_t* v) {
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 32));

    const __m256i byte_order =
        _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15,  //
                         0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    const __m256i dword_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i y_t =
        _mm256_blend_epi16(_mm256_srli_epi32(luma8_in_byte2(t0), 16), luma8_in_byte2(t1), 0xAA);
    if constexpr (kTwoRows) {
        const __m256i y_b =
            _mm256_blend_epi16(_mm256_srli_epi32(luma8_in_byte2(b0), 16), luma8_in_byte2(b1), 0xAA);
        const __m256i y = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(y_t, y_b), byte_order), dword_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top), _mm256_castsi256_si128(y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom), _mm256_extracti128_si256(y, 1));
    } else {
        const __m256i y = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(y_t, y_t), byte_order), dword_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top), _mm256_castsi256_si128(y));
    }

    const __m256 s0 = _mm256_castsi256_ps(_mm256_add_epi16(pair_sums(t0), pair_sums(b0)));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi16(pair_sums(t1), pair_sums(b1)));
    const __m256i br = _mm256_castps_si256(_mm256_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i g = _mm256_castps_si256(_mm256_shuffle_ps(s0, s1, _MM_SHUFFLE(3, 1, 3, 1)));
    const char z = -1;
    const __m256i u_place = _mm256_setr_epi8(2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z, z, z,  //
                                             z, z, 2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z);
    const __m256i v_place = _mm256_setr_epi8(z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14, z, z,  //
                                             z, z, z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14);
    const __m256i uv = _mm256_or_si256(_mm256_shuffle_epi8(chroma8(br, g, kUBR16, kUG16), u_place),
                                       _mm256_shuffle_epi8(chroma8(br, g, kVBR16, kVG16), v_place));
    const __m128i row = _mm_or_si128(_mm256_castsi256_si128(uv), _mm256_extracti128_si256(uv, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), row);
    _mm_storeh_pd(reinterpret_cast<double*>(v), _mm_castsi128_pd(row));
}

}  // namespace

[[gnu::target("avx2")]] void convert_rgba32_to_yuv420p_avx2(uint8_t* destination,
                                                            const uint8_t* source, int32_t width,
                                                            int32_t height) {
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
        for (; x + 16 <= w; x += 16) {
            block16_avx2<true>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                               v + x / 2);
        }
        if (x + 8 <= w) {
            block8_sse2<true>(top + 4 * x, bottom + 4 * x, y_top + x, y_bottom + x, u + x / 2,
                              v + x / 2);
            x += 8;
        }
        row_pair_scalar(top, bottom, y_top, y_bottom, u, v, x, w);
        u += p.chroma_width;
        v += p.chroma_width;
    }
    if (row < height) {
        const uint8_t* last = source + 4 * w * row;
        uint8_t* y = p.y + w * row;
        std::ptrdiff_t x = 0;
        for (; x + 16 <= w; x += 16) {
            block16_avx2<false>(last + 4 * x, last + 4 * x, y + x, nullptr, u + x / 2, v + x / 2);
        }
        if (x + 8 <= w) {
            block8_sse2<false>(last + 4 * x, last + 4 * x, y + x, nullptr, u + x / 2, v + x / 2);
            x += 8;
        }
        last_row_scalar(last, y, u, v, x, w);
    }
}

#else  // Never chosen on other processors; kept so every build links the same names.

void convert_rgba32_to_yuv420p_avx2(uint8_t* destination, const uint8_t* source, int32_t width,
                                    int32_t height) {
    convert_rgba32_to_yuv420p_scalar(destination, source, width, height);
}

#endif
