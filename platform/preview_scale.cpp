/*
 * Fits pictures of other sizes and layouts to the preview, by two routes that end in
 * PreviewImage::store(). A QImage is scaled first and cropped afterwards; a decoded frame is
 * cropped first, by moving its plane pointers, and then scaled and converted in one libswscale
 * call. The second route keeps its context and output buffer between frames, so one scaler must
 * not be used by two threads at once.
 */
#include "platform/preview_scale.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

// Format_RGB32 holds 0xffRRGGBB words, which are B, G, R, X bytes only on a little-endian host.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the preview's pixel order assumes little-endian");

// A 640 x 480 picture becomes about 613 x 460, from which the copy keeps 320 columns starting at
// (613 - 320) / 2 = 146.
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
    // store() reads the rows as one unbroken block, so an image whose rows carry padding is packed
    // first.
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

namespace {

// The old full-range layouts (what JPEG decodes to) are their limited-range twins with the
// range given apart; libswscale warns about them otherwise.
AVPixelFormat limitedRangeTwin(AVPixelFormat format) {
    // scale() takes a changed result as the sign of full range, so every other layout must come
    // back as it was.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            return format;
    }
}

// The part of a w x h picture that fills the preview, as scaleToPreview() keeps it: the whole
// of one side, the middle of the other. Even offsets and sizes keep subsampled chroma in step.
struct Kept {
    int x, y, width, height;
};

// Compares the shapes by cross-multiplying in 64 bits, which avoids rounding and overflow. For 640
// x 480, 640 * 460 exceeds 480 * 320, so the width becomes (153600 + 230) / 460 = 334 and x is 153
// made even, 152. The lower clamp matters for tiny pictures, where the even mask could leave 0.
Kept keptPart(int w, int h) {
    constexpr int64_t W = PreviewImage::kWidth, H = PreviewImage::kHeight;
    Kept k{0, 0, w, h};
    if (int64_t(w) * H > int64_t(h) * W) {
        k.width = std::clamp(int((int64_t(h) * W + H / 2) / H) & ~1, 1, w);
        k.x = ((w - k.width) / 2) & ~1;
    } else if (int64_t(w) * H < int64_t(h) * W) {
        k.height = std::clamp(int((int64_t(w) * H + W / 2) / W) & ~1, 1, h);
        k.y = ((h - k.height) / 2) & ~1;
    }
    return k;
}

}  // namespace

PreviewFrameScaler::~PreviewFrameScaler() {
    sws_freeContext(context_);
}

bool PreviewFrameScaler::scale(const AVFrame& frame, uint8_t* bgrx) {
    const auto given = AVPixelFormat(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(given);
    // Hardware frames have no pixels to address here, and palette and bitstream layouts do not fit
    // the per-plane byte steps below.
    if (!desc || frame.width <= 0 || frame.height <= 0 ||
        (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return false;
    const Kept k = keptPart(frame.width, frame.height);
    // The kept part's rows, where libavutil's cropping would put them.
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int i = 0; i < 4 && frame.data[i]; ++i) {
        const bool chroma = i == 1 || i == 2;
        const int shiftX = chroma ? desc->log2_chroma_w : 0;
        const int shiftY = chroma ? desc->log2_chroma_h : 0;
        int step = 0;
        // The step is the distance in bytes between samples: for 8-bit chroma, 1 in a plane of its
        // own and 2 where U and V are interleaved. With x 152 and chroma at half width that skips
        // 76 or 152 bytes.
        for (int c = 0; c < desc->nb_components; ++c)
            if (desc->comp[c].plane == i) {
                step = desc->comp[c].step;
                break;
            }
        if (step == 0) return false;
        planes[i] = frame.data[i] + ptrdiff_t(k.y >> shiftY) * frame.linesize[i] +
                    ptrdiff_t(k.x >> shiftX) * step;
        strides[i] = frame.linesize[i];
    }
    const AVPixelFormat format = limitedRangeTwin(given);
    const bool fullRange = format != given || frame.color_range == AVCOL_RANGE_JPEG;
    // The context is rebuilt only when something it was made for changes. If making it fails it
    // stays null, so the next frame tries again.
    if (!context_ || k.width != width_ || k.height != height_ || format != format_ ||
        int(frame.colorspace) != colorspace_ || fullRange != fullRange_) {
        sws_freeContext(context_);
        context_ =
            sws_getContext(k.width, k.height, format, PreviewImage::kWidth, PreviewImage::kHeight,
                           AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!context_) return false;
        // An unspecified colour space is taken as BT.601, as JPEG and SD video have it.
        sws_setColorspaceDetails(context_, sws_getCoefficients(frame.colorspace), fullRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        width_ = k.width;
        height_ = k.height;
        format_ = format;
        colorspace_ = int(frame.colorspace);
        fullRange_ = fullRange;
    }
    uint8_t* const out[4] = {bgrx, nullptr, nullptr, nullptr};
    const int outStrides[4] = {PreviewImage::kWidth * PreviewImage::kBytesPerPixel, 0, 0, 0};
    // sws_scale() returns the number of rows it wrote; anything but the preview's full height
    // counts as failure.
    return sws_scale(context_, planes, strides, 0, k.height, out, outStrides) ==
           PreviewImage::kHeight;
}

bool PreviewFrameScaler::store(const AVFrame& frame, PreviewImage& target, uint64_t time) {
    pixels_.resize(size_t(PreviewImage::kWidth) * PreviewImage::kHeight *
                   PreviewImage::kBytesPerPixel);
    // A failed conversion leaves the target's last picture in place.
    if (!scale(frame, pixels_.data())) return false;
    target.store(pixels_.data(), time);
    return true;
}
