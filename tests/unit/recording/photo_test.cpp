// Photos from a camera feed, in this process: the JPEG and its EXIF block judged by independent
// readers (ffprobe and ffmpeg for the picture, exiftool for the EXIF block, ImageMagick's
// estimate of the quality), and the writing on a real small disk that fills.

#include "capture/photo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/encode_config.h"
#include "config/regular_file.h"
#include "encoder/photo_jpeg.h"
#include "platform/camera_feed.h"
#include "platform/host_clock.h"
#include "tests/support/movie_test_util.h"
#include "tests/support/small_disk.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

using movietest::quote;
using movietest::run;
namespace fs = std::filesystem;

// ffmpeg's testsrc2 (sharp edges, colour, text) at `width` x `height` in YUV 4:2:0, as a camera
// gives it; its raw bytes in `raw` for comparisons.
FramePtr sourcePicture(int width, int height, const std::string& raw) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // testsrc2 draws even sizes only: the picture is scaled to an odd one.
    const auto made =
        run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480 -vf scale=" + size +
            " -frames:v 1 -f rawvideo -pix_fmt yuv420p " + quote(raw));
    if (made.status != 0) return nullptr;
    const std::vector<uint8_t> bytes = testsupport::readBytes(raw);
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    const int need = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    if (int(bytes.size()) != need) return nullptr;
    av_image_fill_arrays(frame->data, frame->linesize, bytes.data(), AV_PIX_FMT_YUV420P, width,
                         height, 1);
    // Pointing into `bytes`, which goes: copied into a buffer of the frame's own.
    FramePtr owned(av_frame_alloc());
    owned->format = frame->format;
    owned->width = width;
    owned->height = height;
    if (av_frame_get_buffer(owned.get(), 0) < 0 || av_frame_copy(owned.get(), frame.get()) < 0)
        return nullptr;
    return owned;
}

// A picture's luma as ffmpeg decodes it, 8-bit.
std::string decodedLuma(const std::string& input) {
    return run("ffmpeg -nostdin -v error " + input + " -f rawvideo -pix_fmt gray - 2>/dev/null")
        .out;
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        squares += d * d;
    }
    const double mse = squares / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::string exifField(const std::string& file, const std::string& tag) {
    std::string out = run("exiftool -s -s -s -" + tag + " " + quote(file) + " 2>/dev/null").out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool haveExiftool() {
    return run("exiftool -ver >/dev/null 2>&1").status == 0;
}

// A local time that is the same wherever the test runs: 2026-12-15 14:56:25.
time_t knownMoment() {
    struct tm local = {};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_hour = 14;
    local.tm_min = 56;
    local.tm_sec = 25;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The JPEG writer at the camera modes' sizes and at odd ones: a picture ffprobe reads as MJPEG
// at the size, 4:2:0, close to its source, of a size in bytes a quality of 92 gives,
// and with its date, time and camera in an EXIF block exiftool finds whole. The luma's PSNR
// bounds were measured: 45-48 dB at quality 92 (36 dB for the tiny picture, all edges), where
// quality 75 gives 41 dB at 640x480 and 321x241; ImageMagick reads the quality off the tables.
TEST(PhotoJpeg, ReadsBackAsThePictureWithItsExif) {
    if (!haveExiftool()) GTEST_SKIP() << "no exiftool (scripts/setup installs it)";
    struct Case {
        int width, height;
        double leastPsnr;  // dB, of the luma
    };
    const Case cases[] = {
        {640, 480, 44.5}, {1280, 720, 45.5}, {1920, 1080, 46}, {321, 241, 43.5}, {17, 9, 34}};
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        movietest::TempDir dir;
        const FramePtr source = sourcePicture(c.width, c.height, dir.file("source.yuv"));
        ASSERT_TRUE(source);
        PhotoDetails details{"Kestrel test camera HD", "Kestrel test", knownMoment()};
        std::vector<uint8_t> jpeg;
        std::string why;
        ASSERT_TRUE(encodePhotoJpeg(*source, details, kPhotoJpegQuality, &jpeg, &why)) << why;
        const std::string photo = dir.file("photo.jpg");
        testsupport::writeBytes(photo, jpeg);

        const movietest::Movie probe = movietest::probeMovie(photo);
        ASSERT_EQ(probe.codecs(), std::vector<std::string>{"mjpeg"});
        EXPECT_EQ(movietest::number(probe.stream("video"), "width"), c.width);
        EXPECT_EQ(movietest::number(probe.stream("video"), "height"), c.height);
        EXPECT_EQ(probe.stream("video").at("pix_fmt"), "yuvj420p");

        const double quality = psnr(decodedLuma("-i " + quote(photo)),
                                    decodedLuma("-f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                                                quote(dir.file("source.yuv"))));
        EXPECT_GT(quality, c.leastPsnr);
        EXPECT_EQ(run("identify -format %Q " + quote(photo)).out, "92");
        const double bitsPerPixel = 8.0 * double(jpeg.size()) / (c.width * c.height);
        if (c.width >= 320) {
            EXPECT_GT(bitsPerPixel, 0.3);
            EXPECT_LT(bitsPerPixel, 4.0);
        }

        EXPECT_EQ(exifField(photo, "Model"), "Kestrel test camera HD");
        EXPECT_EQ(exifField(photo, "Software"), "Kestrel test");
        EXPECT_EQ(exifField(photo, "DateTimeOriginal"), "2026:12:15 14:56:25");
        EXPECT_EQ(exifField(photo, "ModifyDate"), "2026:12:15 14:56:25");
        EXPECT_EQ(exifField(photo, "ExifImageWidth"), std::to_string(c.width));
        EXPECT_EQ(exifField(photo, "ExifImageHeight"), std::to_string(c.height));
        EXPECT_EQ(exifField(photo, "Validate"), "OK");
    }
}

// A feed with a photo waiting on it, given one picture as a source would.
struct FedPhoto {
    CameraFeed feed;
    std::unique_ptr<Photo> photo;
    FramePtr picture;

    FedPhoto(PhotoRequest request, int width, int height) {
        picture.reset(av_frame_alloc());
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = width;
        picture->height = height;
        av_frame_get_buffer(picture.get(), 0);
        av_frame_make_writable(picture.get());
        for (int plane = 0; plane < 3; ++plane)
            std::memset(picture->data[plane], 128,
                        size_t(picture->linesize[plane]) * size_t(plane ? height / 2 : height));
        photo = std::make_unique<Photo>(feed, std::move(request));
    }
    const WorkResult& take() {
        photo->start();
        feed.offer(*picture, hostTime100ns());
        photo->waitForEnd();
        return photo->result();
    }
};

// In the media folder, a photo takes the movies' kind of name for the moment it was taken, the
// next free one when two come in the same second; nothing is left under a temporary name.
TEST(Photo, TakesTheNextFreeNameInTheMediaFolder) {
    movietest::TempDir media;
    PhotoRequest request;
    request.mediaDirectory = media.path();
    request.cameraName = "test";
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        FedPhoto fed(request, 64, 48);
        const WorkResult& result = fed.take();
        ASSERT_EQ(result.outcome, Outcome::Completed) << result.problem;
        EXPECT_EQ(fs::path(result.kept).parent_path(), fs::path(media.path()));
        EXPECT_TRUE(isUniqueName(fs::path(result.kept).filename().string(), kPhotoExtension))
            << result.kept;
        EXPECT_EQ(fed.photo->pictureWidth(), 64);
        EXPECT_EQ(fed.photo->pictureHeight(), 48);
        names.push_back(fs::path(result.kept).filename().string());
    }
    EXPECT_NE(names[0], names[1]);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(media.path())) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    }
    EXPECT_EQ(files, 2u);
}

