// Reading a project folder for an encode: frames across files, resume points, the end of the
// sound, short records, the gain applied to each block, and clearing the folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/cavstorage.h"
#include "tests/support/log_capture.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;
using folder::Bytes;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// Tests lay out a folder with numbered frames and known sound, then read it through the store and
// compare by number. CAVStorage_Deinit is often part of what is tested, since closing decides
// whether info.dat gets a new resume point.
class StoreRead : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";

    // The 1 asks for reading an existing folder. With fromBeginning 0 the store starts behind the
    // resume point in info.dat; with 1 it ignores that point.
    CAVStorage* open(int fromBeginning) {
        return CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight, folder::kFrameBytes,
                               8000, 2, 1, fromBeginning);
    }

    // Reads `count` whole frames, checking each against the numbering from `first`; returns
    // how many matched.
    int readFrames(CAVStorage* s, int first, int count) {
        int64_t t = 0;
        Bytes p(folder::kFrameBytes);
        for (int n = first; n < first + count; ++n) {
            // The read has to be the first operand: it fills t and p, which the two comparisons
            // after it use.
            if (CAVStorage_GetVideoData(s, &t, p.data()) != folder::kFrameBytes ||
                t != folder::frameTime(n) || p != folder::framePicture(n)) {
                ADD_FAILURE() << "frame " << n << " did not read back";
                return n - first;
            }
        }
        return count;
    }

    // Reads frames until the end, checking each; returns how many there were.
    int readAll(CAVStorage* s, int first) {
        int n = first;
        int64_t t = 0;
        Bytes p(folder::kFrameBytes);
        while (CAVStorage_GetVideoData(s, &t, p.data()) == folder::kFrameBytes) {
            EXPECT_EQ(t, folder::frameTime(n)) << "frame " << n;
            EXPECT_EQ(p, folder::framePicture(n)) << "frame " << n;
            // A wrong time means the numbering is off from here on, so stop instead of reporting a
            // failure for each later frame. A wrong picture under the right time is reported and
            // reading goes on. Otherwise the loop ends at the first count that isn't a whole
            // picture, so a short record ends it too.
            if (t != folder::frameTime(n)) break;
            ++n;
        }
        return n - first;
    }
};

TEST_F(StoreRead, ExactlyAThousandFramesThenTheEnd) {
    // A video file holds 1000 records and is named after its first frame, so these frames fill
    // video-1.dat exactly and the reader has to look for a next file that isn't there.
    folder::build(path, {}, 1000, 0);
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s, 1), 1000);
    EXPECT_EQ(s->frameIndex, 1000);
    EXPECT_EQ(s->info.videoReadFrames, 1000);
    int64_t t = 0;
    Bytes p(folder::kFrameBytes);
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), 0);  // no video-1001.dat
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), 0);
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, FramesContinueAcrossFiles) {
    // Three files: video-1.dat and video-1001.dat are full, video-2001.dat holds the last 500
    // frames.
    folder::build(path, {}, 2500, 0);
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s, 1), 2500);
    EXPECT_EQ(s->info.videoReadFrames, 2500);
    CAVStorage_Deinit(s);
}

struct Resume {
    // Also becomes part of the GoogleTest name through the generator below, so it must be unique
    // and without spaces.
    const char* name;
    int32_t videoReadFrames;
    int32_t audioReadPos;
    int fromBeginning;
    int firstFrame;      // number of the first frame read
    int32_t firstSound;  // position of the first sound byte read
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Resume& r, std::ostream* os) {
    *os << r.name;
}

class StoreResume : public StoreRead, public ::testing::WithParamInterface<Resume> {};

