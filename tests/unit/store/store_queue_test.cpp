// Frame records and the pending-frame queue between the capture and store threads; closing a
// store in any state.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "store/cavstorage.h"
#include "tests/support/project_bytes.h"

using folder::Bytes;
using testsupport::readBytes;

namespace {

TEST(FrameRecord, OneBlockOfTimeCountAndPicture) {
    const Bytes picture = folder::framePicture(9);
    FrameRecord* r = FrameRecord_Make(-123456789012345LL, picture.data(), 12);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(FrameRecord_Time(r), -123456789012345LL);
    EXPECT_EQ(FrameRecord_ByteCount(r), 12);
    // Time at the start, the count after 8 bytes, the picture after 12.
    const auto* block = reinterpret_cast<const uint8_t*>(r);
    int64_t t;
    int32_t n;
    std::memcpy(&t, block, 8);
    std::memcpy(&n, block + 8, 4);
    EXPECT_EQ(t, -123456789012345LL);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(FrameRecord_Picture(r), block + 12);
    EXPECT_EQ(Bytes(block + 12, block + 24), picture);
    FrameRecord_Free(r);

    FrameRecord* blank = FrameRecord_Make(1, nullptr, 5);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(Bytes(FrameRecord_Picture(blank), FrameRecord_Picture(blank) + 5), Bytes(5, 0));
    FrameRecord_Free(blank);
    EXPECT_EQ(FrameRecord_Make(1, nullptr, -1), nullptr);
    FrameRecord_Free(nullptr);
}

class StoreQueue : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string path = dir / "Cam-2008-05-17 14-03-22.proj";
    CAVStorage* s = nullptr;

    void SetUp() override {
        s = CAVStorage_Init(path.c_str(), folder::kWidth, folder::kHeight, folder::kFrameBytes,
                            8000, 2, 0, 0);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override { CAVStorage_Deinit(s); }
};

TEST_F(StoreQueue, FirstInFirstOut) {
    EXPECT_EQ(CAVStorage_TakeFrame(s), nullptr);
    for (int n = 1; n <= 3; ++n) {
        const Bytes p = folder::framePicture(n);
        ASSERT_TRUE(CAVStorage_QueueFrame(s, FrameRecord_Make(folder::frameTime(n), p.data(), 12)));
    }
    EXPECT_EQ(CAVStorage_PendingFrameCount(s), 3);
    for (int n = 1; n <= 3; ++n) {
        FrameRecord* r = CAVStorage_TakeFrame(s);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(FrameRecord_Time(r), folder::frameTime(n));
        FrameRecord_Free(r);
    }
    EXPECT_EQ(CAVStorage_PendingFrameCount(s), 0);
    EXPECT_FALSE(CAVStorage_QueueFrame(s, nullptr));
    EXPECT_FALSE(CAVStorage_QueueFrame(nullptr, nullptr));
    EXPECT_EQ(CAVStorage_TakeFrame(nullptr), nullptr);
}

TEST_F(StoreQueue, CaptureAndStoreThreadsAtOnce) {
    // One producer appends while the consumer drains and writes, as while recording. Every
    // frame must arrive once, in order, whole, and land in the files in that order.
    constexpr int kFrames = 3000;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        for (int n = 1; n <= kFrames; ++n) {
            const Bytes p = folder::framePicture(n);
            FrameRecord* r = FrameRecord_Make(folder::frameTime(n), p.data(), 12);
            while (!CAVStorage_QueueFrame(s, r)) std::this_thread::yield();
            if (n % 64 == 0) std::this_thread::yield();
        }
        done = true;
    });

    int next = 1;
    bool inOrder = true;
    while (!done || CAVStorage_PendingFrameCount(s) > 0) {
        FrameRecord* r = CAVStorage_TakeFrame(s);
        if (!r) {
            std::this_thread::yield();
            continue;
        }
        inOrder = inOrder && FrameRecord_Time(r) == folder::frameTime(next) &&
                  FrameRecord_ByteCount(r) == 12 &&
                  Bytes(FrameRecord_Picture(r), FrameRecord_Picture(r) + 12) ==
                      folder::framePicture(next);
        CAVStorage_WriteVideoData(s, FrameRecord_Time(r), FrameRecord_ByteCount(r),
                                  FrameRecord_Picture(r));
        FrameRecord_Free(r);
        ++next;
    }
    capture.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next - 1, kFrames);
    EXPECT_EQ(CAVStorage_PendingFrameCount(s), 0);
    EXPECT_EQ(s->frameIndex, kFrames);
    CAVStorage_Deinit(s);
    s = nullptr;
    EXPECT_EQ(readBytes(path + "/video-1.dat"), folder::frameRecords(1, 1000));
    EXPECT_EQ(readBytes(path + "/video-1001.dat"), folder::frameRecords(1001, 2000));
    EXPECT_EQ(readBytes(path + "/video-2001.dat"), folder::frameRecords(2001, 3000));
}

TEST_F(StoreQueue, ClosingFreesFramesStillQueued) {
    // Left for the leak checker of the sanitizer build to judge.
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(CAVStorage_QueueFrame(s, FrameRecord_Make(n, nullptr, 100000)));
    CAVStorage_Deinit(s);
    s = nullptr;
}

TEST(StoreClose, NullAndHalfBuiltStores) {
    CAVStorage_Deinit(nullptr);
    CAVStorage_SaveGain(nullptr);
    CAVStorage_LoadGain(nullptr);
    CAVStorage_ClearFile(nullptr);
    EXPECT_EQ(CAVStorage_PendingFrameCount(nullptr), 0);

    // Nothing filled in: no folder to write to, nothing open.
    CAVStorage_Deinit(new CAVStorage);

    // A record with a folder but no files open, holding gains and a queued frame.
    testsupport::ScratchDir dir;
    auto* half = new CAVStorage;
    std::snprintf(half->folderPath, sizeof half->folderPath, "%s", dir.path().c_str());
    ListEx_AddHead(&half->gainValues, 2000);
    ListEx_AddHead(&half->gainPositions, 8192);
    CAVStorage_QueueFrame(half, FrameRecord_Make(1, nullptr, 12));
    CAVStorage_ClearFile(half);  // the folder is empty, so it goes
    CAVStorage_Deinit(half);
    EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

}  // namespace
