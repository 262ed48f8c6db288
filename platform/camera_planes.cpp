/*
 * Turns borrowed planes into an RGB image, into a pooled copy, or into a frame that only points at
 * them. Both kinds of frame get their colours from one routine, so a reader is told the same
 * matrix and range for either. The planes must stay mapped during each call, and for the borrowed
 * frame as long as it is read.
 */
#include "platform/camera_planes.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

int swsMatrix(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_ITU601;
    }
}

}  // namespace

QImage cameraPlanesImage(const CameraPlanes& planes) {
    const int w = planes.width, h = planes.height;
    if (planes.layout == AV_PIX_FMT_NONE || w <= 0 || h <= 0) return {};
    QImage image(w, h, QImage::Format_RGB32);
    // One per thread, freed with it: every camera start has a thread of its own.
    struct Context {
        SwsContext* sws = nullptr;
        ~Context() { sws_freeContext(sws); }
    };
    thread_local Context cached;
    SwsContext*& context = cached.sws;
    // Gives back the same context while size and layout stay the same, else frees it and makes
    // another, so the result has to replace the cached pointer.
    context = sws_getCachedContext(
        context, w, h, planes.layout, w, h, AV_PIX_FMT_BGRA,
        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr,
        nullptr);
    if (!context || image.isNull()) return {};
    // Set for each picture: the cached context may still hold the matrix and range of an earlier
    // one.
    sws_setColorspaceDetails(context, sws_getCoefficients(swsMatrix(planes.colorspace)),
                             planes.fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    uint8_t* target[4] = {image.bits()};
    const int targetStride[4] = {int(image.bytesPerLine())};
    sws_scale(context, planes.data, planes.stride, 0, h, target, targetStride);
    return image;
}

namespace {

void markColours(const CameraPlanes& planes, AVFrame* picture) {
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(planes.layout);
    // RGB has no YCbCr matrix to tell, so the frame's colour fields stay as they were.
    if (!layout || (layout->flags & AV_PIX_FMT_FLAG_RGB)) return;
    // Fewer than three components means no chroma: the matrix stays unset and planes.fullRange is
    // not consulted.
    if (layout->nb_components < 3) {
        picture->color_range = AVCOL_RANGE_JPEG;
        return;
    }
    picture->colorspace = planes.colorspace;
    picture->color_range = planes.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

}  // namespace

FramePtr cameraPlanesPicture(const CameraPlanes& planes, PicturePool& pool) {
    if (planes.layout == AV_PIX_FMT_NONE) return nullptr;
    FramePtr picture = pool.get(planes.layout, planes.width, planes.height);
    if (!picture) return nullptr;
    const uint8_t* source[4] = {planes.data[0], planes.data[1], planes.data[2], planes.data[3]};
    // Copies row by row with both sets of strides, since the pool's rows may be padded differently
    // from the source's.
    av_image_copy(picture->data, picture->linesize, source, planes.stride, planes.layout,
                  planes.width, planes.height);
    markColours(planes, picture.get());
    return picture;
}

void viewCameraPlanes(const CameraPlanes& planes, AVFrame* view) {
    *view = AVFrame{};
    view->format = planes.layout;
    view->width = planes.width;
    view->height = planes.height;
    for (int i = 0; i < 4; ++i) {
        view->data[i] = const_cast<uint8_t*>(planes.data[i]);  // read only, as borrowed
        view->linesize[i] = planes.stride[i];
    }
    markColours(planes, view);
}
