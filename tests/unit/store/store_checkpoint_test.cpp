// The checkpoint of an encoding: encoding.dat byte for byte, the resume point written behind it,
// how a checkpoint left by a crash is settled, and what readers make of a folder that holds one.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "store/cavstorage.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;
using folder::Bytes;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// Resume points as info.dat holds them.
struct Point {
    // The two resume fields at the end of info.dat. Expected values in the tests list the sound
    // position first, then the frame count.
    int32_t audioReadPos, videoReadFrames;
    bool operator==(const Point&) const = default;
};

// Each test starts with a recording whose info.dat already holds the point (4096, 3), so the
// checkpoint's (36864, 21) can be told from what it replaced. Stores are closed with
// CAVStorage_DeinitUnchanged, because CAVStorage_Deinit may write a resume point of its own and
// hide what the checkpoint did.
class Checkpoint : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";
    std::string movie = dir / "Cam-2008-05-17 14-05-00.mp4.part";

    void SetUp() override {
        folder::Info info;
        info.audioReadPos = 4096;  // a Stop left this
        info.videoReadFrames = 3;
        folder::build(path, info, 30, 64000);
    }

    // The prior values repeat what SetUp put into info.dat, since those are what a lost movie must
    // bring back. The movie size needs more than 32 bits, so cutting it to 32 on the way to the
    // file or back would show.
    CAVStorageCheckpoint sample() const {
        CAVStorageCheckpoint c;
        c.moviePath = movie;
        c.movieBytes = 0x123456789;
        c.audioReadPos = 36864;
        c.videoReadFrames = 21;
        c.priorAudioReadPos = 4096;
        c.priorVideoReadFrames = 3;
        c.soundSamples = 16384;
        c.pictureEnd = 21000000;
        return c;
    }

    // Reads the last two fields straight from the 32 bytes of info.dat, low byte first, without
    // going through the store under test. A file of another size gives {-1, -1}, which matches no
    // expected point.
    Point stored() const {
        const Bytes b = readBytes(path + "/info.dat");
        if (b.size() != 32) return {-1, -1};
        auto at = [&](size_t i) {
            return int32_t(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
                           uint32_t(b[i + 3]) << 24);
        };
        return {at(24), at(28)};
    }

    // Opens the existing recording at its resume point; the final 0 means not from the beginning.
    // The store holds the folder until it is closed, and settling by path is refused until then.
    CAVStorage* open() {
        return CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight, folder::kFrameBytes,
                               8000, 2, 1, 0);
    }
};

TEST_F(Checkpoint, SavedByteForByteThenTheResumePoint) {
    CAVStorage* s = open();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, sample()));
    Bytes want;
    // The fixed part is 40 bytes: the movie's size at 0, four 32-bit positions at 8, 12, 16 and
    // 20, the sound samples at 24 and the picture end at 32. The path follows with no length and
    // no terminating zero, so it runs to the end of the file.
    folder::appendLe64(want, 0x123456789);
    for (uint32_t v : {36864u, 21u, 4096u, 3u}) folder::appendLe32(want, v);
    folder::appendLe64(want, 16384);
    folder::appendLe64(want, 21000000);
    want.insert(want.end(), movie.begin(), movie.end());
    EXPECT_EQ(readBytes(path + "/encoding.dat"), want);
    EXPECT_EQ(stored(), (Point{36864, 21}));
    // The sizes and the rest of info.dat are as they were.
    folder::Info info;
    info.audioReadPos = 36864;
    info.videoReadFrames = 21;
    EXPECT_EQ(readBytes(path + "/info.dat"), folder::infoBytes(info));
    // Reading on is not moved by it.
    EXPECT_EQ(s->info.audioReadPos, 4096);
    EXPECT_FALSE(fs::exists(path + "/encoding.dat.new"));

    CAVStorageCheckpoint back;
    ASSERT_EQ(CAVStorage_ReadCheckpoint(path.c_str(), &back), CAVStorageCheckpointRead::Read);
    EXPECT_EQ(back.moviePath, movie);
    EXPECT_EQ(back.movieBytes, 0x123456789);
    EXPECT_EQ(back.audioReadPos, 36864);
    EXPECT_EQ(back.videoReadFrames, 21);
    EXPECT_EQ(back.priorAudioReadPos, 4096);
    EXPECT_EQ(back.priorVideoReadFrames, 3);
    EXPECT_EQ(back.soundSamples, 16384);
    EXPECT_EQ(back.pictureEnd, 21000000);

    CAVStorage_DropCheckpoint(s);
    EXPECT_FALSE(fs::exists(path + "/encoding.dat"));
    EXPECT_EQ(CAVStorage_ReadCheckpoint(path.c_str(), &back), CAVStorageCheckpointRead::None);
    CAVStorage_DeinitUnchanged(s);
}

