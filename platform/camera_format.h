#pragma once
// Which of a camera's formats a camera mode asks for: the mode's size or the nearest larger one
// (the recording crops the middle at the mode's shape and scales), at the highest rate up to the
// wished one, raw YUV where it holds that rate, else JPEG. Plain data, so that the choice is
// known without a camera.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera_feed.h"

enum class CameraPixels { Yuv, Jpeg, Other };

struct CameraFormatInfo {
    int width = 0;
    int height = 0;
    double minRate = 0;  // pictures a second; some backends say 0 for "not known"
    double maxRate = 0;
    CameraPixels pixels = CameraPixels::Other;
    std::string pixelName;  // for people: "YUYV", "NV12", "Jpeg"
};

struct CameraFormatChoice {
    int index = -1;        // into the formats given; -1 when there is none to choose
    bool smaller = false;  // no format gives the wished size: the largest is used
};

CameraFormatChoice chooseCameraFormat(const std::vector<CameraFormatInfo>& formats,
                                      CameraFeed::Wish wish);

// What a camera mode wishes of the camera; a wish of no size for the other modes.
CameraFeed::Wish cameraModeWish(int32_t videoMode, int framesPerSecond);

// The one line telling that the movie is scaled up from what the camera gives.
std::string cameraScalingNotice(const CameraFormatInfo& given, CameraFeed::Wish wish);

// One line for a listing: "1280x720  30 fps  YUYV".
std::string describeCameraFormat(const CameraFormatInfo& format);
