#pragma once
// The camera stand-in. A source feeds the preview's window image (PreviewImage) with every
// picture while someone watches it, scaled to fill it: a device camera (ours through GStreamer,
// or Qt's through its FFmpeg backend; gst_camera.h) when one exists, else the test pattern at
// 30 pictures per second; or a network stream or movie file read through FFmpeg.
// A CameraController is one program's camera: it owns the preview's image and the feed of whole
// pictures, and starts and stops the source that fills them. The window and the command line
// each make theirs and hand it to what records.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/camera_feed.h"
#include "platform/host_clock.h"
#include "platform/preview_image.h"

// A camera that gives no picture for this long has stalled: it is told, and a network camera's
// input is reopened as a dropped one is.
constexpr uint64_t kCameraSilentTime = 3 * kHostTicksPerSecond;

class CameraSource {
  public:
    // Called on the source's own thread after each picture the camera gave, with the host time
    // (100 ns units) the picture shows; the picture is in the preview first while someone
    // watches it (PreviewImage::watched()). Set it before start().
    using FrameObserver = std::function<void(uint64_t time)>;

    virtual ~CameraSource() = default;
    // Begins feeding the preview; false when the camera cannot start.
    virtual bool start() = 0;
    // Ends feeding; no picture is stored and no observer called once this returns.
    virtual void stop() = 0;
    void setFrameObserver(FrameObserver observer) { observer_ = std::move(observer); }
    // What the user should know of the format the camera was started in (it gives less than
    // was wished); empty when nothing. Any thread, once start() has returned.
    virtual std::string formatNotice() const { return {}; }

  protected:
    FrameObserver observer_;
};

// "test" (the pattern), an FFmpeg input URL or movie file (see stream_camera.h), "default" or
// a device camera's id, feeding `target` and `feed` (both outlive it). Null for a Qt camera when
// no QCoreApplication exists. A device camera is asked for the format chooseCameraFormat
// (camera_format.h) picks for `wish`; a wish of no size leaves the camera's own.
std::unique_ptr<CameraSource> makeCameraSource(std::string_view id, PreviewImage& target,
                                               CameraFeed& feed, CameraFeed::Wish wish = {0, 0, 0});

class CameraController {
  public:
    CameraController();
    ~CameraController();
    CameraController(const CameraController&) = delete;
    CameraController& operator=(const CameraController&) = delete;

    // What the camera fills: the preview's image, and whole pictures for the taps that want them.
    PreviewImage& preview() { return preview_; }
    CameraFeed& feed() { return feed_; }

    // "auto" (the default), "test", "default" or a camera id; used by the next startPreview.
    void selectCamera(std::string id);
    std::string selectedCamera() const;
    // What the next startPreview asks of a device camera (see makeCameraSource); no size: the
    // camera's own format.
    void setFormatWish(CameraFeed::Wish wish);

    // Starts feeding preview() and feed() (restarts when already previewing). With "auto",
    // a camera that cannot start gives way to the test pattern. False when nothing started.
    bool startPreview();
    void stopPreview();
    bool isPreviewing() const;
    // While previewing: the camera has given no picture for kCameraSilentTime, counted from the
    // preview's start. Any thread may ask.
    bool pictureMissing() const;
    // The previewing camera's formatNotice(); empty when none or not previewing.
    std::string formatNotice() const;

  private:
    // Declared first: the source writes into them until it is gone.
    PreviewImage preview_;
    CameraFeed feed_;
    mutable std::mutex lock_;
    std::string selection_ = "auto";
    CameraFeed::Wish wish_{0, 0, 0};
    std::unique_ptr<CameraSource> source_;
    // Host time of the newest picture (the preview's start before the first); 0 while not
    // previewing. Written by the source's thread, and by the preview's start and stop.
    std::atomic<uint64_t> lastPicture_{0};
};
