#pragma once
// Camera pictures into the preview's window image: scaled to fill 320 x 460 with the aspect
// kept, the overflow cropped equally from both sides, stored as B, G, R, X.

#include <QImage>

#include <cstdint>
#include <vector>

#include "platform/preview_image.h"

// The picture as the preview shows it: PreviewImage::kWidth x kHeight, QImage::Format_RGB32
// (B, G, R, X in memory). A null picture gives a null image.
QImage scaleToPreview(const QImage& picture);

// Scales `picture` and stores it in `target` as taken at host time `time` (0: now); false for
// a null picture.
bool storePreviewPicture(const QImage& picture, PreviewImage& target, uint64_t time = 0);

struct AVFrame;
struct SwsContext;

// A decoded picture (any FFmpeg pixel layout without a palette) into the preview in one step:
// the middle of it at the preview's shape, scaled straight into B, G, R, X. The same picture as
// scaleToPreview() makes of it converted whole, without making that picture first. One per
// source thread.
class PreviewFrameScaler {
  public:
    PreviewFrameScaler() = default;
    ~PreviewFrameScaler();
    PreviewFrameScaler(const PreviewFrameScaler&) = delete;
    PreviewFrameScaler& operator=(const PreviewFrameScaler&) = delete;

    // Scales `frame` and stores it in `target` as taken at host time `time`; false when the
    // frame cannot be converted.
    bool store(const AVFrame& frame, PreviewImage& target, uint64_t time);
    // The same into `bgrx` (kWidth * kHeight * 4 bytes, rows top to bottom), storing nothing.
    bool scale(const AVFrame& frame, uint8_t* bgrx);

  private:
    SwsContext* context_ = nullptr;
    // What the context was made for: the kept part's size, layout, colour space and range.
    int width_ = 0, height_ = 0, format_ = -1, colorspace_ = -1;
    bool fullRange_ = false;
    std::vector<uint8_t> pixels_;
};
