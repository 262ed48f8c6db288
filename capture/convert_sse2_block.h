#pragma once
// Eight columns of a pair of rows with SSE2 (x86-64 only). Shared by the SSE2 path and the
// AVX2 path, which uses it for a last group of 8 to 15 columns.
//
// Each 32-bit pixel is split into the 16-bit pairs (B, R) and (G, X); pmaddwd then forms the
// weighted sums exactly in 32 bits (X always has weight 0). Sums over a 2 x 2 block stay
// below 1021, so rows and neighbouring columns are added in 16 bits before weighting.

#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace convert_detail {

// A 32-bit lane holding `low` in its lower word and `high` in its upper word.
constexpr int32_t word_pair(int16_t low, int16_t high) {
    return int32_t(uint32_t(uint16_t(high)) << 16 | uint16_t(low));
}

// Luma weights on (B, R) and (G, X); chroma weights likewise. The chroma rounding constant
// for a 4-pixel block also carries the +128 (128 << 12), which the shift leaves exact.
constexpr int32_t kLumaBR = word_pair(100, 263);
constexpr int32_t kLumaGX = word_pair(516, 0);
constexpr int32_t kLumaRound = 16896;
constexpr int32_t kUBR = word_pair(450, -152);
constexpr int32_t kUGX = word_pair(-298, 0);
constexpr int32_t kVBR = word_pair(-73, 450);
constexpr int32_t kVGX = word_pair(-377, 0);
constexpr int32_t kChromaRound = 2047 + (128 << 12);

// The odd last row of a picture goes through the same code with bottom == top: doubling
// every sum turns (x + 1023) >> 11 into (2x + 2047) >> 12, which is the same number.

[[gnu::always_inline]] inline __m128i luma4_sse2(__m128i br, __m128i gx) {
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(kLumaBR)),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(kLumaGX)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kLumaRound)), 10);
}

[[gnu::always_inline]] inline __m128i chroma4_sse2(__m128i br, __m128i gx, int32_t w_br,
                                                   int32_t w_gx) {
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(w_br)),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(w_gx)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kChromaRound)), 12);
}

// Adds neighbouring 32-bit lanes: (a0+a1, a2+a3, b0+b1, b2+b3).
[[gnu::always_inline]] inline __m128i pair_sum_sse2(__m128i a, __m128i b) {
    const __m128 af = _mm_castsi128_ps(a);
    const __m128 bf = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(af, bf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(af, bf, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi16(even, odd);
}

template <bool kTwoRows>
[[gnu::always_inline]] inline void block8_sse2(const uint8_t* top, const uint8_t* bottom,
                                               uint8_t* y_top, uint8_t* y_bottom, uint8_t* u,
                                               uint8_t* v) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
    const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16));
    const __m128i br_t0 = _mm_and_si128(t0, low_bytes);
    const __m128i br_t1 = _mm_and_si128(t1, low_bytes);
    const __m128i br_b0 = _mm_and_si128(b0, low_bytes);
    const __m128i br_b1 = _mm_and_si128(b1, low_bytes);
    const __m128i gx_t0 = _mm_srli_epi16(t0, 8);
    const __m128i gx_t1 = _mm_srli_epi16(t1, 8);
    const __m128i gx_b0 = _mm_srli_epi16(b0, 8);
    const __m128i gx_b1 = _mm_srli_epi16(b1, 8);

    const __m128i y_t = _mm_packs_epi32(luma4_sse2(br_t0, gx_t0), luma4_sse2(br_t1, gx_t1));
    if constexpr (kTwoRows) {
        const __m128i y_b = _mm_packs_epi32(luma4_sse2(br_b0, gx_b0), luma4_sse2(br_b1, gx_b1));
        const __m128i y = _mm_packus_epi16(y_t, y_b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top), y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom), _mm_unpackhi_epi64(y, y));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top), _mm_packus_epi16(y_t, y_t));
    }

    const __m128i br = pair_sum_sse2(_mm_add_epi16(br_t0, br_b0), _mm_add_epi16(br_t1, br_b1));
    const __m128i gx = pair_sum_sse2(_mm_add_epi16(gx_t0, gx_b0), _mm_add_epi16(gx_t1, gx_b1));
    const __m128i u4 = chroma4_sse2(br, gx, kUBR, kUGX);
    const __m128i v4 = chroma4_sse2(br, gx, kVBR, kVGX);
    const __m128i uv = _mm_packus_epi16(_mm_packs_epi32(u4, v4), _mm_setzero_si128());
    const int32_t u_bytes = _mm_cvtsi128_si32(uv);
    const int32_t v_bytes = _mm_cvtsi128_si32(_mm_srli_si128(uv, 4));
    std::memcpy(u, &u_bytes, 4);
    std::memcpy(v, &v_bytes, 4);
}

}  // namespace convert_detail

#endif  // __x86_64__