// The points around the file boundary are the delicate ones. After 999 frames one record of
// video-1.dat is left and reading must then cross into video-1001.dat; after 1000 none is left,
// and reading must start with the first record of video-1001.dat.
TEST_P(StoreResume, StartsAtTheSavedPoint) {
    const Resume& r = GetParam();
    folder::Info info;
    info.videoReadFrames = r.videoReadFrames;
    info.audioReadPos = r.audioReadPos;
    folder::build(path, info, 2500, 1000);

    CAVStorage* s = open(r.fromBeginning);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->audioTotal, 1000);
    EXPECT_EQ(s->frameIndex, r.firstFrame - 1);
    Bytes sound(16);
    // The points lie at 984 or below, so this comes to 16, and the 16 bytes compared below stay
    // within the sound: 984 + 16 = 1000.
    const int32_t expectSound = std::min<int32_t>(16, 1000 - r.firstSound);
    ASSERT_EQ(CAVStorage_GetAudioData(s, sound.data(), 16), expectSound);
    const Bytes all = folder::soundBytes(1000);
    EXPECT_EQ(sound, Bytes(all.begin() + r.firstSound, all.begin() + r.firstSound + 16));
    EXPECT_EQ(s->info.audioReadPos, r.firstSound + 16);

    // Sound and pictures resume independently. With 1500 frames read the first is 1501, and 2500 -
    // 1500 = 1000 remain.
    EXPECT_EQ(readAll(s, r.firstFrame), 2500 - (r.firstFrame - 1));
    EXPECT_EQ(s->info.videoReadFrames, 2500);
    CAVStorage_Deinit(s);
}

INSTANTIATE_TEST_SUITE_P(Points, StoreResume,
                         ::testing::Values(Resume{"Start", 0, 0, 0, 1, 0},
                                           Resume{"LastOfTheFirstFile", 999, 10, 0, 1000, 10},
                                           Resume{"StartOfTheSecondFile", 1000, 500, 0, 1001, 500},
                                           Resume{"MiddleOfTheSecondFile", 1500, 984, 0, 1501, 984},
                                           Resume{"FromBeginningIgnoresThePoint", 1500, 984, 1, 1,
                                                  0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreRead, ResumeInTheMiddleOfAFileSeeksPastItsRecords) {
    // Only video-1001.dat with frames 1001..1600: frame 1501 sits 500 records in.
    fs::create_directories(path);
    folder::Info info;
    // 1500 frames read lead to file 1500 / 1000 * 1000 + 1 = 1001 and 500 records into it, which
    // leaves frames 1501 to 1600. As video-1.dat is missing, this works only if the store goes to
    // that file directly and does not count through the earlier one.
    info.videoReadFrames = 1500;
    writeBytes(path + "/info.dat", folder::infoBytes(info));
    writeBytes(path + "/video-1001.dat", folder::frameRecords(1001, 1600));
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s, 1501), 100);
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, EndOfSoundMarksItAllEncodedAndLeavesInfoAlone) {
    folder::build(path, {}, 3, 100);
    const Bytes before = readBytes(path + "/info.dat");
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    s->gainMilli = 1000;
    Bytes buffer(64);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 64), 64);
    // The 100 - 64 = 36 bytes that are left. A partial read still delivers sound; the call after
    // it is the one that returns 0.
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 64), 36);
    EXPECT_EQ(s->info.audioReadPos, 100);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 64), 0);
    EXPECT_EQ(s->info.audioReadPos, s->audioTotal);
    int64_t t;
    Bytes p(folder::kFrameBytes);
    // With one picture read, the store's frame count differs from info.dat when it closes. The
    // file still stays as it was, because the sound was read to its end; in the next test sound is
    // left, and closing writes the positions.
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), folder::kFrameBytes);
    CAVStorage_Deinit(s);
    EXPECT_EQ(readBytes(path + "/info.dat"), before);
}

