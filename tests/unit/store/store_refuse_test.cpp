// Folders whose info block would make readers overrun their picture buffers are refused: no
// store, one line saying why, and nothing on disk changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "store/cavstorage.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;
using folder::Bytes;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

struct Damage {
    const char* name;
    Bytes info;        // the info.dat the folder holds
    const char* word;  // what the line must name
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

Bytes withInfo(void (*change)(folder::Info&)) {
    folder::Info i;
    change(i);
    return folder::infoBytes(i);
}

Bytes cut(size_t n) {
    Bytes b = folder::infoBytes({});
    b.resize(n);
    return b;
}

class DamagedFolder : public ::testing::TestWithParam<Damage> {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";
};

TEST_P(DamagedFolder, IsRefusedWithOneLineAndLeftAsItWas) {
    const Damage& d = GetParam();
    folder::build(path, {}, 3, 100);
    writeBytes(path + "/info.dat", d.info);
    writeBytes(path + "/audio-gain.dat", {0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F});
    const auto before = folder::snapshot(path);

    for (int fromBeginning : {0, 1}) {
        ::testing::internal::CaptureStderr();
        // The caller's values are sound; the stored block decides.
        CAVStorage* s = CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight,
                                        folder::kFrameBytes, 8000, 2, 1, fromBeginning);
        const std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, nullptr);
        CAVStorage_Deinit(s);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_NE(out.find(path), std::string::npos) << out;
        EXPECT_NE(out.find(d.word), std::string::npos) << out;
    }
    EXPECT_EQ(folder::snapshot(path), before);

    // The library and the encoder see the same verdict.
    CAVStorageInfo info;
    std::string why;
    EXPECT_FALSE(CAVStorage_ReadInfo(path.c_str(), &info, &why));
    EXPECT_NE(why.find(d.word), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFolder,
    ::testing::Values(
        Damage{"ForeignTag", withInfo([](folder::Info& i) { i.formatTag = 1002; }), "formatTag"},
        Damage{"ZeroTag", withInfo([](folder::Info& i) { i.formatTag = 0; }), "formatTag"},
        Damage{"ZeroWidth", withInfo([](folder::Info& i) { i.width = 0; }), "width"},
        Damage{"NegativeWidth", withInfo([](folder::Info& i) { i.width = -4; }), "width"},
        Damage{"WideWidth", withInfo([](folder::Info& i) {
                   i.width = 4097;
                   i.frameBytes = 4097 * 2 + 2 * 2049;
               }),
               "width"},
        Damage{"ZeroHeight", withInfo([](folder::Info& i) { i.height = 0; }), "height"},
        Damage{"TallHeight", withInfo([](folder::Info& i) {
                   i.height = 4098;
                   i.frameBytes = 4 * 4098 + 2 * 2 * 2049;
               }),
               "height"},
        Damage{"FrameBytesTooLarge", withInfo([](folder::Info& i) { i.frameBytes = 13; }),
               "frameBytes"},
        Damage{"FrameBytesTooSmall", withInfo([](folder::Info& i) { i.frameBytes = 11; }),
               "frameBytes"},
        // 3 x 3 pictures hold 9 + 2 x 4 bytes; 1.5 x 9 truncated would be 13.
        Damage{"FrameBytesOfOddSizeTruncated", withInfo([](folder::Info& i) {
                   i.width = 3;
                   i.height = 3;
                   i.frameBytes = 13;
               }),
               "frameBytes"},
        Damage{"FrameBytesOverflowing", withInfo([](folder::Info& i) {
                   i.width = 4096;
                   i.height = 4096;
                   i.frameBytes = -1;
               }),
               "frameBytes"},
        Damage{"SampleRate", withInfo([](folder::Info& i) { i.sampleRate = 44100; }), "sampleRate"},
        Damage{"NoChannels", withInfo([](folder::Info& i) { i.channels = 0; }), "channels"},
        Damage{"ThreeChannels", withInfo([](folder::Info& i) { i.channels = 3; }), "channels"},
        Damage{"NegativeSoundPosition", withInfo([](folder::Info& i) { i.audioReadPos = -1; }),
               "audioReadPos"},
        Damage{"NegativeFrameCount", withInfo([](folder::Info& i) { i.videoReadFrames = -1000; }),
               "videoReadFrames"}),
    [](const auto& info) { return std::string(info.param.name); });