TEST_F(Checkpoint, DamagedFilesAreToldApart) {
    Bytes whole;
    {
        CAVStorage* s = open();
        ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, sample()));
        CAVStorage_DeinitUnchanged(s);
        whole = readBytes(path + "/encoding.dat");
    }
    // Each case spoils a valid file in one way. Cut at 40 bytes, the fields are whole but the path
    // is empty; cut at 20, the file ends after the third of the four positions.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"no movie", Bytes(whole.begin(), whole.begin() + 40)},
        {"cut in the fields", Bytes(whole.begin(), whole.begin() + 20)},
        {"a relative path",
         [&] {
             Bytes b(whole.begin(), whole.begin() + 40);
             for (char ch : std::string("movie.mp4.part")) b.push_back(uint8_t(ch));
             return b;
         }()},
        {"negative position",
         [&] {
             Bytes b = whole;
             // Bytes 8 to 11 hold the sound position, low byte first, so this sets its sign bit:
             // 36864 (0x00009000) becomes 0x80009000, which is negative as an int32_t.
             b[11] = 0x80;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path + "/encoding.dat", c.bytes);
        CAVStorageCheckpoint back;
        EXPECT_EQ(CAVStorage_ReadCheckpoint(path.c_str(), &back),
                  CAVStorageCheckpointRead::Damaged);
    }
    fs::remove(path + "/encoding.dat");
    // A directory under the checkpoint's name can't be read as a file, yet something is there, so
    // the answer is Damaged and not None.
    fs::create_directory(path + "/encoding.dat");
    CAVStorageCheckpoint back;
    EXPECT_EQ(CAVStorage_ReadCheckpoint(path.c_str(), &back), CAVStorageCheckpointRead::Damaged);
}

// After a crash: the resume point the checkpoint covers when its movie was kept, the one from
// before the encoding when it was lost, nothing at all while someone works on it.
TEST_F(Checkpoint, SettledByWhatBecameOfItsMovie) {
    const struct {
        const char* name;
        CAVStorageCheckpointMovie movie;
        bool settled;
        Point point;
        bool checkpointLeft;
    } cases[] = {
        {"kept", CAVStorageCheckpointMovie::Kept, true, {36864, 21}, false},
        {"lost", CAVStorageCheckpointMovie::Lost, true, {4096, 3}, false},
        {"in use", CAVStorageCheckpointMovie::InUse, false, {36864, 21}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving again resets both files, whatever the case before left. After "lost", info.dat
        // holds (4096, 3); this puts (36864, 21) back, so the "in use" row really shows that
        // nothing was touched.
        CAVStorage* s = open();
        ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, sample()));
        CAVStorage_DeinitUnchanged(s);  // the crash
        const Bytes checkpoint = readBytes(path + "/encoding.dat");
        int asked = 0;
        const bool settled =
            CAVStorage_SettleCheckpoint(path.c_str(), [&](const CAVStorageCheckpoint& seen) {
                ++asked;
                EXPECT_EQ(seen.moviePath, movie);
                EXPECT_EQ(seen.movieBytes, 0x123456789);
                // The folder is held meanwhile.
                EXPECT_TRUE(CAVStorage_IsBusy(path.c_str()));
                return c.movie;
            });
        EXPECT_EQ(settled, c.settled);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(stored(), c.point);
        EXPECT_EQ(fs::exists(path + "/encoding.dat"), c.checkpointLeft);
        EXPECT_FALSE(CAVStorage_IsBusy(path.c_str()));
        // Just the "in use" case still has the file here. For a missing one
        // std::filesystem::remove returns false and does not throw.
        fs::remove(path + "/encoding.dat");
    }
}

