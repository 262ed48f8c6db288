// A movie's still and length for its thumbnail: movies made by the ffmpeg command line in the
// store road's sizes and the camera modes', judged by ffprobe's length and by the picture the
// ffmpeg command line decodes at the same moment; cut and damaged files; the store's raw
// pictures of known colours.

#include "encoder/movie_still.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/movie_test_util.h"

using namespace movietest;

namespace {

// Makes a movie with the ffmpeg command line: `source` is a lavfi graph, `codec` the rest.
void makeMovie(const std::string& path, const std::string& source, double seconds,
               const std::string& codec) {
    const CommandResult r =
        run("ffmpeg -nostdin -v error -y -f lavfi -i " + quote(source) + " -t " +
            std::to_string(seconds) + " " + codec + " " + quote(path) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
}

const std::string kMpeg4 = "-c:v mpeg4 -q:v 4 -pix_fmt yuv420p";
const std::string kH264 = "-c:v libx264 -preset ultrafast -crf 30 -pix_fmt yuv420p";
const std::string kH264Bt709 = kH264 + " -vf scale=out_color_matrix=bt709 -colorspace bt709";
// Whose decoder says full range only in the picture's tag, not in its pixel format.
const std::string kVp9FullRange =
    "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -vf scale=out_range=full "
    "-color_range pc";

// What the ffmpeg command line decodes of the movie, scaled to width x height with the same
// filter, as B, G, R, A: from `seconds` on (its first picture at or after; the whole movie from
// 0, as a stream that cannot seek is refused even that), `count` pictures at most.
std::vector<uint8_t> ffmpegPictures(const std::string& path, double seconds, int width, int height,
                                    int count) {
    const CommandResult r =
        run("ffmpeg -nostdin -v error" +
            (seconds > 0 ? " -ss " + std::to_string(seconds) : std::string()) + " -i " +
            quote(path) + " -frames:v " + std::to_string(count) +
            " -vf scale=flags=bicubic+accurate_rnd:w=" + std::to_string(width) +
            ":h=" + std::to_string(height) + " -pix_fmt bgra -f rawvideo - 2>/dev/null");
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

std::vector<uint8_t> ffmpegPicture(const std::string& path, double seconds, int width, int height) {
    return ffmpegPictures(path, seconds, width, height, 1);
}

// The last picture the ffmpeg command line decodes of the movie.
std::vector<uint8_t> ffmpegLastPicture(const std::string& path, int width, int height) {
    const std::vector<uint8_t> all = ffmpegPictures(path, 0, width, height, 100000);
    const size_t bytes = size_t(width) * height * 4;
    if (all.size() < bytes) return {};
    return std::vector<uint8_t>(all.end() - long(bytes), all.end());
}

// ffprobe's "20/1"
double rateOf(const std::string& fraction) {
    const size_t slash = fraction.find('/');
    const double den = slash == std::string::npos ? 1 : std::atof(fraction.c_str() + slash + 1);
    return den > 0 ? std::atof(fraction.c_str()) / den : 0;
}

// Mean difference of the colour bytes; large when the sizes differ.
double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        sum += std::abs(int(a[i]) - int(b[i]));
        ++count;
    }
    return sum / double(count);
}

struct Colour {
    double b = 0, g = 0, r = 0;
};

Colour meanColour(const Still& s, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = s.width;
    if (y1 < 0) y1 = s.height;
    Colour c;
    double n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = &s.pixels[(size_t(y) * s.width + x) * 4];
            c.b += p[0];
            c.g += p[1];
            c.r += p[2];
            ++n;
        }
    c.b /= n;
    c.g /= n;
    c.r /= n;
    return c;
}

bool opaque(const Still& s) {
    for (size_t i = 3; i < s.pixels.size(); i += 4)
        if (s.pixels[i] != 0xff) return false;
    return true;
}

struct MovieCase {
    const char* name;
    const char* source;  // lavfi graph
    double seconds;
    const std::string* codec;
    const char* filter;  // "" or a -vf graph
    int32_t maxEdge;
    int32_t width, height;  // the still's
};

