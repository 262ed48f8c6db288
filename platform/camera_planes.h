#pragma once
// A camera picture as the planes its source mapped, whatever library gave it (Qt's video frames,
// GStreamer's buffers): turned into the preview's picture, or copied whole for the camera feed.
// Both camera paths share this, so a picture looks the same whichever way it came.

#include <QImage>

#include <cstdint>

#include "platform/camera_feed.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct CameraPlanes {
    AVPixelFormat layout = AV_PIX_FMT_NONE;  // as FFmpeg names the planes' layout
    int width = 0;
    int height = 0;
    const uint8_t* data[4] = {};
    int stride[4] = {};
    // How YCbCr is to be read; RGB and grey ignore it.
    AVColorSpace colorspace = AVCOL_SPC_SMPTE170M;
    bool fullRange = false;
};

// The picture in 32-bit RGB through libswscale, so that every machine shows the same colours;
// null when it cannot be converted.
QImage cameraPlanesImage(const CameraPlanes& planes);

// The planes copied into a picture from `pool`, its colours marked as cameraPlanesImage reads
// them (grey as full range); null when the layout is none or out of memory.
FramePtr cameraPlanesPicture(const CameraPlanes& planes, PicturePool& pool);

// The planes as a frame that borrows them, valid while they are, its colours marked as
// cameraPlanesPicture marks them: for what reads a frame once, such as the preview's scaler.
void viewCameraPlanes(const CameraPlanes& planes, AVFrame* view);
