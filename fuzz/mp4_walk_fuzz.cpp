// Fuzz entry point for the MP4 track walk: any bytes, read as a movie file. Built as a libFuzzer
// target with clang (KESTREL_FUZZ) and as a corpus replay with the ordinary compiler.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "encoder/mp4_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // nothing to open
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    int32_t width = -1, height = -1;
    mp4_walk_stream(f, nullptr, &width, &height);
    std::fclose(f);
    // Both places are written together, with 16-bit values, or not at all.
    const bool none = width == -1 && height == -1;
    const bool size16 = width >= 0 && width <= 65535 && height >= 0 && height <= 65535;
    if (!none && !size16) std::abort();
    return 0;
}