const MovieCase kMovies[] = {
    // The store road's movies.
    {"landscape.mp4", "testsrc2=size=320x240:rate=20", 3, &kMpeg4, "", 128, 128, 96},
    {"portrait.mp4", "testsrc2=size=240x320:rate=20", 3, &kMpeg4, "", 128, 96, 128},
    {"tall.mp4", "testsrc2=size=320x416:rate=20", 3, &kMpeg4, "", 128, 98, 128},
    {"landscape-large.mp4", "testsrc2=size=320x240:rate=20", 2, &kMpeg4, "", 256, 256, 192},
    // The camera modes'.
    {"hd.mp4", "testsrc2=size=1280x720:rate=30", 2, &kH264, "", 128, 128, 72},
    {"full-hd.mp4", "testsrc2=size=1920x1080:rate=25", 2, &kH264, "", 256, 256, 144},
    // Smaller than the still: never enlarged.
    {"small.mp4", "testsrc2=size=100x80:rate=20", 2, &kMpeg4, "", 128, 100, 80},
    // Pixels twice as wide as high: shown 640 x 240.
    {"wide-pixels.mp4", "testsrc2=size=320x240:rate=20", 2, &kH264, "-vf setsar=2/1", 128, 128, 48},
    {"long.mp4", "testsrc2=size=160x120:rate=10", 21, &kMpeg4, "", 128, 128, 96},
};

class MovieStill : public testing::Test {
  protected:
    TempDir dir;
};

TEST_F(MovieStill, SizeLengthAndPictureOfEachKindOfMovie) {
    for (const MovieCase& c : kMovies) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        makeMovie(path, c.source, c.seconds, *c.codec + " " + c.filter);
        const Movie probed = probeMovie(path);
        ASSERT_EQ(probed.status, 0);
        const double duration = number(probed.format, "duration");
        const double frame = 1.0 / rateOf(probed.stream("video").at("r_frame_rate"));

        Still still;
        double length = -1;
        std::string why;
        ASSERT_TRUE(Movie_ReadStill(path, c.maxEdge, &still, &length, &why)) << why;
        EXPECT_EQ(still.width, c.width);
        EXPECT_EQ(still.height, c.height);
        ASSERT_EQ(still.pixels.size(), size_t(c.width) * c.height * 4);
        EXPECT_TRUE(opaque(still));
        EXPECT_NEAR(length, duration, frame);
        double alone = -1;
        ASSERT_TRUE(Movie_ReadLength(path, &alone, &why)) << why;
        EXPECT_NEAR(alone, duration, frame);

        // The picture a third of the way in, at most 5 s, as ffmpeg decodes it there (a
        // picture either side allowed for rounding); not the first one.
        const double at = std::min(duration / 3, 5.0);
        double best = 1e9;
        for (const double t : {at - frame, at, at + frame})
            best = std::min(
                best, meanDifference(still.pixels, ffmpegPicture(path, t, c.width, c.height)));
        EXPECT_LT(best, 2.0);
        EXPECT_GT(meanDifference(still.pixels, ffmpegPicture(path, 0, c.width, c.height)),
                  2 * best + 1.0);
    }
}

