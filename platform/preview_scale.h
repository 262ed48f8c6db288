#pragma once
// Camera pictures into the preview's window image: scaled to fill 320 x 460 with the aspect
// kept, the overflow cropped equally from both sides, stored as B, G, R, X.

#include <QImage>

#include "platform/preview_image.h"

// The picture as the preview shows it: PreviewImage::kWidth x kHeight, QImage::Format_RGB32
// (B, G, R, X in memory). A null picture gives a null image.
QImage scaleToPreview(const QImage& picture);

// Scales `picture` and stores it in `target` as taken at host time `time` (0: now); false for
// a null picture.
bool storePreviewPicture(const QImage& picture, PreviewImage& target, uint64_t time = 0);
