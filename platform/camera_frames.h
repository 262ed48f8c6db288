#pragma once
// Camera frames into the preview's window image. The Qt camera shows each frame on a
// QVideoSink in whatever form the device gave it; the receiver turns it into a picture, scales
// it into the preview (preview_scale.h) and stores it with the host time it was taken.

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QVideoFrame>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/camera_feed.h"
#include "platform/preview_scale.h"

class PreviewImage;
class QVideoSink;

// The picture a camera frame holds, upright, in 32-bit RGB; null when it cannot be read.
QImage cameraFrameImage(const QVideoFrame& frame);

// Places camera frames on the host clock. Not thread-safe.
class FrameClock {
  public:
    // The host time (100 ns units) of a frame that arrived at host time `arrival`, with its
    // start time on the camera's clock in microseconds (negative: it has none).
    uint64_t takenAt(int64_t startMicroseconds, uint64_t arrival);

  private:
    // Host time at the camera clock's zero. Frames arrive late by varying amounts but never
    // early, so the smallest arrival minus start time seen is the truest.
    bool anchored_ = false;
    int64_t offset_ = 0;
};

class CameraFrameReceiver {
  public:
    // Called after each picture reached the preview, with the host time it was taken.
    using Observer = std::function<void(uint64_t time)>;

    // Pictures are converted and stored on the creating thread, by its event loop; make,
    // attach and destroy the receiver there.
    CameraFrameReceiver(PreviewImage& target, CameraFeed& feed, Observer observer = {});
    // Must not run while the sink is showing a frame on another thread.
    ~CameraFrameReceiver();
    CameraFrameReceiver(const CameraFrameReceiver&) = delete;
    CameraFrameReceiver& operator=(const CameraFrameReceiver&) = delete;

    // Takes the frames `sink` shows from now on, on any thread. One picture is converted at a
    // time: frames that come meanwhile replace the waiting one instead of queueing up. While
    // the feed is wanted, every frame is offered there whole, on the sink's thread:
    // its planes copied as they are where FFmpeg has their layout, else as the converted picture.
    void attach(QVideoSink* sink);

  private:
    void take(const QVideoFrame& frame);
    void present();

    PreviewImage& target_;
    CameraFeed& feed_;
    const Observer observer_;
    QObject context_;
    QMetaObject::Connection connection_;
    std::mutex lock_;
    FrameClock clock_;  // under lock_, like the waiting frame
    QVideoFrame pending_;
    QImage pendingImage_;  // the frame's picture when the feed already needed it converted
    uint64_t pendingTime_ = 0;
    PicturePool pool_;              // the sink's thread only
    PreviewFrameScaler toPreview_;  // the creating thread only
    std::atomic<bool> scheduled_{false};
};