TEST_F(StoreRead, StoppedEncodeLeavesItsResumePoint) {
    folder::build(path, {}, 10, 8192);
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    Bytes buffer(4096);
    ASSERT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4096), 4096);
    // Reaching the end of the pictures does not make the encode finished: 4096 of the 8192 bytes
    // of sound are left, and that is why closing writes the resume point.
    EXPECT_EQ(readAll(s, 1), 10);  // read to the end of the pictures
    CAVStorage_Deinit(s);
    folder::Info stopped;
    stopped.audioReadPos = 4096;
    stopped.videoReadFrames = 10;
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes(stopped));

    // Three pictures in, 100 bytes of sound: the resumed run starts just after them.
    writeBytes(path + "/info.dat", folder::infoBytes({}));
    s = open(0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 100), 100);
    int64_t t;
    Bytes p(folder::kFrameBytes);
    for (int i = 0; i < 3; ++i) CAVStorage_GetVideoData(s, &t, p.data());
    CAVStorage_Deinit(s);
    stopped.audioReadPos = 100;
    stopped.videoReadFrames = 3;
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes(stopped));
    s = open(0);
    ASSERT_NE(s, nullptr);
    // Three of ten frames were read before the stop, so frame 4 comes first and 7 remain.
    EXPECT_EQ(readAll(s, 4), 7);
    ASSERT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4), 4);
    const Bytes all = folder::soundBytes(8192);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4),
              Bytes(all.begin() + 100, all.begin() + 104));
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, MissingInfoUsesTheCallersValuesFromTheStart) {
    fs::create_directories(path);
    writeBytes(path + "/video-1.dat", folder::frameRecords(1, 4));
    writeBytes(path + "/audio.dat", folder::soundBytes(50));
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    // Without info.dat the store takes the frame size and the channels from the arguments of
    // open(), starts both positions at 0 and still measures the sound from audio.dat. Opening
    // writes nothing; the block appears on closing.
    EXPECT_EQ(s->info.formatTag, 1001);
    EXPECT_EQ(s->info.frameBytes, folder::kFrameBytes);
    EXPECT_EQ(s->info.channels, 2);
    EXPECT_EQ(s->info.audioReadPos, 0);
    EXPECT_EQ(s->info.videoReadFrames, 0);
    EXPECT_EQ(s->audioTotal, 50);
    EXPECT_EQ(readAll(s, 1), 4);
    EXPECT_FALSE(fs::exists(path + "/info.dat"));
    CAVStorage_Deinit(s);  // sound left: the block is written now
    folder::Info stopped;
    stopped.videoReadFrames = 4;
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes(stopped));
}

struct ShortRecord {
    const char* name;
    int fullFrames;      // whole records before the short one
    size_t shortBytes;   // bytes of the short record (time included)
    int32_t firstCount;  // what the read of the short record returns
};

void PrintTo(const ShortRecord& r, std::ostream* os) {
    *os << r.name;
}

class StoreShortRecord : public StoreRead, public ::testing::WithParamInterface<ShortRecord> {};