TEST_F(Checkpoint, NothingIsSettledInAFolderInUseOrWithoutACheckpoint) {
    int asked = 0;
    auto keep = [&](const CAVStorageCheckpoint&) {
        ++asked;
        return CAVStorageCheckpointMovie::Kept;
    };
    // There is no encoding.dat yet, so nothing can be settled and the callback is not asked.
    EXPECT_FALSE(CAVStorage_SettleCheckpoint(path.c_str(), keep));

    CAVStorage* s = open();
    ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, sample()));
    const Bytes info = readBytes(path + "/info.dat");
    // The encoding still runs.
    EXPECT_FALSE(CAVStorage_SettleCheckpoint(path.c_str(), keep));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(readBytes(path + "/info.dat"), info);
    EXPECT_TRUE(fs::exists(path + "/encoding.dat"));

    // The encoding itself gives its movie up midway.
    EXPECT_TRUE(CAVStorage_SettleCheckpoint(s, [&](const CAVStorageCheckpoint& c) {
        ++asked;
        EXPECT_EQ(c.moviePath, movie);
        return CAVStorageCheckpointMovie::Lost;
    }));
    // The overload that takes the open store works under the hold this store already has, where
    // settling by path was refused just before. Lost brings back the checkpoint's prior values,
    // (4096, 3).
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stored(), (Point{4096, 3}));
    EXPECT_FALSE(fs::exists(path + "/encoding.dat"));
    CAVStorage_DeinitUnchanged(s);
}

TEST_F(Checkpoint, ADamagedCheckpointGoesAndTheResumePointStays) {
    writeBytes(path + "/encoding.dat", {1, 2, 3});
    const Bytes info = readBytes(path + "/info.dat");
    int asked = 0;
    // True although the callback is not asked: three bytes name no movie it could judge. The
    // damaged file is dropped, and with no prior values to go by, info.dat stays as it is.
    EXPECT_TRUE(CAVStorage_SettleCheckpoint(path.c_str(), [&](const CAVStorageCheckpoint&) {
        ++asked;
        return CAVStorageCheckpointMovie::Kept;
    }));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(readBytes(path + "/info.dat"), info);
    EXPECT_FALSE(fs::exists(path + "/encoding.dat"));
}

// The checkpoint changes nothing a reader of the recording sees, and goes with the folder.
TEST_F(Checkpoint, ReadersSeeTheSameFolderAndDeletionTakesItAlong) {
    CAVStorage* s = open();
    ASSERT_TRUE(CAVStorage_SaveCheckpoint(s, sample()));
    CAVStorage_DeinitUnchanged(s);
    writeBytes(path + "/encoding.dat.new", {1});  // a replacement a crash left behind

    CAVStorageInfo info;
    std::string why;
    EXPECT_TRUE(CAVStorage_ReadInfo(path.c_str(), &info, &why)) << why;
    EXPECT_FALSE(CAVStorage_HoldsNothing(path.c_str()));
    CAVStorage* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->info.audioReadPos, 36864);
    EXPECT_EQ(again->info.videoReadFrames, 21);
    CAVStorage_DeinitUnchanged(again);

    // Both encoding.dat and encoding.dat.new have to be among the files this removes, or the
    // folder could not go.
    EXPECT_TRUE(CAVStorage_RemoveProject(path.c_str(), &why)) << why;
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
