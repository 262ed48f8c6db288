// The scalar reference, which follows the order of work literally, and the choice of path by
// processor.

#include "capture/convert.h"

#include "capture/convert_impl.h"
#include "capture/convert_rows.h"

void convert_rgba32_to_yuv420p_scalar(uint8_t* destination, const uint8_t* source, int32_t width,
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
        uint8_t* y_top = p.y + w * row;
        row_pair_scalar(top, top + 4 * w, y_top, y_top + w, u, v, 0, w);
        u += p.chroma_width;
        v += p.chroma_width;
    }
    if (row < height) last_row_scalar(source + 4 * w * row, p.y + w * row, u, v, 0, w);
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
        case ConvertPath::kSse2:
        case ConvertPath::kAvx2:
            return false;
#endif
    }
    return false;
}

ConvertPath convert_best_path() {
    if (convert_path_supported(ConvertPath::kAvx2)) return ConvertPath::kAvx2;
    if (convert_path_supported(ConvertPath::kSse2)) return ConvertPath::kSse2;
    return ConvertPath::kScalar;
}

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
    static const ConvertFunction convert = best_function();
    convert(destination, source, width, height);
}