TEST_P(StoreShortRecord, IsReturnedOnceUncountedThenTheEnd) {
    const ShortRecord& c = GetParam();
    folder::build(path, {}, c.fullFrames, 10);
    // The file the short record falls into: 3 whole frames give 1, while 1000 give 1001, where the
    // short record is the first one.
    const int number = c.fullFrames / 1000 * 1000 + 1;
    Bytes file = readBytes(path + "/" + folder::videoName(number));
    Bytes partial = folder::frameRecord(c.fullFrames + 1);
    // The 8-byte time comes first, so 13 bytes keep the time and 5 bytes of picture, 8 keep the
    // time alone, and 3 not even that.
    partial.resize(c.shortBytes);
    file.insert(file.end(), partial.begin(), partial.end());
    writeBytes(path + "/" + folder::videoName(number), file);

    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readFrames(s, 1, c.fullFrames), c.fullFrames);
    int64_t t = 0;
    Bytes p(folder::kFrameBytes, 0xEE);
    ASSERT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), c.firstCount);
    // A count above 0 means the time was whole as well. With 0 there is no picture to compare, and
    // the time is not checked.
    if (c.firstCount > 0) {
        EXPECT_EQ(t, folder::frameTime(c.fullFrames + 1));
        const Bytes whole = folder::framePicture(c.fullFrames + 1);
        EXPECT_TRUE(std::equal(p.begin(), p.begin() + c.firstCount, whole.begin()));
    }
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), 0) << "call " << again;
    EXPECT_EQ(s->frameIndex, c.fullFrames);
    CAVStorage_Deinit(s);
    // Sound was left, so the resume point counts only whole frames.
    folder::Info stopped;
    stopped.videoReadFrames = c.fullFrames;
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes(stopped));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreShortRecord,
                         ::testing::Values(ShortRecord{"PictureCut", 3, 8 + 5, 5},
                                           ShortRecord{"OnlyTheTime", 3, 8, 0},
                                           ShortRecord{"TimeCut", 3, 3, 0},
                                           ShortRecord{"FirstRecordCut", 0, 8 + 7, 7},
                                           ShortRecord{"FirstOfTheSecondFileCut", 1000, 8 + 5, 5},
                                           ShortRecord{"SecondFileTimeCut", 1000, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreRead, FolderCutOffMidRecording) {
    // What a killed recording leaves: positions 0, sound cut inside a sample, a picture cut
    // short, no gain history.
    folder::build(path, {}, 2, 8193);
    Bytes video = readBytes(path + "/video-1.dat");
    Bytes partial = folder::frameRecord(3);
    // The 8 bytes of the time and 3 of the picture, which is the count of 3 the last picture read
    // returns below.
    partial.resize(11);
    video.insert(video.end(), partial.begin(), partial.end());
    writeBytes(path + "/video-1.dat", video);

    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    CAVStorage_LoadGain(s);
    // One to one, so the bytes come back as stored; the comparison of the last byte relies on
    // that.
    s->gainMilli = 1000;
    Bytes buffer(4096);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4096), 4096);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4096), 4096);
    // 8193 is 2 * 4096 + 1, so the last read delivers a single byte, half of a 16-bit sample. It
    // is passed on as it is and counts in audioReadPos.
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4096), 1);
    EXPECT_EQ(buffer[0], folder::soundBytes(8193)[8192]);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 4096), 0);
    EXPECT_EQ(s->info.audioReadPos, 8193);

    EXPECT_EQ(readFrames(s, 1, 2), 2);
    int64_t t;
    Bytes p(folder::kFrameBytes);
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), 3);
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, p.data()), 0);
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, GainHistoryReadsBackNewestLast) {
    fs::create_directories(path);
    writeBytes(path + "/info.dat", folder::infoBytes({}));
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    CAVStorage_LoadGain(s);  // no audio-gain.dat: the default history
    // The two lists run in step: entry i of gainValues belongs to entry i of gainPositions. With
    // no file they hold the pairs (1000, 2147483647) and (1000, 0).
    EXPECT_EQ(s->gainValues.values, (std::deque<intptr_t>{1000, 1000}));
    EXPECT_EQ(s->gainPositions.values, (std::deque<intptr_t>{2147483647, 0}));
    CAVStorage_Deinit(s);

    writeBytes(path + "/audio-gain.dat",
               {0xD0, 0x07, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00,  // 2000, 40960
                0xB8, 0x0B, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00,  // 3000, 24576
                0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F,  // 1000, 2147483647
                0x01, 0x02, 0x03});                              // a cut pair is ignored
    // The pairs need sound to go with them, because its length limits how many are read, as the
    // next test shows.
    writeBytes(path + "/audio.dat", folder::soundBytes(40960));  // five buffers
    s = open(0);
    ASSERT_NE(s, nullptr);
    CAVStorage_LoadGain(s);
    // The file has the newest pair first, and loading turns the order round: (1000, 2147483647),
    // last in the file, heads the lists, and (2000, 40960), first in the file, ends them.
    EXPECT_EQ(s->gainValues.values, (std::deque<intptr_t>{1000, 3000, 2000}));
    EXPECT_EQ(s->gainPositions.values, (std::deque<intptr_t>{2147483647, 24576, 40960}));
    CAVStorage_Deinit(s);
}

