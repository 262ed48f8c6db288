/*
 * Picks one entry from a camera's list of formats for a wish, and words formats and the outcome
 * for people. The choice makes two passes over the list: the first settles the size, the second
 * compares only formats of exactly that size. The index returned counts in the caller's list, so
 * that list must stay unchanged until it is used.
 */
#include "platform/camera_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config/app_config.h"

namespace {

int64_t area(const CameraFormatInfo& f) {
    // Widened before multiplying, so that a large width and height cannot overflow int.
    return int64_t(f.width) * f.height;
}

bool covers(const CameraFormatInfo& f, const CameraFeed::Wish& wish) {
    return f.width >= wish.width && f.height >= wish.height;
}

int rank(CameraPixels pixels) {
    switch (pixels) {
        case CameraPixels::Yuv:
            return 2;
        case CameraPixels::Jpeg:
            return 1;
        default:
            return 0;
    }
}

std::string rateText(double rate) {
    char text[32];
    // Two decimals at most and no trailing zeros: 29.97003 shows as 29.97 and 30.0 as 30.
    std::snprintf(text, sizeof text, "%g", std::round(rate * 100) / 100);
    return text;
}

}  // namespace

CameraFormatChoice chooseCameraFormat(const std::vector<CameraFormatInfo>& formats,
                                      CameraFeed::Wish wish) {
    // The size first: the smallest that covers the wish, else the largest there is.
    const CameraFormatInfo* size = nullptr;
    bool anyCovers = false;
    for (const CameraFormatInfo& f : formats) {
        if (f.width <= 0 || f.height <= 0) continue;
        const bool fits = covers(f, wish);
        // For a wish of 1280x720 and the list 640x480, 1920x1080, 1280x720: the first is held for
        // want of another, the second replaces it as the first that covers, the third as a smaller
        // one that covers. Between equal areas the earlier entry stays.
        if (!size || (fits && !anyCovers) ||
            (fits == anyCovers && (fits ? area(f) < area(*size) : area(f) > area(*size))))
            size = &f;
        anyCovers = anyCovers || fits;
    }
    CameraFormatChoice choice;
    if (!size) return choice;
    choice.smaller = !anyCovers;
    // Then, at that size, the most pictures a second up to the wish, and of those the best kind.
    const double wished = wish.framesPerSecond > 0 ? wish.framesPerSecond : 1e9;
    double bestRate = -1;
    int bestRank = -1;
    for (size_t i = 0; i < formats.size(); ++i) {
        const CameraFormatInfo& f = formats[i];
        if (f.width != size->width || f.height != size->height) continue;
        // A rate above the wish counts as the wish: at 30 wished, raw at 60 ties with JPEG at 30,
        // and rank() decides for raw.
        const double rate = std::min(f.maxRate, wished);
        if (rate > bestRate || (rate == bestRate && rank(f.pixels) > bestRank)) {
            bestRate = rate;
            bestRank = rank(f.pixels);
            choice.index = int(i);
        }
    }
    return choice;
}

CameraFeed::Wish cameraModeWish(int32_t videoMode, int framesPerSecond) {
    if (!isCameraMode(videoMode)) return {0, 0, framesPerSecond};
    const PictureSize size = cameraModeSize(videoMode);
    return {size.width, size.height, framesPerSecond};
}

std::string cameraScalingNotice(const CameraFormatInfo& given, CameraFeed::Wish wish) {
    return "The camera gives at most " + std::to_string(given.width) + "x" +
           std::to_string(given.height) + ": the movie is scaled up to " +
           std::to_string(wish.width) + "x" + std::to_string(wish.height) + ".";
}

std::string describeCameraFormat(const CameraFormatInfo& format) {
    std::string rates = rateText(format.maxRate);
    if (format.minRate > 0 && format.minRate < format.maxRate)
        rates = rateText(format.minRate) + "-" + rates;
    return std::to_string(format.width) + "x" + std::to_string(format.height) + "  " + rates +
           " fps  " + format.pixelName;
}
