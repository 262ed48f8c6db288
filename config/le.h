#pragma once
// Explicit little-endian reading and writing: the settings file and the project folders are
// byte-exact formats, independent of the host's byte order.

#include <cstdint>
#include <cstdio>
#include <cstring>

inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le64(uint8_t* p, uint64_t v) {
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}
inline uint64_t get_le64(const uint8_t* p) {
    return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}
inline void put_le_float(uint8_t* p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_le32(p, v);
}
inline float get_le_float(const uint8_t* p) {
    uint32_t v = get_le32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Whole-item file helpers: true when all bytes moved.
inline bool write_le32(FILE* f, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return std::fwrite(b, 1, 4, f) == 4;
}
inline bool read_le32(FILE* f, uint32_t* v) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    *v = get_le32(b);
    return true;
}
inline bool write_le64(FILE* f, uint64_t v) {
    uint8_t b[8];
    put_le64(b, v);
    return std::fwrite(b, 1, 8, f) == 8;
}
inline bool read_le64(FILE* f, uint64_t* v) {
    uint8_t b[8];
    if (std::fread(b, 1, 8, f) != 8) return false;
    *v = get_le64(b);
    return true;
}