// A gain history can name no more changes than the sound has buffers: a damaged or foreign file
// of any length costs no more memory than that.
TEST_F(StoreRead, GainHistoryIsReadOnlyAsFarAsTheSoundGoes) {
    folder::build(path, {}, 0, 2 * 8192);
    Bytes gains;
    // The values count up from 1000, so the result tells which pairs were taken.
    for (int i = 0; i < 100000; ++i) {
        folder::appendLe32(gains, uint32_t(1000 + i));
        folder::appendLe32(gains, uint32_t(i));
    }
    writeBytes(path + "/audio-gain.dat", gains);
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    CAVStorage_LoadGain(s);
    // The sound is two buffers of 8192 bytes, and of the 100000 pairs the first four are kept, in
    // reverse order: 1003 comes from i = 3 and 1000 from i = 0.
    EXPECT_EQ(s->gainValues.values, (std::deque<intptr_t>{1003, 1002, 1001, 1000}));
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, EachBlockIsAmplifiedWithItsOwnLimit) {
    // Block one peaks at half scale: doubled it would clip, so it is limited to 1.998.
    // Block two is quiet and doubled in full.
    const std::vector<int16_t> one = {16384, -100, 1000, 0};
    const std::vector<int16_t> two = {100, -3000, 7, 0};
    Bytes sound = folder::samplesAsBytes(one);
    const Bytes second = folder::samplesAsBytes(two);
    sound.insert(sound.end(), second.begin(), second.end());

    // Products are cut toward zero: at 2000, block one takes 1.998, so 16384 gives 32735 and -100
    // gives -199 (from -199.8); at 1500, 7 gives 10 (from 10.5). At 10000 block one meets the same
    // limit, while block two gets the full factor, since 3000 * 10 still fits 16 bits. At 1010 the
    // samples come back unchanged, as at 1000, though a factor of 1.01 would turn 16384 into
    // 16547.
    const struct {
        uint32_t gainMilli;
        std::vector<int16_t> one, two;
    } cases[] = {
        {2000, {32735, -199, 1998, 0}, {200, -6000, 14, 0}},
        {1500, {24576, -150, 1500, 0}, {150, -4500, 10, 0}},
        {1000, {16384, -100, 1000, 0}, {100, -3000, 7, 0}},
        {1010, {16384, -100, 1000, 0}, {100, -3000, 7, 0}},
        {10000, {32735, -199, 1998, 0}, {1000, -30000, 70, 0}},
    };
    for (const auto& c : cases) {
        folder::build(path, {}, 1, 0);
        writeBytes(path + "/audio.dat", sound);
        for (bool misaligned : {false, true}) {
            // Opened from the beginning, so each pass starts with block one whatever resume point
            // info.dat holds.
            CAVStorage* s = open(1);
            ASSERT_NE(s, nullptr);
            s->gainMilli = c.gainMilli;
            // Aligned to 8 and one byte longer than a block, so raw + 1 is certain to be an odd
            // address with room for 8 bytes. The samples are 16 bits wide, and a caller's buffer
            // need not be aligned for them.
            alignas(8) uint8_t raw[9];
            uint8_t* buffer = raw + (misaligned ? 1 : 0);
            ASSERT_EQ(CAVStorage_GetAudioData(s, buffer, 8), 8);
            EXPECT_EQ(Bytes(buffer, buffer + 8), folder::samplesAsBytes(c.one))
                << c.gainMilli << (misaligned ? " misaligned" : "");
            // The second call must work out its limit anew. Had it kept the 1.998 of block one,
            // -3000 at gain 2000 would give -5994 and not -6000.
            ASSERT_EQ(CAVStorage_GetAudioData(s, buffer, 8), 8);
            EXPECT_EQ(Bytes(buffer, buffer + 8), folder::samplesAsBytes(c.two))
                << c.gainMilli << (misaligned ? " misaligned" : "");
            CAVStorage_Deinit(s);
        }
    }
    // The file itself is never amplified.
    EXPECT_EQ(readBytes(path + "/audio.dat"), sound);
}

TEST_F(StoreRead, NothingToReadIntoOrFrom) {
    folder::build(path, {}, 1, 10);
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    Bytes buffer(16);
    int64_t t;
    EXPECT_EQ(CAVStorage_GetAudioData(nullptr, buffer.data(), 16), 0);
    EXPECT_EQ(CAVStorage_GetAudioData(s, nullptr, 16), 0);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 0), 0);
    // The refused calls must not move the position, or sound that nobody received would count as
    // encoded. The check of frameIndex below does the same for pictures.
    EXPECT_EQ(s->info.audioReadPos, 0);
    EXPECT_EQ(CAVStorage_GetVideoData(nullptr, &t, buffer.data()), 0);
    EXPECT_EQ(CAVStorage_GetVideoData(s, nullptr, buffer.data()), 0);
    EXPECT_EQ(CAVStorage_GetVideoData(s, &t, nullptr), 0);
    EXPECT_EQ(s->frameIndex, 0);
    CAVStorage_Deinit(s);

    // No audio.dat: no sound, and the end is not mistaken for "all encoded".
    fs::remove(path + "/audio.dat");
    s = open(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CAVStorage_GetAudioData(s, buffer.data(), 16), 0);
    EXPECT_EQ(s->audioTotal, 0);
    CAVStorage_Deinit(s);
}

