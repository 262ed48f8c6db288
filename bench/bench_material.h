#pragma once
// What the benchmarks feed the encoder when it should work as hard as on a camera's pictures and
// a voice: pictures with motion and texture, and a tone-like sound, the same in every bench that
// compares figures. Never a test's fixture: nothing here is checked.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace benchmaterial {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 8000;

// Moving content a camera might see, picture `n` of 320 x 240 in YUV 4:2:0: a drifting gradient,
// a bar crossing the picture, grain that changes every picture, slowly turning colour.
inline void paint(std::vector<uint8_t>& p, int n) {
    const int cw = kWidth / 2, ch = kHeight / 2;
    p.resize(size_t(kWidth) * kHeight + 2 * size_t(cw) * ch);
    uint32_t seed = 0x9E3779B9u * uint32_t(n + 1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            const bool bar = ((x + 6 * n) % kWidth) < kWidth / 10;
            p[size_t(y) * kWidth + x] =
                uint8_t(bar ? 220 + grain / 2 : 40 + (x + y + 3 * n) % 160 + grain);
        }
    uint8_t* u = p.data() + size_t(kWidth) * kHeight;
    uint8_t* v = u + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            u[size_t(y) * cw + x] = uint8_t(128 + 40 * std::sin((x + n) * 0.05));
            v[size_t(y) * cw + x] = uint8_t(128 + 40 * std::cos((y - n) * 0.05));
        }
}

// Speech-like sound at 8000 Hz, made as it is needed: a tone gliding up and down with a little
// noise, going on where the last call stopped.
class ToneLike {
  public:
    void next(int16_t* out, size_t samples) {
        for (size_t i = 0; i < samples; ++i, ++at_) {
            const double t = double(at_) / kRate;
            phase_ += 2 * M_PI * (300 + 200 * std::sin(t * 1.3)) / kRate;
            seed_ = seed_ * 1664525u + 1013904223u;
            out[i] = int16_t(4000 * std::sin(phase_) + int(seed_ >> 24) - 128);
        }
    }

  private:
    uint64_t at_ = 0;
    double phase_ = 0;
    uint32_t seed_ = 12345;
};

inline std::vector<int16_t> sound(int seconds) {
    std::vector<int16_t> s(size_t(seconds) * kRate);
    ToneLike().next(s.data(), s.size());
    return s;
}

}  // namespace benchmaterial
