// Writing a project folder while recording: info block, frame files of 1000 records, sound
// flushed per buffer, the gain history.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/cavstorage.h"
#include "tests/support/project_bytes.h"
#include "tests/support/small_disk.h"

namespace fs = std::filesystem;
using folder::Bytes;
using testsupport::readBytes;

namespace {

// Records into a scratch folder through the storage calls and compares the files byte for byte
// with what the folder helpers build. Init creates the folder and info.dat; picture and sound
// calls then append to their own files and advance frameIndex and audioTotal in the store.
// SaveGain writes the gain history from memory, and Deinit closes the store, which completes the
// buffered picture file. The order matters: a picture file is compared once it is full or the
// store is closed, while sound can be compared after each buffer.
class StoreWrite : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";

    // Starts a new recording: both trailing flags are 0, so this does not open an existing folder.
    // The caller checks for null and hands the store to CAVStorage_Deinit.
    CAVStorage* create() {
        return CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight, folder::kFrameBytes,
                               8000, 2, 0, 0);
    }
};

TEST_F(StoreWrite, CreatingWritesTheInfoBlockAndNothingElse) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // folder must be 0755, with 077 it must be 0700.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes({}));
    // One entry means info.dat alone: picture and sound files appear with their first data.
    EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
    EXPECT_EQ(s->frameIndex, 0);
    EXPECT_EQ(s->audioTotal, 0);

    CAVStorage_Deinit(s);  // no sound: info.dat is not rewritten
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes({}));
}

TEST_F(StoreWrite, AThousandRecordsToAFile) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    // 2001 records fill two files and put a single record in a third, so both changes of file are
    // crossed.
    for (int n = 1; n <= 2001; ++n) {
        const Bytes p = folder::framePicture(n);
        ASSERT_EQ(CAVStorage_WriteVideoData(s, folder::frameTime(n), folder::kFrameBytes, p.data()),
                  folder::kFrameBytes);
        ASSERT_EQ(s->frameIndex, n);
        if (n == 1000) {
            // The thousandth record closes its file; the next file does not exist yet.
            EXPECT_EQ(s->videoFile, nullptr);
            // The file can be compared before Deinit because closing it wrote out its buffered
            // records.
            EXPECT_EQ(readBytes(path + "/video-1.dat"), folder::frameRecords(1, 1000));
            EXPECT_FALSE(fs::exists(path + "/video-1001.dat"));
        }
        if (n == 1001) {
            // Existence is all that is checked here, as record 1001 may still sit in the output
            // buffer.
            EXPECT_TRUE(fs::exists(path + "/video-1001.dat"));
        }
    }
    CAVStorage_Deinit(s);
    EXPECT_EQ(readBytes(path + "/video-1.dat"), folder::frameRecords(1, 1000));
    EXPECT_EQ(readBytes(path + "/video-1001.dat"), folder::frameRecords(1001, 2000));
    EXPECT_EQ(readBytes(path + "/video-2001.dat"), folder::frameRecords(2001, 2001));
    // A file is named after the number of its first record, not its place in the row, so the
    // second one is video-1001.dat.
    EXPECT_FALSE(fs::exists(path + "/video-2.dat"));
}

TEST_F(StoreWrite, PicturesOfAnotherSizeAreNotWritten) {
    // A record has no length: a picture of another size would shift every later record.
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    // The buffer is longer than a picture, so every length tried below stays inside it or matches
    // it exactly.
    const Bytes big(folder::kFrameBytes + 4, 0x55);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, folder::kFrameBytes + 4, big.data()), 0);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, folder::kFrameBytes - 1, big.data()), 0);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, 0, big.data()), 0);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, folder::kFrameBytes, nullptr), 0);
    EXPECT_EQ(CAVStorage_WriteVideoData(nullptr, 1, folder::kFrameBytes, big.data()), 0);
    // Refused pictures take no number, so the good one below becomes record 1 of video-1.dat.
    EXPECT_EQ(s->frameIndex, 0);

    const Bytes p = folder::framePicture(1);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, folder::frameTime(1), folder::kFrameBytes, p.data()),
              folder::kFrameBytes);
    CAVStorage_Deinit(s);
    EXPECT_EQ(readBytes(path + "/video-1.dat"), folder::frameRecords(1, 1));
}