TEST_F(StoreRead, ClearFileRemovesTheFolder) {
    folder::build(path, {}, 2001, 100);
    writeBytes(path + "/audio-gain.dat", {0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F});
    // 499 * 1000 + 1 is the 500th file name, far behind video-2001.dat with nothing between them,
    // so deletion must not stop at the first missing number.
    writeBytes(path + "/video-499001.dat", folder::frameRecords(1, 1));
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    Bytes buffer(10);
    CAVStorage_GetAudioData(s, buffer.data(), 10);  // files open while clearing
    CAVStorage_ClearFile(s);
    // CAVStorage_ClearFile closes both files and sets the pointers to null while the store itself
    // lives on and still has to be closed by the caller.
    EXPECT_EQ(s->audioFile, nullptr);
    EXPECT_EQ(s->videoFile, nullptr);
    EXPECT_FALSE(fs::exists(path));
    // Sound was left: closing tries to write the block, which fails quietly.
    CAVStorage_Deinit(s);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreRead, ClearFileLeavesAFolderThatHoldsSomethingElse) {
    folder::build(path, {}, 1001, 100);
    writeBytes(path + "/notes.txt", {'h', 'i'});
    writeBytes(path + "/video-500001.dat", folder::frameRecords(1, 1));  // past 500 files
    CAVStorage* s = open(0);
    ASSERT_NE(s, nullptr);
    CAVStorage_ClearFile(s);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(path)) left.push_back(e.path().filename());
    // std::filesystem::directory_iterator gives entries in no specified order, so they are sorted
    // before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
    // With sound left unread, closing writes a new info.dat into the remaining folder.
    CAVStorage_Deinit(s);
    // No sound or picture was read, so both positions are still 0 and the new block equals the
    // default one.
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes({}));
}

// A folder goes the same way whoever deletes it, the encoding that is done with it (under its
// own hold) or the library (when nobody holds it): the same files go, announced alike.
TEST_F(StoreRead, BothDeletionsRemoveAndAnnounceTheSameFiles) {
    for (const bool byEncoding : {true, false}) {
        SCOPED_TRACE(byEncoding ? "CAVStorage_ClearFile" : "CAVStorage_RemoveProject");
        folder::build(path, {}, 1001, 100);
        writeBytes(path + "/audio-gain.dat", {0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F});
        writeBytes(path + "/info.dat.new", {0x01});  // a replacement a crash left behind
        // An encoding's checkpoint, and its replacement, a crash left behind.
        writeBytes(path + "/encoding.dat", {0x02});
        writeBytes(path + "/encoding.dat.new", {0x03});
        std::string trace;
        {
            const LogCapture log;
            if (byEncoding) {
                CAVStorage* s = open(1);
                ASSERT_NE(s, nullptr);
                CAVStorage_ClearFile(s);
                // Sound is left unread, so CAVStorage_Deinit would try to write info.dat into the
                // folder just deleted; this way of closing does not.
                CAVStorage_DeinitUnchanged(s);
            } else {
                std::string why;
                EXPECT_TRUE(CAVStorage_RemoveProject(path.c_str(), &why)) << why;
            }
            trace = log.text(LogLevel::Trace, "store");
        }
        // Three announcements in a fixed order. The video files, encoding.dat and the two
        // replacements go as well, or the folder could not be gone below, but they get no trace
        // line of their own.
        EXPECT_EQ(trace, "deleting " + path + "/info.dat\ndeleting " + path +
                             "/audio.dat\ndeleting " + path + "/audio-gain.dat\n");
        EXPECT_FALSE(fs::exists(path));
    }
}