TEST_F(MovieStill, PictureShowsTheMoviesColour) {
    const struct {
        const char* name;
        const char* source;
        const std::string* codec;
        Colour want;
    } cases[] = {
        {"red.mp4", "color=c=red:size=320x240:rate=20", &kMpeg4, {0, 0, 255}},
        {"blue.mp4", "color=c=blue:size=1280x720:rate=30", &kH264, {255, 0, 0}},
        {"green.mp4", "color=c=0x00ff00:size=240x320:rate=20", &kMpeg4, {0, 255, 0}},
        {"grey.mp4", "color=c=0x808080:size=1920x1080:rate=25", &kH264, {128, 128, 128}},
        // Told apart from BT.601 only by the movie's own tag.
        {"green-bt709.mp4", "color=c=0x00ff00:size=1280x720:rate=30", &kH264Bt709, {0, 255, 0}},
        {"light-full-range.webm",
         "color=c=0xe0e0e0:size=320x240:rate=20",
         &kVp9FullRange,
         {224, 224, 224}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        makeMovie(path, c.source, 2, *c.codec);
        Still still;
        double length = 0;
        std::string why;
        ASSERT_TRUE(Movie_ReadStill(path, 128, &still, &length, &why)) << why;
        const Colour mean = meanColour(still);
        EXPECT_NEAR(mean.b, c.want.b, 12);
        EXPECT_NEAR(mean.g, c.want.g, 12);
        EXPECT_NEAR(mean.r, c.want.r, 12);
    }
}

TEST_F(MovieStill, PictureBetweenKeyframesIsDecodedForward) {
    // One keyframe at the start, and pictures decoded out of order: 3 s in lies far past it.
    const std::string path = dir.file("one-keyframe.mp4");
    makeMovie(path, "testsrc2=size=320x240:rate=20", 9,
              "-c:v libx264 -preset veryfast -bf 3 -x264-params keyint=1000:min-keyint=1000:"
              "scenecut=0 -pix_fmt yuv420p");
    int keyframes = 0;
    for (const Packet& p : packets(path, "v:0")) keyframes += p.key;
    ASSERT_EQ(keyframes, 1);

    Still still;
    double length = 0;
    std::string why;
    ASSERT_TRUE(Movie_ReadStill(path, 128, &still, &length, &why)) << why;
    ASSERT_EQ(still.width, 128);
    ASSERT_EQ(still.height, 96);
    double best = 1e9;
    for (const double t : {2.95, 3.0, 3.05})
        best = std::min(best, meanDifference(still.pixels, ffmpegPicture(path, t, 128, 96)));
    EXPECT_LT(best, 2.0);
    EXPECT_GT(meanDifference(still.pixels, ffmpegPicture(path, 0, 128, 96)), 2 * best + 1.0);
}

TEST_F(MovieStill, UnseekableOrOnePictureMovieGivesItsFirstPicture) {
    const struct {
        const char* name;
        std::string codec;
        double length;  // below 0: none known
    } cases[] = {
        // A bare stream: no index, no length, no seeking.
        {"raw.h264", kH264, -1},
        {"one-picture.mp4", kMpeg4 + " -frames:v 1", 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        makeMovie(path, "testsrc2=size=320x240:rate=20", 3, c.codec);
        Still still;
        double length = 0;
        std::string why;
        ASSERT_TRUE(Movie_ReadStill(path, 128, &still, &length, &why)) << why;
        EXPECT_LT(meanDifference(still.pixels, ffmpegPicture(path, 0, 128, 96)), 2.0);
        double alone = 0;
        why.clear();
        if (c.length < 0) {
            EXPECT_LT(length, 0);
            EXPECT_FALSE(Movie_ReadLength(path, &alone, &why));
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_NEAR(length, c.length, 0.01);
            EXPECT_TRUE(Movie_ReadLength(path, &alone, &why)) << why;
            EXPECT_NEAR(alone, c.length, 0.01);
        }
    }
}

TEST_F(MovieStill, CutOrDamagedFilesGiveAReason) {
    const std::string whole = dir.file("whole.mp4");
    makeMovie(whole, "testsrc2=size=320x240:rate=20", 4, kMpeg4);
    const std::vector<uint8_t> bytes = readFile(whole);
    std::vector<uint8_t> noise(64 * 1024);
    std::mt19937 random(20261215);
    for (uint8_t& b : noise) b = uint8_t(random());
    const std::string sound = dir.file("sound.m4a");
    {
        const CommandResult r =
            run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440 "
                "-t 2 -c:a aac " +
                quote(sound) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const struct {
        const char* what;
        std::string path;
        std::vector<uint8_t> bytes;  // written to `path` unless empty and the file exists
        bool hasLength;
    } cases[] = {
        // The index is written at the end: without it nothing can be found.
        {"cut in half", dir.file("half.mp4"),
         std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() / 2)), false},
        {"random bytes", dir.file("noise.mp4"), noise, false},
        {"empty", dir.file("empty.mp4"), {}, false},
        {"missing", dir.file("missing.mp4"), {}, false},
        {"sound only", sound, {}, true},
    };
    writeFile(dir.file("empty.mp4"), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bytes.empty()) writeFile(c.path, c.bytes);
        Still still;
        double length = 0;
        std::string why;
        EXPECT_FALSE(Movie_ReadStill(c.path, 128, &still, &length, &why));
        EXPECT_FALSE(why.empty());
        why.clear();
        EXPECT_EQ(Movie_ReadLength(c.path, &length, &why), c.hasLength);
        EXPECT_EQ(why.empty(), c.hasLength);
    }
}

