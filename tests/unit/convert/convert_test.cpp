// Conversion of 32-bit screen images into YUV 4:2:0 pictures: every path against an
// independent model of the arithmetic, and the SIMD paths byte for byte against the scalar
// reference on odd and even sizes, including widths on either side of the block sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "capture/convert.h"
#include "capture/convert_impl.h"

namespace {

using ConvertFunction = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);

struct PathCase {
    const char* name;
    ConvertFunction convert;
    bool (*supported)();
};

bool always() {
    return true;
}
bool has_sse2() {
    return convert_path_supported(ConvertPath::kSse2);
}
bool has_avx2() {
    return convert_path_supported(ConvertPath::kAvx2);
}

const PathCase kScalar{"scalar", convert_rgba32_to_yuv420p_scalar, always};
const PathCase kSse2{"sse2", convert_rgba32_to_yuv420p_sse2, has_sse2};
const PathCase kAvx2{"avx2", convert_rgba32_to_yuv420p_avx2, has_avx2};
const PathCase kDispatched{"dispatched", convert_rgba32_to_yuv420p, always};

size_t chroma_size(int32_t w, int32_t h) {
    return size_t((w + 1) / 2) * size_t((h + 1) / 2);
}
size_t picture_size(int32_t w, int32_t h) {
    return size_t(w) * size_t(h) + 2 * chroma_size(w, h);
}

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // exactly width * height * 4: ASan sees any read past it

    Image(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4) {}
    uint8_t* at(int32_t x, int32_t y) { return &pixels[(size_t(y) * size_t(width) + x) * 4]; }
    const uint8_t* at(int32_t x, int32_t y) const {
        return &pixels[(size_t(y) * size_t(width) + x) * 4];
    }
    void set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t fourth = 0) {
        uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = fourth;
    }
};

Image random_image(int32_t w, int32_t h, uint32_t seed) {
    Image image(w, h);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : image.pixels) b = uint8_t(byte(gen));
    return image;
}

// Every byte 0 or 255: blocks reach the largest and smallest sums.
Image extreme_image(int32_t w, int32_t h, uint32_t seed) {
    Image image(w, h);
    std::mt19937 gen(seed);
    for (auto& b : image.pixels) b = (gen() & 1) ? 255 : 0;
    return image;
}

Image uniform_image(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Image image(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) image.set(x, y, r, g, b, uint8_t(x * 31 + y));
    }
    return image;
}

// Floor division spelled out, so the model does not share the shift with the code under test.
int64_t floor_div(int64_t a, int64_t d) {
    return a >= 0 ? a / d : -((-a + d - 1) / d);
}

// The arithmetic written from the definition of a chroma sample (the box of pixels that exist
// around it), independent of the row-pair walk the implementation makes.
std::vector<uint8_t> model_picture(const Image& image) {
    const int32_t w = image.width;
    const int32_t h = image.height;
    const int32_t cw = (w + 1) / 2;
    const int32_t ch = (h + 1) / 2;
    std::vector<uint8_t> out(picture_size(w, h));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = image.at(x, y);
            out[size_t(y) * w + x] = uint8_t((263 * p[2] + 516 * p[1] + 100 * p[0] + 16896) / 1024);
        }
    }
    uint8_t* u = out.data() + size_t(w) * h;
    uint8_t* v = u + chroma_size(w, h);
    for (int32_t j = 0; j < ch; ++j) {
        for (int32_t i = 0; i < cw; ++i) {
            int64_t r = 0, g = 0, b = 0, n = 0;
            for (int32_t y = 2 * j; y < std::min(2 * j + 2, h); ++y) {
                for (int32_t x = 2 * i; x < std::min(2 * i + 2, w); ++x) {
                    b += image.at(x, y)[0];
                    g += image.at(x, y)[1];
                    r += image.at(x, y)[2];
                    ++n;
                }
            }
            const int64_t divisor = 1024 * n;
            const int64_t uu = floor_div(-152 * r - 298 * g + 450 * b + 512 * n - 1, divisor) + 128;
            const int64_t vv = floor_div(450 * r - 377 * g - 73 * b + 512 * n - 1, divisor) + 128;
            u[size_t(j) * cw + i] = uint8_t(uu & 0xFF);
            v[size_t(j) * cw + i] = uint8_t(vv & 0xFF);
        }
    }
    return out;
}