TEST_F(StoreWrite, FolderThatCannotBeWrittenLosesTheDataQuietly) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    // The folder goes before the first write, while no picture or sound file is open. A file
    // already open would go on taking data after its name was removed.
    fs::remove_all(path);  // gone from under the store
    const Bytes p = folder::framePicture(1);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, folder::kFrameBytes, p.data()), 0);
    EXPECT_EQ(s->frameIndex, 0);
    const Bytes sound(100, 1);
    EXPECT_EQ(CAVStorage_PutAudioData(s, sound.data(), 100, 2000), 0);
    EXPECT_EQ(s->audioTotal, 0);
    // Saving and closing must cope with the lost folder and must not create it again.
    CAVStorage_SaveGain(s);
    CAVStorage_Deinit(s);
    EXPECT_FALSE(fs::exists(path));
}

// A disk that fills up mid-buffer: the sound file keeps whole buffers only, and once a write has
// failed nothing more is written, even when room comes back, so no later sound sits after a
// hole (it would play early against its pictures). The failure is there to be seen.
TEST(StoreFullDisk, SoundKeepsWholeBuffersAndNoHole) {
    testsupport::SmallDisk disk(64 * 1024);
    ASSERT_TRUE(disk.mounted()) << "a tmpfs cannot be mounted here";
    const std::string path = disk.path() + "/Cam-2008-05-17 14-03-22.proj";
    CAVStorage* s = CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight,
                                    folder::kFrameBytes, 8000, 2, 0, 0);
    ASSERT_NE(s, nullptr);
    // With 4 KiB pages the filler takes four and info.dat one, leaving 45056 of 65536 bytes. That
    // is five buffers of 8192 and half of a sixth, so space runs out inside a buffer.
    testsupport::writeBytes(disk.path() + "/filler", Bytes(16384, 0));
    const Bytes buffer = folder::soundBytes(8192);
    int32_t kept = 0;
    while (CAVStorage_PutAudioData(s, buffer.data(), 8192, 2000) == 8192) kept += 8192;
    // The flag stays set in the store and is shared by sound and pictures.
    EXPECT_TRUE(s->writeFailed);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(s->audioTotal, kept);
    // The part of the last buffer that still found room must be gone from the file, or its size
    // would exceed the accepted total.
    EXPECT_EQ(int64_t(fs::file_size(path + "/audio.dat")), kept);

    // Room again: still nothing, and pictures neither.
    fs::remove(disk.path() + "/filler");
    // The disk has room now, so this 0 comes from the earlier failure and not from a new one.
    EXPECT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 8192, 2000), 0);
    const Bytes p = folder::framePicture(1);
    EXPECT_EQ(CAVStorage_WriteVideoData(s, 1, folder::kFrameBytes, p.data()), 0);
    EXPECT_EQ(int64_t(fs::file_size(path + "/audio.dat")), kept);
    CAVStorage_Deinit(s);
}