// Nothing to encode: not a sample of sound and not a whole picture, whatever files there are.
TEST(HoldsNothing, SoundOrAWholePictureIsSomething) {
    testsupport::ScratchDir dir;
    const std::string path = dir / "Cam-2008-05-17 14-03-22.proj";
    const struct {
        const char* name;
        std::function<void()> make;
        bool nothing;
    } cases[] = {
        {"only info.dat", [] {}, true},
        {"empty files",
         [&] {
             writeBytes(path + "/audio.dat", {});
             writeBytes(path + "/video-1.dat", {});
             // A gain history does not count as content: with empty sound and video files beside
             // it the folder still holds nothing.
             writeBytes(path + "/audio-gain.dat", {0xE8, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
         },
         true},
        {"half a sample", [&] { writeBytes(path + "/audio.dat", {7}); }, true},
        {"a cut first picture",
         [&] { writeBytes(path + "/video-1.dat", Bytes(folder::kRecordBytes - 1, 1)); }, true},
        {"one sample",
         [&] {
             writeBytes(path + "/audio.dat", {7, 0});
         },
         false},
        {"one picture", [&] { writeBytes(path + "/video-1.dat", folder::frameRecord(1)); }, false},
        {"a picture in a later file",
         [&] { writeBytes(path + "/video-1001.dat", folder::frameRecord(1001)); }, false},
        {"no info.dat and a part of a picture",
         [&] {
             // The picture size is kept in info.dat. Without it a single byte of video can't be
             // shown to be less than a picture, so the folder counts as holding something, unlike
             // the one with the cut first picture above.
             fs::remove(path + "/info.dat");
             writeBytes(path + "/video-1.dat", {1});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, and info.dat is written before make() runs so that the last
        // case can take it away again.
        fs::remove_all(path);
        fs::create_directories(path);
        writeBytes(path + "/info.dat", folder::infoBytes({}));
        c.make();
        EXPECT_EQ(CAVStorage_HoldsNothing(path.c_str()), c.nothing);
    }
}

}  // namespace

// The library's picture of a project: the picture asked for, or the last when there are fewer;
// nothing changes in the folder, and what it cannot read safely gives no picture.
TEST_F(StoreRead, OnePictureIsReadForShowing) {
    folder::build(path, {}, 1500, 100);
    const auto before = folder::snapshot(path);
    // `wanted` counts from 0 and `expected` from 1, so 1000 is the first record of video-1001.dat,
    // picture 1001. 5000 lies past the end and gives the last picture, 1500; -3 gives the first.
    const struct {
        int64_t wanted;
        int expected;  // the picture's number, from 1
    } cases[] = {{0, 1}, {499, 500}, {1000, 1001}, {1499, 1500}, {5000, 1500}, {-3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        CAVStorageInfo info{};
        Bytes picture;
        int64_t count = 0;
        ASSERT_TRUE(CAVStorage_ReadPicture(
            path.c_str(),
            [&](int64_t there) {
                // The callback learns how many pictures there are before it chooses one, so the
                // choice can depend on the count.
                count = there;
                return c.wanted;
            },
            &info, &picture));
        EXPECT_EQ(count, 1500);
        EXPECT_EQ(info.width, folder::kWidth);
        EXPECT_EQ(info.height, folder::kHeight);
        EXPECT_EQ(picture, folder::framePicture(c.expected));
    }
    EXPECT_EQ(folder::snapshot(path), before);

    // The first file gone: the first picture of those left stands in for one that was in it.
    fs::remove(path + "/video-1.dat");
    CAVStorageInfo info{};
    Bytes picture;
    ASSERT_TRUE(CAVStorage_ReadPicture(
        path.c_str(), [](int64_t) { return 200; }, &info, &picture));
    EXPECT_EQ(picture, folder::framePicture(1001));
}

TEST_F(StoreRead, NoPictureWhereNoneCanBeReadSafely) {
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"no info.dat", [&] { fs::remove(path + "/info.dat"); }},
        {"no video file", [&] { fs::remove(path + "/video-1.dat"); }},
        {"a cut first picture",
         [&] { writeBytes(path + "/video-1.dat", Bytes(folder::kRecordBytes - 1, 1)); }},
        {"a link in place of the video file",
         [&] {
             // The file behind the link still has three whole frames, so following the link would
             // give a picture. The refusal can only come from the link itself.
             fs::rename(path + "/video-1.dat", dir / "elsewhere.dat");
             fs::create_symlink(dir / "elsewhere.dat", path + "/video-1.dat");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        folder::build(path, {}, 3, 100);
        c.make();
        CAVStorageInfo info{};
        Bytes picture;
        EXPECT_FALSE(CAVStorage_ReadPicture(
            path.c_str(), [](int64_t) { return 0; }, &info, &picture));
    }
}

// A project handed elsewhere (the Trash) whole, held meanwhile; never while someone else holds
// it, and a link goes itself.
TEST_F(StoreRead, AProjectIsMovedOnlyWhileNobodyHoldsIt) {
    folder::build(path, {}, 3, 100);
    const std::string away = dir / "away.proj";
    // Runs inside CAVStorage_MoveProject, so the busy answer reflects the hold that call has
    // taken. When it returns false, the text in `why` is what the caller of CAVStorage_MoveProject
    // gets to see.
    auto moveAway = [&](std::string* why) {
        EXPECT_TRUE(CAVStorage_IsBusy(path.c_str()));  // held while it moves
        if (std::rename(path.c_str(), away.c_str()) == 0) return true;
        *why = "rename failed";
        return false;
    };
    {
        CAVStorage* holder = open(1);
        ASSERT_NE(holder, nullptr);
        std::string why;
        // Refused before the mover gets its turn: moveAway would have renamed the folder, and
        // info.dat is still in place below.
        EXPECT_FALSE(CAVStorage_MoveProject(path.c_str(), moveAway, &why));
        EXPECT_EQ(why, "another recording or encoding is using it");
        EXPECT_TRUE(fs::exists(path + "/info.dat"));
        CAVStorage_DeinitUnchanged(holder);
    }
    std::string why;
    ASSERT_TRUE(CAVStorage_MoveProject(path.c_str(), moveAway, &why)) << why;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readBytes(away + "/video-1.dat"), folder::frameRecords(1, 3));

    // What the mover refuses stays where it is, with the mover's reason.
    fs::rename(away, path);
    EXPECT_FALSE(CAVStorage_MoveProject(
        path.c_str(),
        [](std::string* why) {
            *why = "no Trash";
            return false;
        },
        &why));
    EXPECT_EQ(why, "no Trash");
    EXPECT_TRUE(fs::exists(path + "/info.dat"));
    // A project's size is the sum of the sizes of its files, here the three that folder::build
    // made.
    EXPECT_EQ(CAVStorage_Bytes(path.c_str()),
              int64_t(fs::file_size(path + "/info.dat") + fs::file_size(path + "/audio.dat") +
                      fs::file_size(path + "/video-1.dat")));

    const std::string link = dir / "link.proj";
    fs::create_symlink(path, link);
    const std::string linkAway = dir / "link-away.proj";
    ASSERT_TRUE(CAVStorage_MoveProject(
        link.c_str(),
        [&](std::string*) { return std::rename(link.c_str(), linkAway.c_str()) == 0; }, &why));
    // The link was moved and not followed: the project it points to is still at its old path.
    EXPECT_TRUE(fs::is_symlink(linkAway));
    EXPECT_TRUE(fs::exists(path + "/info.dat"));
}

// Whether a project is in use is asked all the time (each row the library draws): the asking
// must never be what keeps a recording or an encoding out of a folder nobody holds.
TEST_F(StoreRead, AskingWhetherAProjectIsBusyNeverKeepsItOut) {
    folder::build(path, {}, 3, 100);
    std::atomic<bool> done{false};
    std::atomic<int> busyWhileHeld{0};
    // Asks without a pause, so that questions often coincide with an open. If asking took the hold
    // even briefly, an open at that moment would return null and be counted in `refused`.
    std::thread asker([&] {
        while (!done) busyWhileHeld += CAVStorage_IsBusy(path.c_str()) ? 1 : 0;
    });
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        CAVStorage* s = open(1);
        // Counted and not asserted: a failed ASSERT would return from the test while `asker` is
        // still running, and destroying a joinable std::thread terminates the whole program.
        if (!s) {
            ++refused;
            continue;
        }
        CAVStorage_DeinitUnchanged(s);
    }
    // Must come before join(), or the asker would never leave its loop.
    done = true;
    asker.join();
    EXPECT_EQ(refused, 0);
    // And it still sees a holder.
    CAVStorage* holder = open(1);
    // An answer that was always "not busy" would pass the loop above, so a real holder has to be
    // seen, and seen to be gone once it closes.
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(CAVStorage_IsBusy(path.c_str()));
    CAVStorage_DeinitUnchanged(holder);
    EXPECT_FALSE(CAVStorage_IsBusy(path.c_str()));
}
