// The scalar reference, which follows the order of work literally, and the choice of path by
// processor.

#include "capture/convert.h"

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"

namespace {

// Runs the conversion with plain scalar rows and picks which path serves the public entry.
// ScalarRows passes whole rows, from column 0 to the width, to the walk in convert_picture. The
// public entry goes from the processor check through the best path to a function pointer, which
// later calls reuse.
struct ScalarRows {
    void pair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
              uint8_t* u, uint8_t* v, std::ptrdiff_t width) const {
        convert_detail::row_pair_scalar(top, bottom, y_top, y_bottom, u, v, 0, width);
    }
    void last(const uint8_t* row, uint8_t* y, uint8_t* u, uint8_t* v, std::ptrdiff_t width) const {
        convert_detail::last_row_scalar(row, y, u, v, 0, width);
    }
};

}  // namespace

void convert_rgba32_to_yuv420p_scalar(uint8_t* destination, const uint8_t* source, int32_t width,
                                      int32_t height) {
    convert_detail::convert_picture(destination, source, width, height, ScalarRows{});
}

bool convert_path_supported(ConvertPath path) {
    switch (path) {
        case ConvertPath::kScalar:
            return true;
#if defined(__x86_64__)
        case ConvertPath::kSse2:
            return true;  // part of every x86-64 processor
        case ConvertPath::kAvx2:
            // Also checks that the system saves the YMM registers.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
        // Here both SIMD entry points merely forward to the scalar code, so reporting them
        // unsupported makes convert_best_path() name what really runs.
        case ConvertPath::kSse2:
        case ConvertPath::kAvx2:
            return false;
#endif
    }
    // Reached only by a value outside the enumerators.
    return false;
}

ConvertPath convert_best_path() {
    // The widest path is asked first: an AVX2 processor also passes the SSE2 check, so the reverse
    // order would never choose AVX2.
    if (convert_path_supported(ConvertPath::kAvx2)) return ConvertPath::kAvx2;
    if (convert_path_supported(ConvertPath::kSse2)) return ConvertPath::kSse2;
    return ConvertPath::kScalar;
}

// Returns string literals, which the caller must not free.
const char* convert_path_name(ConvertPath path) {
    switch (path) {
        case ConvertPath::kScalar:
            return "scalar";
        case ConvertPath::kSse2:
            return "sse2";
        case ConvertPath::kAvx2:
            return "avx2";
    }
    return "unknown";
}

namespace {

using ConvertFunction = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);

ConvertFunction best_function() {
    switch (convert_best_path()) {
        case ConvertPath::kAvx2:
            return convert_rgba32_to_yuv420p_avx2;
        case ConvertPath::kSse2:
            return convert_rgba32_to_yuv420p_sse2;
        case ConvertPath::kScalar:
            break;
    }
    return convert_rgba32_to_yuv420p_scalar;
}

}  // namespace

void convert_rgba32_to_yuv420p(uint8_t* destination, const uint8_t* source, int32_t width,
                               int32_t height) {
    // Set on the first call only; C++ makes threads arriving meanwhile wait for it, so concurrent
    // first calls are fine.
    static const ConvertFunction convert = best_function();
    convert(destination, source, width, height);
}
