#pragma once
// The camera's own pictures, at the camera's own size and in its own pixel format, for a
// recording that keeps them whole: they do not pass through the window's preview image. Sources
// offer each picture only while a tap is open, so the preview alone costs no copy.
//
// Thread model: sources offer from their own threads; one reader per tap takes; end() and the
// tap's destruction may come from any thread. Each tap has its own lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/frame.h>
}

using FramePtr = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;

// One picture: the frame (any AVPixelFormat, its own size) and the host time (100 ns units) it
// was taken.
struct CameraPicture {
    FramePtr frame;
    uint64_t time = 0;
};

class CameraFrameTap;

// Pictures of one format and size whose buffers return for reuse once every reference to them
// is gone, so a source making its own pictures at 1080p30 does not allocate each one. One per
// source thread; the pictures it gave may outlive it.
class PicturePool {
  public:
    PicturePool() = default;
    ~PicturePool();
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // A picture of `format` at `width` x `height` with the pool's buffer, its pixels unset;
    // null for a size or format that cannot be, or out of memory. A new format or size starts
    // a new pool.
    FramePtr get(AVPixelFormat format, int width, int height);

  private:
    AVBufferPool* pool_ = nullptr;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int width_ = 0, height_ = 0;
    int linesize_[4] = {};
    size_t planeSize_[4] = {};
};

class CameraFeed {
  public:
    // What the reader asks of the sources: a size that sources drawing their own pictures (the
    // test pattern) draw at, and the most pictures a second any source gives.
    struct Wish {
        int width = 0;
        int height = 0;
        int framesPerSecond = 30;
    };

    CameraFeed() = default;
    ~CameraFeed();
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // A tap that queues at most `maxBytes` of pictures; past that a picture is counted as dropped.
    // The tap must be destroyed before the feed.
    std::unique_ptr<CameraFrameTap> openTap(Wish wish, size_t maxBytes);
    // The same for a reader that must change nothing the sources give the others (a photo taken
    // while recording): the tap wishes what the newest open tap does, or `alone` when none is
    // open.
    std::unique_ptr<CameraFrameTap> openFollowingTap(Wish alone, size_t maxBytes);

    // Whether any tap is open, and what the newest one wishes. Cheap; sources ask per picture.
    bool wanted() const;
    Wish wish() const;
    // Queues the picture on every open tap (a reference where the frame is reference-counted,
    // else a copy). `time`: when it was taken.
    void offer(const AVFrame& frame, uint64_t time);

  private:
    friend class CameraFrameTap;
    void closeTap(CameraFrameTap* tap);

    mutable std::mutex lock_;
    std::vector<CameraFrameTap*> taps_;  // under lock_
};

class CameraFrameTap {
  public:
    ~CameraFrameTap();  // stops queueing
    CameraFrameTap(const CameraFrameTap&) = delete;
    CameraFrameTap& operator=(const CameraFrameTap&) = delete;

    // The oldest picture not yet taken, waiting while none is queued and end() has not come.
    // False when ended with none queued.
    bool take(CameraPicture* out);
    // The same, waiting at most until `deadline`, whether ended or not.
    bool takeBefore(CameraPicture* out, std::chrono::steady_clock::time_point deadline);
    // Makes take() stop waiting, now and from then on; pictures still queued can be taken.
    void end();
    // Waits until the tap has queued a picture (taken or not) or `deadline` passes; whether it
    // has. Beside the reader, on another thread.
    bool waitForFirst(std::chrono::steady_clock::time_point deadline);

    CameraFeed::Wish wish() const { return wish_; }
    uint64_t dropped() const;  // pictures not queued because `maxBytes` were waiting
    uint64_t offered() const;  // pictures queued in all
    size_t queued() const;

  private:
    friend class CameraFeed;
    CameraFrameTap(CameraFeed& feed, CameraFeed::Wish wish, size_t maxBytes);
    void push(const AVFrame& frame, uint64_t time);  // under the feed's lock

    CameraFeed& feed_;
    const CameraFeed::Wish wish_;
    const size_t maxBytes_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<CameraPicture> queue_;  // under lock_
    size_t queuedBytes_ = 0;           // under lock_
    bool ended_ = false;               // under lock_
    uint64_t dropped_ = 0;             // under lock_
    uint64_t offered_ = 0;             // under lock_
};
