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

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i luma8(__m256i br, __m256i gx) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(kLumaBR)),
                                         _mm256_madd_epi16(gx, _mm256_set1_epi32(kLumaGX)));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kLumaRound)), 10);
}

// Chroma with every weight and the rounding constant times 16: the result, below 2^24, then
// sits in byte 2 of its lane, where a byte shuffle picks it up without shifting or packing.
constexpr int32_t kUBR16 = word_pair(450 * 16, -152 * 16);
constexpr int32_t kUGX16 = word_pair(-298 * 16, 0);
constexpr int32_t kVBR16 = word_pair(-73 * 16, 450 * 16);
constexpr int32_t kVGX16 = word_pair(-377 * 16, 0);
constexpr int32_t kChromaRound16 = kChromaRound * 16;

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i chroma8(__m256i br, __m256i gx,
                                                                   int32_t w_br, int32_t w_gx) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(w_br)),
                                         _mm256_madd_epi16(gx, _mm256_set1_epi32(w_gx)));
    return _mm256_add_epi32(sum, _mm256_set1_epi32(kChromaRound16));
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

// 16 columns of a pair of rows. The in-lane packs leave luma in dword order 0,2,4,6,1,3,5,7
// (groups of four columns), which one permute puts back. The pair sums leave chroma blocks as
// 0 1 4 5 | 2 3 6 7; the byte shuffles place each block's byte at its final position within
// its half, U in bytes 0-7 and V in bytes 8-15, and OR-ing the halves completes the row.
template <bool kTwoRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void block16_avx2(const uint8_t* top,
                                                                     const uint8_t* bottom,
                                                                     uint8_t* y_top,
                                                                     uint8_t* y_bottom, uint8_t* u,
                                                                     uint8_t* v) {
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 32));
    const __m256i br_t0 = _mm256_and_si256(t0, low_bytes);
    const __m256i br_t1 = _mm256_and_si256(t1, low_bytes);
    const __m256i br_b0 = _mm256_and_si256(b0, low_bytes);
    const __m256i br_b1 = _mm256_and_si256(b1, low_bytes);
    const __m256i gx_t0 = _mm256_srli_epi16(t0, 8);
    const __m256i gx_t1 = _mm256_srli_epi16(t1, 8);
    const __m256i gx_b0 = _mm256_srli_epi16(b0, 8);
    const __m256i gx_b1 = _mm256_srli_epi16(b1, 8);

    const __m256i luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i y_t = _mm256_packs_epi32(luma8(br_t0, gx_t0), luma8(br_t1, gx_t1));
    if constexpr (kTwoRows) {
        const __m256i y_b = _mm256_packs_epi32(luma8(br_b0, gx_b0), luma8(br_b1, gx_b1));
        const __m256i y = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y_t, y_b), luma_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top), _mm256_castsi256_si128(y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom), _mm256_extracti128_si256(y, 1));
    } else {
        const __m256i y = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y_t, y_t), luma_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top), _mm256_castsi256_si128(y));
    }

    const __m256i br = pair_sum(_mm256_add_epi16(br_t0, br_b0), _mm256_add_epi16(br_t1, br_b1));
    const __m256i gx = pair_sum(_mm256_add_epi16(gx_t0, gx_b0), _mm256_add_epi16(gx_t1, gx_b1));
    const char z = -1;  // shuffle index that writes a zero
    const __m256i u_place = _mm256_setr_epi8(2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z, z, z,  //
                                             z, z, 2, 6, z, z, 10, 14, z, z, z, z, z, z, z, z);
    const __m256i v_place = _mm256_setr_epi8(z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14, z, z,  //
                                             z, z, z, z, z, z, z, z, z, z, 2, 6, z, z, 10, 14);
    const __m256i uv =
        _mm256_or_si256(_mm256_shuffle_epi8(chroma8(br, gx, kUBR16, kUGX16), u_place),
                        _mm256_shuffle_epi8(chroma8(br, gx, kVBR16, kVGX16), v_place));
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