// The picture with guard bytes on both sides, so a write outside it shows.
class GuardedPicture {
  public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kFill = 0xA5;

    GuardedPicture(int32_t w, int32_t h)
        : width_(w),
          height_(h),
          size_(w > 0 && h > 0 ? picture_size(w, h) : 0),
          buffer_(size_ + 2 * kGuard, kFill) {}

    uint8_t* data() { return buffer_.data() + kGuard; }
    std::vector<uint8_t> picture() const {
        return {buffer_.begin() + kGuard, buffer_.begin() + kGuard + size_};
    }
    bool guards_intact() const {
        return std::all_of(buffer_.begin(), buffer_.begin() + kGuard,
                           [](uint8_t b) { return b == kFill; }) &&
               std::all_of(buffer_.end() - kGuard, buffer_.end(),
                           [](uint8_t b) { return b == kFill; });
    }
    bool untouched() const {
        return std::all_of(buffer_.begin(), buffer_.end(), [](uint8_t b) { return b == kFill; });
    }
    const uint8_t* y() const { return buffer_.data() + kGuard; }
    const uint8_t* u() const { return y() + size_t(width_) * height_; }
    const uint8_t* v() const { return u() + chroma_size(width_, height_); }

  private:
    int32_t width_;
    int32_t height_;
    size_t size_;
    std::vector<uint8_t> buffer_;
};

// "" when equal, else the plane and position of the first difference.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                             int32_t w, int32_t h) {
    if (got.size() != want.size()) return "sizes differ";
    const size_t luma = size_t(w) * h;
    const size_t cw = size_t(w + 1) / 2;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        std::string where;
        if (i < luma) {
            where = "Y(" + std::to_string(i % w) + "," + std::to_string(i / w) + ")";
        } else {
            const size_t c = (i - luma) % chroma_size(w, h);
            where = std::string(i - luma < chroma_size(w, h) ? "U" : "V") + "(" +
                    std::to_string(c % cw) + "," + std::to_string(c / cw) + ")";
        }
        return where + ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
    }
    return "";
}

struct Size {
    int32_t width;
    int32_t height;
};

// Widths 1 to 40 cover the scalar tails after 0, 1 and 2 blocks of 8 and 16 columns; the rest
// are the capture sizes, an odd size of both kinds and wide rows.
std::vector<Size> test_sizes() {
    std::vector<Size> sizes;
    for (int32_t w : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                      35, 36, 37, 38, 39, 40, 47, 48, 49, 63, 64, 65, 95, 96, 97}) {
        for (int32_t h : {1, 2, 3, 4, 5}) sizes.push_back({w, h});
    }
    for (Size s : {Size{321, 241}, Size{320, 240}, Size{240, 320}, Size{320, 416}, Size{2047, 3},
                   Size{2048, 2}, Size{3001, 5}, Size{4000, 1}}) {
        sizes.push_back(s);
    }
    return sizes;
}