TEST_F(MovieStill, CutMovieWithItsIndexAtTheFrontStillGivesAPicture) {
    const std::string whole = dir.file("whole.mp4");
    makeMovie(whole, "testsrc2=size=320x240:rate=20", 6, kH264 + " -movflags +faststart");
    const std::vector<uint8_t> bytes = readFile(whole);
    for (const double kept : {0.6, 0.15}) {
        SCOPED_TRACE(kept);
        const std::string path = dir.file("cut.mp4");
        writeFile(path,
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() * kept)));
        Still still;
        double length = 0;
        std::string why;
        ASSERT_TRUE(Movie_ReadStill(path, 128, &still, &length, &why)) << why;
        EXPECT_NEAR(length, 6.0, 0.05);  // as the index has it
        if (kept > 0.5) {
            // The third is there.
            double best = 1e9;
            for (const double t : {1.95, 2.0, 2.05})
                best =
                    std::min(best, meanDifference(still.pixels, ffmpegPicture(whole, t, 128, 96)));
            EXPECT_LT(best, 2.0);
        } else {
            // The third is gone: the last picture there is, as ffmpeg decodes it too.
            EXPECT_LT(meanDifference(still.pixels, ffmpegLastPicture(path, 128, 96)), 2.0);
        }
    }
}

// A reader that is going away stops at its next read of the movie, with nothing made.
TEST_F(MovieStill, ACancelledReadingStops) {
    const std::string path = dir.file("movie.mp4");
    makeMovie(path, "testsrc2=size=1280x720:rate=30", 3, kH264);
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled);
        const std::atomic<bool> cancel{cancelled};
        Still still;
        double length = 0;
        std::string why;
        EXPECT_EQ(Movie_ReadStill(path, 128, &still, &length, &why, &cancel), !cancelled) << why;
        EXPECT_EQ(still.pixels.empty(), cancelled);
        double seconds = 0;
        EXPECT_EQ(Movie_ReadLength(path, &seconds, &why, &cancel), !cancelled) << why;
        if (cancelled) EXPECT_EQ(why, "stopped");
    }
}

// A store picture of one colour: Y, U and V as given.
std::vector<uint8_t> flat(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    const size_t luma = size_t(width) * height;
    const size_t chroma = size_t((width + 1) / 2) * ((height + 1) / 2);
    std::vector<uint8_t> p(luma + 2 * chroma, y);
    std::fill(p.begin() + long(luma), p.begin() + long(luma + chroma), u);
    std::fill(p.begin() + long(luma + chroma), p.end(), v);
    return p;
}