// A pair is noted when the gain differs from the newest one, with the sound total after that
// buffer. The buffers end at 8192, 16384, 24576, 32768 and 40960; the gain changes with the first,
// third and fifth, which gives three pairs.
TEST_F(StoreWrite, GainHistoryOfFiveBuffers) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    Bytes all;
    const uint32_t gains[] = {2000, 2000, 3000, 3000, 2000};
    for (int i = 0; i < 5; ++i) {
        Bytes buffer = folder::soundBytes(8192 + i);
        buffer.resize(8192);
        // A different first byte in each buffer makes a swapped or repeated one show up in the
        // comparison.
        buffer[0] = uint8_t(i);
        all.insert(all.end(), buffer.begin(), buffer.end());
        ASSERT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 8192, gains[i]), 8192);
        // Flushed at once: the file is complete up to this buffer.
        EXPECT_EQ(readBytes(path + "/audio.dat"), all);
    }
    EXPECT_EQ(s->audioTotal, 40960);

    // Newest first: (2000, 40960), (3000, 24576), (2000, 8192).
    ASSERT_EQ(ListEx_Count(&s->gainValues), 3);
    ASSERT_EQ(ListEx_Count(&s->gainPositions), 3);
    // The two lists run in parallel: entries at the same index form one pair, so they must grow
    // and empty together.
    EXPECT_EQ(s->gainValues.values, (std::deque<intptr_t>{2000, 3000, 2000}));
    EXPECT_EQ(s->gainPositions.values, (std::deque<intptr_t>{40960, 24576, 8192}));

    CAVStorage_SaveGain(s);
    // Saving empties the history, so the lists have to be checked before it.
    EXPECT_EQ(ListEx_Count(&s->gainValues), 0);
    EXPECT_EQ(ListEx_Count(&s->gainPositions), 0);
    // Each pair is two little-endian 32-bit numbers, gain then position: 40960 is 0xA000, stored
    // as 00 A0 00 00. The closing pair's position is the largest signed 32-bit value.
    const Bytes expected = {
        0xD0, 0x07, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00,  // 2000, 40960
        0xB8, 0x0B, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00,  // 3000, 24576
        0xD0, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,  // 2000, 8192
        0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F,  // 1000, 2147483647
    };
    EXPECT_EQ(readBytes(path + "/audio-gain.dat"), expected);

    // Sound was recorded, so closing rewrites the block as it was.
    CAVStorage_Deinit(s);
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes({}));
    EXPECT_EQ(readBytes(path + "/audio.dat"), all);
}

TEST_F(StoreWrite, ZeroGainOnAnEmptyHistoryIsNotNoted) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    const Bytes buffer(64, 3);
    EXPECT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 64, 0), 64);
    EXPECT_EQ(ListEx_Count(&s->gainValues), 0);
    EXPECT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 64, 500), 64);
    EXPECT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 64, 0), 64);  // now a change
    EXPECT_EQ(s->gainValues.values, (std::deque<intptr_t>{0, 500}));
    // The first 64 bytes left no pair but still count: 500 is noted at 64 + 64 = 128 and the later
    // zero at 192.
    EXPECT_EQ(s->gainPositions.values, (std::deque<intptr_t>{192, 128}));

    // Nothing to write: no store, no samples, no bytes.
    EXPECT_EQ(CAVStorage_PutAudioData(nullptr, buffer.data(), 64, 1000), 0);
    EXPECT_EQ(CAVStorage_PutAudioData(s, nullptr, 64, 1000), 0);
    EXPECT_EQ(CAVStorage_PutAudioData(s, buffer.data(), 0, 1000), 0);
    // The three refused calls leave the total at 3 x 64.
    EXPECT_EQ(s->audioTotal, 192);
    CAVStorage_Deinit(s);
}