class RefusedStore : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";

    // Init with the given values; returns the store and what it printed.
    std::pair<CAVStorage*, std::string> init(const std::string& where, int32_t w, int32_t h,
                                             int32_t frameBytes, int32_t rate, int32_t channels,
                                             int openExisting) {
        ::testing::internal::CaptureStderr();
        CAVStorage* s =
            CAVStorage_Init(where.c_str(), w, h, frameBytes, rate, channels, openExisting, 0);
        return {s, ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(RefusedStore, CallersValuesAreCheckedLikeAStoredBlock) {
    const struct {
        int32_t w, h, frameBytes, rate, channels;
        const char* word;
    } cases[] = {
        {0, 2, 12, 8000, 2, "width"},      {4, 5000, 12, 8000, 2, "height"},
        {4, 2, 18, 8000, 2, "frameBytes"}, {4, 2, 12, 16000, 2, "sampleRate"},
        {4, 2, 12, 8000, 6, "channels"},   {241, 3, 1084, 8000, 2, "frameBytes"},
    };
    for (const auto& c : cases) {
        for (int openExisting : {0, 1}) {
            // Creating, and opening a folder without info.dat (which does not exist either).
            auto [s, out] = init(path, c.w, c.h, c.frameBytes, c.rate, c.channels, openExisting);
            EXPECT_EQ(s, nullptr) << c.word;
            CAVStorage_Deinit(s);
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_NE(out.find(path), std::string::npos) << out;
            // Opening a folder that is not there fails on the folder before any value.
            if (!openExisting) EXPECT_NE(out.find(c.word), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(path)) << c.word;
        }
    }
    // Odd sizes are fine when the byte count is the real one: 241 x 3 is 723 + 2 x 242.
    auto [s, out] = init(path, 241, 3, 723 + 2 * 121 * 2, 8000, 1, 0);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(out.empty()) << out;
    CAVStorage_Deinit(s);
}

TEST_F(RefusedStore, PathsThatWouldNameAnotherPlace) {
    auto [empty, out1] = init("", 4, 2, 12, 8000, 2, 0);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(std::count(out1.begin(), out1.end(), '\n'), 1) << out1;
    EXPECT_FALSE(fs::exists("/info.dat"));

    std::string deep = dir.path();
    while (deep.size() < 1010) deep += "/abcdefghijklmnopqrstuvwxyz";
    auto [tooLong, out2] = init(deep, 4, 2, 12, 8000, 2, 0);
    EXPECT_EQ(tooLong, nullptr);
    EXPECT_EQ(std::count(out2.begin(), out2.end(), '\n'), 1) << out2;

    EXPECT_EQ(CAVStorage_Init(nullptr, 4, 2, 12, 8000, 2, 0, 0), nullptr);
}

TEST_F(RefusedStore, UnreadableInfoIsNotOverwritten) {
    // info.dat is a folder here: it exists but cannot be read as 32 bytes.
    fs::create_directories(path + "/info.dat");
    const auto before = folder::snapshot(path);
    auto [s, out] = init(path, 4, 2, 12, 8000, 2, 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(folder::snapshot(path), before);
}

// A crash while info.dat was written leaves it missing, empty or short. The caller's picture
// size then serves, but only for video files made of records of that size.
TEST_F(RefusedStore, CutInfoIsRecoveredOnlyWhenThePicturesFit) {
    const struct {
        const char* name;
        std::optional<size_t> infoBytes;  // none: no info.dat at all
    } cuts[] = {{"missing", std::nullopt}, {"empty", 0}, {"ten bytes", 10}, {"31 bytes", 31}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        folder::build(path, {}, 1003, 100);  // two video files, the second one partial
        if (c.infoBytes)
            writeBytes(path + "/info.dat", cut(*c.infoBytes));
        else
            fs::remove(path + "/info.dat");
        const auto before = folder::snapshot(path);

        CAVStorageInfo info;
        std::string why;
        EXPECT_FALSE(CAVStorage_ReadInfo(path.c_str(), &info, &why));
        if (c.infoBytes)
            EXPECT_NE(why.find(std::to_string(*c.infoBytes) + " bytes"), std::string::npos) << why;

        // Pictures of another size: refused, untouched.
        auto [wrong, out] = init(path, 2, 2, 6, 8000, 2, 1);
        EXPECT_EQ(wrong, nullptr);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("do not fit"), std::string::npos) << out;
        EXPECT_EQ(folder::snapshot(path), before);

        // The right size: every picture can be read, from the first.
        auto [s, out2] =
            init(path, folder::kWidth, folder::kHeight, folder::kFrameBytes, 8000, 2, 1);
        ASSERT_NE(s, nullptr) << out2;
        EXPECT_EQ(s->info.width, folder::kWidth);
        EXPECT_EQ(s->info.audioReadPos, 0);
        int64_t time = 0;
        std::vector<uint8_t> picture(folder::kFrameBytes);
        int frames = 0;
        while (CAVStorage_GetVideoData(s, &time, picture.data()) == folder::kFrameBytes) ++frames;
        EXPECT_EQ(frames, 1003);
        CAVStorage_DeinitUnchanged(s);
        EXPECT_EQ(folder::snapshot(path), before);
    }
}

TEST_F(RefusedStore, ReadInfoOfAGoodFolder) {
    folder::Info stored;
    stored.channels = 1;
    stored.audioReadPos = 4096;
    stored.videoReadFrames = 7;
    folder::build(path, stored, 0, 0);
    CAVStorageInfo info{};
    std::string why;
    ASSERT_TRUE(CAVStorage_ReadInfo(path.c_str(), &info, &why)) << why;
    EXPECT_EQ(info.formatTag, 1001);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.frameBytes, 12);
    EXPECT_EQ(info.sampleRate, 8000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.audioReadPos, 4096);
    EXPECT_EQ(info.videoReadFrames, 7);

    EXPECT_FALSE(CAVStorage_ReadInfo((dir / "nothing-here").c_str(), &info, &why));
    EXPECT_NE(why.find("missing"), std::string::npos) << why;
    EXPECT_FALSE(CAVStorage_ReadInfo(nullptr, &info, &why));
    EXPECT_FALSE(CAVStorage_ReadInfo(path.c_str(), nullptr, nullptr));
}

// Records carry no length, so pictures read with another size than they were stored with are
// made of pieces of several. The sizes in info.dat must describe the records the video files
// hold; a cut last record (a crash) or a file cut short (damage) still fits.
struct SizeCase {
    const char* name;
    int32_t infoWidth, infoHeight;  // what info.dat says
    int32_t width, height;          // the pictures the video files hold
    int pictures;                   // whole records in video-1.dat
    size_t cutBytes;                // and the start of one more, cut short
    bool secondFile;                // video-1001.dat follows with one record
    bool fits;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class PictureSize : public ::testing::TestWithParam<SizeCase> {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";
};

Bytes greyRecords(int first, int count, int32_t w, int32_t h) {
    Bytes b;
    for (int n = first; n < first + count; ++n) {
        folder::appendLe64(b, uint64_t(n) * 500000);
        b.insert(b.end(), size_t(CAVStorage_PictureBytes(w, h)), 128);
    }
    return b;
}

TEST_P(PictureSize, RecordsOfAnotherSizeAreRefusedAndLeftAsTheyWere) {
    const SizeCase& c = GetParam();
    folder::Info info;
    info.width = c.infoWidth;
    info.height = c.infoHeight;
    info.frameBytes = int32_t(CAVStorage_PictureBytes(c.infoWidth, c.infoHeight));
    fs::create_directories(path);
    writeBytes(path + "/info.dat", folder::infoBytes(info));
    writeBytes(path + "/audio.dat", folder::soundBytes(16000));
    Bytes video = greyRecords(0, c.pictures + (c.cutBytes > 0), c.width, c.height);
    video.resize(video.size() -
                 (c.cutBytes > 0 ? video.size() / size_t(c.pictures + 1) - c.cutBytes : 0));
    writeBytes(path + "/video-1.dat", video);
    if (c.secondFile) writeBytes(path + "/video-1001.dat", greyRecords(1000, 1, c.width, c.height));
    const auto before = folder::snapshot(path);

    for (int fromBeginning : {0, 1}) {
        ::testing::internal::CaptureStderr();
        // The caller's size is the one info.dat names: only the records can tell.
        CAVStorage* s = CAVStorage_Init(path.c_str(), c.infoWidth, c.infoHeight, info.frameBytes,
                                        8000, 2, 1, fromBeginning);
        const std::string out = ::testing::internal::GetCapturedStderr();
        if (!c.fits) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_NE(out.find("do not fit the " + std::to_string(c.infoWidth) + "x" +
                               std::to_string(c.infoHeight) + " pictures"),
                      std::string::npos)
                << out;
            continue;
        }
        ASSERT_NE(s, nullptr) << out;
        std::vector<uint8_t> picture(size_t(info.frameBytes));
        int64_t time = 0;
        int read = 0;
        while (CAVStorage_GetVideoData(s, &time, picture.data()) == info.frameBytes) ++read;
        EXPECT_EQ(read, c.pictures + (c.secondFile ? 1 : 0));
        CAVStorage_DeinitUnchanged(s);
    }
    EXPECT_EQ(folder::snapshot(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureSize,
    ::testing::Values(
        // info.dat of (1001, 1, 320, 640, 8000, 2, 0, 0) over forty 240 x 320 pictures.
        SizeCase{"OnePixelWide", 1, 320, 240, 320, 40, 0, false, false},
        SizeCase{"SmallerPictures", 160, 120, 240, 320, 40, 0, false, false},
        SizeCase{"LargerPictures", 320, 416, 240, 320, 40, 0, false, false},
        SizeCase{"ThinnerPictures", 4, 2, 2, 2, 30, 0, false, false},
        SizeCase{"SameSize", 240, 320, 240, 320, 40, 0, false, true},
        SizeCase{"LastRecordCutByACrash", 240, 320, 240, 320, 40, 5000, false, true},
        SizeCase{"TimeOfTheLastRecordCut", 240, 320, 240, 320, 40, 3, false, true},
        SizeCase{"FileCutShortBeforeTheNext", 240, 320, 240, 320, 30, 77, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureBytes, PlanesOfEvenAndOddSizes) {
    const struct {
        int32_t w, h;
        int64_t bytes;
    } cases[] = {{4, 2, 12}, {320, 416, 199680}, {320, 240, 115200},    {240, 320, 115200},
                 {1, 1, 3},  {3, 3, 17},         {4096, 4096, 25165824}};
    for (const auto& c : cases)
        EXPECT_EQ(CAVStorage_PictureBytes(c.w, c.h), c.bytes) << c.w << "x" << c.h;
}

}  // namespace
