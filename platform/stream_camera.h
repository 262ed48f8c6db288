#pragma once
// Network and file cameras: any input FFmpeg can read (an MJPEG stream over http as IP cameras
// and phone-as-webcam apps serve it, rtsp, a movie file) decoded on a thread of its own into
// the preview. A live stream's pictures are timed by their arrival; a movie (an input with a
// length, or one that can seek) plays at its own pace and starts again at its end. A stream
// that drops is reopened until stop().

#include <memory>
#include <string>
#include <string_view>

#include "platform/camera.h"

// True for a camera id that names such an input: anything with "://", or an existing regular
// file (a device node such as a Qt camera's /dev/video0 is not one).
bool isStreamCamera(std::string_view id);

std::unique_ptr<CameraSource> makeStreamCamera(std::string url, PreviewImage& target,
                                               CameraFeed& feed);