TEST_F(StoreWrite, EmptyHistoryStillEndsWithTheClosingPair) {
    CAVStorage* s = create();
    ASSERT_NE(s, nullptr);
    CAVStorage_SaveGain(s);
    CAVStorage_Deinit(s);
    EXPECT_EQ(readBytes(path + "/audio-gain.dat"),
              (Bytes{0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST_F(StoreWrite, KilledRecordingKeepsEverySoundBuffer) {
    // A child records and dies without closing anything: sound was flushed buffer by buffer,
    // pictures were left to buffered output.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CAVStorage* s = create();
        // The child reports by exit code, since a failed gtest check would be recorded in its own
        // copy of the process and be lost to the parent.
        if (!s) _exit(2);
        for (int i = 0; i < 3; ++i) {
            const Bytes buffer = folder::soundBytes(8192);
            CAVStorage_PutAudioData(s, buffer.data(), 8192, 2000);
            const Bytes p = folder::framePicture(i + 1);
            CAVStorage_WriteVideoData(s, folder::frameTime(i + 1), folder::kFrameBytes, p.data());
        }
        // _exit skips the flushing of stdio buffers and the destructors, so whatever was not yet
        // written is lost, as in a kill.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Bytes three;
    for (int i = 0; i < 3; ++i) {
        const Bytes b = folder::soundBytes(8192);
        three.insert(three.end(), b.begin(), b.end());
    }
    EXPECT_EQ(readBytes(path + "/audio.dat"), three);
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes({}));
    // The child did not call SaveGain, and storing sound does not write the history by itself.
    EXPECT_FALSE(fs::exists(path + "/audio-gain.dat"));

    // And the folder opens: all the sound, then the end; the default gain history.
    CAVStorage* s = CAVStorage_Init(path.c_str(), 4, 2, 12, 8000, 2, 1, 0);
    ASSERT_NE(s, nullptr);
    CAVStorage_LoadGain(s);
    // With no audio-gain.dat, loading still supplies two pairs.
    EXPECT_EQ(ListEx_Count(&s->gainValues), 2);
    Bytes back(4096);
    int32_t total = 0, n;
    while ((n = CAVStorage_GetAudioData(s, back.data(), 4096)) > 0) total += n;
    // The 24576 bytes make six full reads of 4096, after which the loop ends on a result that is
    // not positive.
    EXPECT_EQ(total, 3 * 8192);
    EXPECT_EQ(s->info.audioReadPos, s->audioTotal);
    CAVStorage_Deinit(s);
}

TEST_F(StoreWrite, WhatIsWrittenReadsBack) {
    CAVStorage* w = create();
    ASSERT_NE(w, nullptr);
    const std::vector<int16_t> samples = {100, -200, 300, -400};
    const Bytes sound = folder::samplesAsBytes(samples);
    for (int n = 1; n <= 5; ++n) {
        const Bytes p = folder::framePicture(n);
        CAVStorage_WriteVideoData(w, folder::frameTime(n), folder::kFrameBytes, p.data());
        CAVStorage_PutAudioData(w, sound.data(), int32_t(sound.size()), 1000);
    }
    CAVStorage_SaveGain(w);
    // The writer is closed before the reader opens, because its last pictures may still be
    // buffered.
    CAVStorage_Deinit(w);

    CAVStorage* r = CAVStorage_Init(path.c_str(), 4, 2, 12, 8000, 2, 1, 1);
    ASSERT_NE(r, nullptr);
    // Sound stored at gain 1000 and read with this value must come back byte for byte.
    r->gainMilli = 1000;
    for (int n = 1; n <= 5; ++n) {
        int64_t t = 0;
        // A fresh zeroed buffer for each picture keeps the previous one from passing as the next.
        Bytes p(folder::kFrameBytes);
        ASSERT_EQ(CAVStorage_GetVideoData(r, &t, p.data()), folder::kFrameBytes);
        EXPECT_EQ(t, folder::frameTime(n));
        EXPECT_EQ(p, folder::framePicture(n));
    }
    int64_t t;
    Bytes p(folder::kFrameBytes);
    EXPECT_EQ(CAVStorage_GetVideoData(r, &t, p.data()), 0);
    Bytes back(sound.size());
    for (int i = 0; i < 5; ++i) {
        // The sound file keeps no marks between buffers; reading 8 bytes at a time, the size of
        // the four samples written, returns the same pieces.
        ASSERT_EQ(CAVStorage_GetAudioData(r, back.data(), int32_t(back.size())),
                  int32_t(sound.size()));
        EXPECT_EQ(back, sound);
    }
    CAVStorage_Deinit(r);
}

}  // namespace