std::string size_name(Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

uint32_t seed_of(Size s) {
    return uint32_t(s.width) * 7919u + uint32_t(s.height);
}

std::vector<uint8_t> run(const PathCase& path, const Image& image, bool* guards_ok) {
    GuardedPicture out(image.width, image.height);
    path.convert(out.data(), image.pixels.data(), image.width, image.height);
    *guards_ok = out.guards_intact();
    return out.picture();
}

// ---------------------------------------------------------------------------------------------
// Every path, including the scalar reference and the dispatched entry point.

class ConvertPathTest : public ::testing::TestWithParam<PathCase> {
  protected:
    void SetUp() override {
        if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

struct ColourCase {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, u, v;
};

TEST_P(ConvertPathTest, UniformColoursGiveTheBroadcastValuesForEveryBlockShape) {
    const ColourCase colours[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"grey", 128, 128, 128, 126, 128, 128},  {"red", 255, 0, 0, 81, 90, 240},
        {"green", 0, 255, 0, 144, 54, 34},       {"blue", 0, 0, 255, 41, 240, 110},
    };
    // 2x2: one 4-pixel block; 1x2 and 2x1: 2-pixel blocks; 1x1: one pixel; the others mix all
    // three and reach the SIMD blocks.
    const Size sizes[] = {{2, 2}, {1, 2}, {2, 1}, {1, 1}, {3, 3}, {37, 19}, {320, 240}};
    for (const ColourCase& c : colours) {
        for (Size s : sizes) {
            SCOPED_TRACE(std::string(c.name) + " " + size_name(s));
            const Image image = uniform_image(s.width, s.height, c.r, c.g, c.b);
            GuardedPicture out(s.width, s.height);
            GetParam().convert(out.data(), image.pixels.data(), s.width, s.height);
            const size_t luma = size_t(s.width) * s.height;
            const size_t chroma = chroma_size(s.width, s.height);
            EXPECT_TRUE(std::all_of(out.y(), out.y() + luma, [&](uint8_t b) { return b == c.y; }));
            EXPECT_TRUE(
                std::all_of(out.u(), out.u() + chroma, [&](uint8_t b) { return b == c.u; }));
            EXPECT_TRUE(
                std::all_of(out.v(), out.v() + chroma, [&](uint8_t b) { return b == c.v; }));
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

// Each chroma block of a 3x3 image has its own colour, so a sample taken from the wrong pixels
// shows: (0,0) from four red pixels, (1,0) from two green ones in the right-hand column, (0,1)
// from two blue ones in the last row, (1,1) from the white bottom-right pixel alone.
TEST_P(ConvertPathTest, ThreeByThreeTakesEachChromaSampleFromItsOwnBlock) {
    Image image(3, 3);
    const uint8_t red[3] = {255, 0, 0}, green[3] = {0, 255, 0}, blue[3] = {0, 0, 255},
                  white[3] = {255, 255, 255};
    const uint8_t* layout[3][3] = {{red, red, green}, {red, red, green}, {blue, blue, white}};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x)
            image.set(x, y, layout[y][x][0], layout[y][x][1], layout[y][x][2]);
    }
    GuardedPicture out(3, 3);
    GetParam().convert(out.data(), image.pixels.data(), 3, 3);
    const std::vector<uint8_t> want = {81,  81, 144, 81,  81, 144, 41, 41, 235,  // Y
                                       90,  54, 240, 128,                        // U
                                       240, 34, 110, 128};                       // V
    EXPECT_EQ(out.picture(), want);
    EXPECT_TRUE(out.guards_intact());
}

// A single column pairs vertically neighbouring pixels, a single row horizontal ones; the
// chroma planes keep one sample per pair, in source order.
TEST_P(ConvertPathTest, SingleColumnAndSingleRowPairTheirNeighbours) {
    struct Case {
        Size size;
        std::vector<uint8_t> want;
    };
    // Pixels red, red, blue, blue, green along the one column or row.
    const Case cases[] = {
        {{1, 5}, {81, 81, 41, 41, 144, 90, 240, 54, 240, 110, 34}},
        {{5, 1}, {81, 81, 41, 41, 144, 90, 240, 54, 240, 110, 34}},
        {{1, 4}, {81, 81, 41, 41, 90, 240, 240, 110}},
        {{4, 1}, {81, 81, 41, 41, 90, 240, 240, 110}},
    };
    const uint8_t colours[5][3] = {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255}, {0, 255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(size_name(c.size));
        Image image(c.size.width, c.size.height);
        const int n = std::max(c.size.width, c.size.height);
        for (int i = 0; i < n; ++i) {
            const int x = c.size.width == 1 ? 0 : i;
            const int y = c.size.width == 1 ? i : 0;
            image.set(x, y, colours[i][0], colours[i][1], colours[i][2]);
        }
        GuardedPicture out(c.size.width, c.size.height);
        GetParam().convert(out.data(), image.pixels.data(), c.size.width, c.size.height);
        EXPECT_EQ(out.picture(), c.want);
        EXPECT_TRUE(out.guards_intact());
    }
}

TEST_P(ConvertPathTest, FourthByteOfEachPixelHasNoEffect) {
    for (Size s : {Size{33, 7}, Size{320, 240}, Size{17, 3}}) {
        SCOPED_TRACE(size_name(s));
        Image image = random_image(s.width, s.height, seed_of(s));
        std::vector<std::vector<uint8_t>> results;
        for (int variant = 0; variant < 3; ++variant) {
            std::mt19937 gen(variant);
            for (size_t i = 3; i < image.pixels.size(); i += 4) {
                image.pixels[i] = variant == 0 ? 0 : variant == 1 ? 255 : uint8_t(gen());
            }
            bool guards_ok = false;
            results.push_back(run(GetParam(), image, &guards_ok));
            EXPECT_TRUE(guards_ok);
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0], results[2]);
    }
}

TEST_P(ConvertPathTest, ZeroOrNegativeSizeWritesNothing) {
    const Size sizes[] = {{0, 0}, {0, 4}, {4, 0}, {0, 1}, {1, 0}, {-1, 4}, {4, -2}, {-3, -3}};
    const std::vector<uint8_t> source(64, 0x7F);
    for (Size s : sizes) {
        SCOPED_TRACE(size_name(s));
        GuardedPicture out(0, 0);
        GetParam().convert(out.data(), source.data(), s.width, s.height);
        EXPECT_TRUE(out.untouched());
    }
}

TEST_P(ConvertPathTest, MatchesTheModelOnRandomImages) {
    for (Size s : test_sizes()) {
        SCOPED_TRACE(size_name(s));
        const Image image = random_image(s.width, s.height, seed_of(s));
        bool guards_ok = false;
        const std::vector<uint8_t> got = run(GetParam(), image, &guards_ok);
        EXPECT_EQ(first_difference(got, model_picture(image), s.width, s.height), "");
        EXPECT_TRUE(guards_ok);
    }
}

// All 2^24 colours, one per pixel, in a 4096 x 4096 image: every luma value and a wide spread
// of neighbouring-pixel sums.
TEST_P(ConvertPathTest, MatchesTheModelForEveryColour) {
    Image image(4096, 4096);
    for (uint32_t i = 0; i < (1u << 24); ++i) {
        image.pixels[size_t(i) * 4 + 0] = uint8_t(i);
        image.pixels[size_t(i) * 4 + 1] = uint8_t(i >> 8);
        image.pixels[size_t(i) * 4 + 2] = uint8_t(i >> 16);
        image.pixels[size_t(i) * 4 + 3] = uint8_t(i >> 5);
    }
    bool guards_ok = false;
    const std::vector<uint8_t> got = run(GetParam(), image, &guards_ok);
    EXPECT_EQ(first_difference(got, model_picture(image), 4096, 4096), "");
    EXPECT_TRUE(guards_ok);
}

std::string path_name(const ::testing::TestParamInfo<PathCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertPathTest,
                         ::testing::Values(kScalar, kSse2, kAvx2, kDispatched), path_name);

// ---------------------------------------------------------------------------------------------
// The SIMD paths and the dispatched entry point, byte for byte against the scalar reference.

class ConvertSimdTest : public ConvertPathTest {};

TEST_P(ConvertSimdTest, MatchesReferenceOnRandomImages) {
    for (Size s : test_sizes()) {
        SCOPED_TRACE(size_name(s));
        const Image image = random_image(s.width, s.height, seed_of(s) + 1);
        bool guards_ok = false;
        const std::vector<uint8_t> got = run(GetParam(), image, &guards_ok);
        const std::vector<uint8_t> want = run(kScalar, image, &guards_ok);
        EXPECT_EQ(first_difference(got, want, s.width, s.height), "");
        EXPECT_TRUE(guards_ok);
    }
}

TEST_P(ConvertSimdTest, MatchesReferenceOnExtremeImages) {
    for (Size s : test_sizes()) {
        SCOPED_TRACE(size_name(s));
        const Image image = extreme_image(s.width, s.height, seed_of(s));
        bool guards_ok = false;
        const std::vector<uint8_t> got = run(GetParam(), image, &guards_ok);
        const std::vector<uint8_t> want = run(kScalar, image, &guards_ok);
        EXPECT_EQ(first_difference(got, want, s.width, s.height), "");
        EXPECT_TRUE(guards_ok);
    }
}

TEST(ConvertDispatch, ChoosesTheWidestPathTheProcessorHas) {
    const ConvertPath best = convert_best_path();
    EXPECT_TRUE(convert_path_supported(best));
    EXPECT_TRUE(convert_path_supported(ConvertPath::kScalar));
    if (convert_path_supported(ConvertPath::kAvx2))
        EXPECT_EQ(best, ConvertPath::kAvx2);
    else if (convert_path_supported(ConvertPath::kSse2))
        EXPECT_EQ(best, ConvertPath::kSse2);
    else
        EXPECT_EQ(best, ConvertPath::kScalar);
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertSimdTest, ::testing::Values(kSse2, kAvx2, kDispatched),
                         path_name);

}  // namespace