// A path given is where the photo goes, a file there replaced whole.
TEST(Photo, ReplacesTheFileAtThePathGiven) {
    movietest::TempDir dir;
    const std::string path = dir.file("photo.jpg");
    testsupport::writeBytes(path, {'o', 'l', 'd'});
    PhotoRequest request;
    request.path = path;
    FedPhoto fed(request, 320, 240);
    const WorkResult& result = fed.take();
    ASSERT_EQ(result.outcome, Outcome::Completed) << result.problem;
    EXPECT_EQ(result.kept, path);
    const movietest::Movie probe = movietest::probeMovie(path);
    EXPECT_EQ(movietest::number(probe.stream("video"), "width"), 320);
    EXPECT_FALSE(fs::exists(path + kReplacementSuffix));
}

// On a disk too full for the photo, nothing stands under the photo's name or a temporary one
// afterwards, and the problem says the disk is full; a camera that gives nothing is said too.
TEST(Photo, FailsWholeAndSaysWhy) {
    struct Case {
        const char* name;
        bool toPath;  // --out rather than the media folder
        bool picture;
        const char* problem;
    };
    const Case cases[] = {
        {"full disk, media folder", false, true, "The disk is full: the photo was not saved."},
        {"full disk, path given", true, true, "The disk is full: the photo was not saved."},
        {"no picture", false, false, "The camera gave no picture: no photo was taken."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A photo of 1280x720 takes tens of kilobytes; the disk holds a few.
        testsupport::SmallDisk disk(8 * 1024);
        ASSERT_TRUE(disk.mounted()) << "tmpfs cannot be mounted here (needs root)";
        PhotoRequest request;
        request.mediaDirectory = disk.path();
        if (c.toPath) request.path = disk.path() + "/photo.jpg";
        request.patience = std::chrono::milliseconds(300);
        FedPhoto fed(request, 1280, 720);
        WorkResult result;
        if (c.picture) {
            result = fed.take();
        } else {
            fed.photo->start();
            fed.photo->waitForEnd();
            result = fed.photo->result();
        }
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_EQ(result.kept, "");
        EXPECT_TRUE(fs::is_empty(disk.path())) << "something was left on the disk";
    }
}

}  // namespace