TEST(PictureStill, KnownColoursOfStudioRangeBt601) {
    const struct {
        const char* name;
        uint8_t y, u, v;
        Colour want;  // B, G, R
    } cases[] = {
        {"black", 16, 128, 128, {0, 0, 0}},       {"white", 235, 128, 128, {255, 255, 255}},
        {"grey", 126, 128, 128, {128, 128, 128}}, {"red", 81, 90, 240, {0, 0, 255}},
        {"green", 145, 54, 34, {0, 255, 0}},      {"blue", 41, 240, 110, {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> picture = flat(320, 240, c.y, c.u, c.v);
        Still still;
        ASSERT_TRUE(Picture_ToStill(picture.data(), 320, 240, 128, &still));
        ASSERT_EQ(still.pixels.size(), size_t(128 * 96 * 4));
        // Every pixel alike, in B, G, R, 0xff order.
        for (size_t i = 0; i < still.pixels.size(); i += 4) {
            ASSERT_NEAR(still.pixels[i], c.want.b, 4) << i;
            ASSERT_NEAR(still.pixels[i + 1], c.want.g, 4) << i;
            ASSERT_NEAR(still.pixels[i + 2], c.want.r, 4) << i;
            ASSERT_EQ(still.pixels[i + 3], 0xff) << i;
        }
    }
}

TEST(PictureStill, FittedWithItsHalvesWhereTheyWere) {
    const struct {
        int width, height, maxEdge;
        int wantWidth, wantHeight;
    } cases[] = {
        {320, 240, 128, 128, 96},  {240, 320, 128, 96, 128}, {320, 416, 128, 98, 128},
        {320, 240, 256, 256, 192}, {64, 48, 128, 64, 48},    {33, 17, 128, 33, 17},
        {1280, 720, 128, 128, 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << c.maxEdge);
        // Top half white, bottom half black; the left half of the top half's colour red.
        std::vector<uint8_t> picture = flat(c.width, c.height, 16, 128, 128);
        const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
        uint8_t* u = picture.data() + size_t(c.width) * c.height;
        uint8_t* v = u + size_t(cw) * ch;
        for (int y = 0; y < c.height / 2; ++y)
            for (int x = 0; x < c.width; ++x) picture[size_t(y) * c.width + x] = 235;
        for (int y = 0; y < c.height / 4; ++y)
            for (int x = 0; x < cw / 2; ++x) {
                picture[size_t(2 * y) * c.width + 2 * x] = 81;
                picture[size_t(2 * y) * c.width + 2 * x + 1] = 81;
                picture[size_t(2 * y + 1) * c.width + 2 * x] = 81;
                picture[size_t(2 * y + 1) * c.width + 2 * x + 1] = 81;
                u[size_t(y) * cw + x] = 90;
                v[size_t(y) * cw + x] = 240;
            }
        Still still;
        ASSERT_TRUE(Picture_ToStill(picture.data(), c.width, c.height, c.maxEdge, &still));
        EXPECT_EQ(still.width, c.wantWidth);
        EXPECT_EQ(still.height, c.wantHeight);
        ASSERT_EQ(still.pixels.size(), size_t(c.wantWidth) * c.wantHeight * 4);
        EXPECT_TRUE(opaque(still));
        const int w = still.width, h = still.height;
        const Colour topLeft = meanColour(still, 0, 0, std::max(1, w / 4), std::max(1, h / 8));
        const Colour topRight = meanColour(still, w - std::max(1, w / 4), 0, w, std::max(1, h / 8));
        const Colour bottom = meanColour(still, 0, h - std::max(1, h / 8), w, h);
        EXPECT_GT(topLeft.r, 200);
        EXPECT_LT(topLeft.g, 60);
        EXPECT_GT(topRight.g, 200);
        EXPECT_GT(topRight.b, 200);
        EXPECT_LT(bottom.r + bottom.g + bottom.b, 30);
    }
}

TEST(PictureStill, RefusesWhatIsNoPicture) {
    const std::vector<uint8_t> picture = flat(16, 16, 100, 128, 128);
    Still still;
    EXPECT_FALSE(Picture_ToStill(nullptr, 16, 16, 128, &still));
    EXPECT_FALSE(Picture_ToStill(picture.data(), 0, 16, 128, &still));
    EXPECT_FALSE(Picture_ToStill(picture.data(), 16, -1, 128, &still));
    EXPECT_FALSE(Picture_ToStill(picture.data(), 16, 16, 0, &still));
    EXPECT_FALSE(Picture_ToStill(picture.data(), 16, 16, 128, nullptr));
    EXPECT_TRUE(Picture_ToStill(picture.data(), 16, 16, 128, &still));
}

}  // namespace
