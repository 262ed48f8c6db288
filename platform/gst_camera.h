#pragma once
// Cameras through GStreamer, used wherever Qt's camera would go through Qt's GStreamer backend:
// stopping Qt 6.4's capture session there can deadlock (its sink, paused, waits for a picture
// holding the stream lock while the session removes the camera). Here the pipeline is ours: the
// device's source, the format chooseCameraFormat picks, jpegdec for MJPEG, an appsink. Its
// pictures are taken on a thread of the camera's own, the only one that changes the pipeline's
// state: a stop asks that thread to end, which sets the pipeline to NULL, and that unblocks
// whatever a streaming thread waits for. A camera that gives no picture for half a second after
// starting, or stops giving them, is restarted, and told.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"
#include "platform/devices.h"

// Whether cameras are GStreamer's: Qt's media backend (QT_MEDIA_BACKEND) is not FFmpeg.
bool gstCamerasInUse();

// The video sources GStreamer's device monitor finds, in its order; their ids are their places
// in that order ("0", "1", ...), which makeGstCamera finds again.
std::vector<DeviceInfo> listGstCameras();
// A camera's formats from its caps, one for each pixel format and size; none for an unknown id.
std::vector<CameraFormatInfo> listGstCameraFormats(std::string_view id);

// While it lives, GStreamer's device monitor tells of each video source plugged in or out by
// calling `changed` on one of GStreamer's threads (it must not block).
class GstCameraWatch {
  public:
    explicit GstCameraWatch(std::function<void()> changed);
    ~GstCameraWatch();
    GstCameraWatch(const GstCameraWatch&) = delete;
    GstCameraWatch& operator=(const GstCameraWatch&) = delete;
    struct Monitor;  // GStreamer's side

  private:
    std::unique_ptr<Monitor> monitor_;
};

// The camera is looked for at each start and restart, so one unplugged and back is found again.
std::unique_ptr<CameraSource> makeGstCamera(std::string id, PreviewImage& target, CameraFeed& feed,
                                            CameraFeed::Wish wish);
