#include "platform/preview_scale.h"

#include <QtEndian>

#include <cstring>
#include <vector>

// Format_RGB32 holds 0xffRRGGBB words, which are B, G, R, X bytes only on a little-endian host.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the preview's pixel order assumes little-endian");

QImage scaleToPreview(const QImage& picture) {
    if (picture.isNull()) return {};
    const QSize size(PreviewImage::kWidth, PreviewImage::kHeight);
    QImage scaled = picture.size() == size ? picture
                                           : picture.scaled(size, Qt::KeepAspectRatioByExpanding,
                                                            Qt::SmoothTransformation);
    if (scaled.size() != size) {
        scaled = scaled.copy((scaled.width() - size.width()) / 2,
                             (scaled.height() - size.height()) / 2, size.width(), size.height());
    }
    return scaled.convertToFormat(QImage::Format_RGB32);
}

bool storePreviewPicture(const QImage& picture, PreviewImage& target, uint64_t time) {
    const QImage image = scaleToPreview(picture);
    if (image.isNull()) return false;
    constexpr qsizetype rowBytes = PreviewImage::kWidth * PreviewImage::kBytesPerPixel;
    if (image.bytesPerLine() == rowBytes) {
        target.store(image.constBits(), time);
        return true;
    }
    std::vector<uint8_t> packed(size_t(rowBytes) * PreviewImage::kHeight);
    for (int y = 0; y < PreviewImage::kHeight; ++y)
        std::memcpy(packed.data() + size_t(y) * rowBytes, image.constScanLine(y), rowBytes);
    target.store(packed.data(), time);
    return true;
}
