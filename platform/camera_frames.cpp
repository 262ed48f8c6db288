#include "platform/camera_frames.h"

#include <QVideoFrameFormat>
#include <QVideoSink>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <utility>

#include "platform/camera_planes.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"

namespace {

AVPixelFormat yuvLayout(QVideoFrameFormat::PixelFormat format) {
    switch (format) {
        case QVideoFrameFormat::Format_YUV420P:
            return AV_PIX_FMT_YUV420P;
        case QVideoFrameFormat::Format_YUV422P:
            return AV_PIX_FMT_YUV422P;
        case QVideoFrameFormat::Format_YUYV:
            return AV_PIX_FMT_YUYV422;
        case QVideoFrameFormat::Format_UYVY:
            return AV_PIX_FMT_UYVY422;
        case QVideoFrameFormat::Format_NV12:
            return AV_PIX_FMT_NV12;
        case QVideoFrameFormat::Format_NV21:
            return AV_PIX_FMT_NV21;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// How Qt's frame says its YCbCr is to be read. Qt marks a camera's full-range (JPEG) YCbCr with
// the Adobe RGB colour space.
AVColorSpace colourSpace(const QVideoFrameFormat& format) {
    switch (format.colorSpace()) {
        case QVideoFrameFormat::ColorSpace_BT709:
            return AVCOL_SPC_BT709;
        case QVideoFrameFormat::ColorSpace_BT2020:
            return AVCOL_SPC_BT2020_NCL;
        default:
            return AVCOL_SPC_SMPTE170M;
    }
}

bool fullRange(const QVideoFrameFormat& format) {
    return format.colorRange() == QVideoFrameFormat::ColorRange_Full ||
           format.colorSpace() == QVideoFrameFormat::ColorSpace_AdobeRgb;
}

// A mapped frame's planes, read as `layout`.
CameraPlanes framePlanes(const QVideoFrame& mapped, AVPixelFormat layout) {
    CameraPlanes planes;
    planes.layout = layout;
    planes.width = mapped.width();
    planes.height = mapped.height();
    for (int plane = 0; plane < mapped.planeCount() && plane < 4; ++plane) {
        planes.data[plane] = mapped.bits(plane);
        planes.stride[plane] = mapped.bytesPerLine(plane);
    }
    const QVideoFrameFormat format = mapped.surfaceFormat();
    planes.colorspace = colourSpace(format);
    planes.fullRange = fullRange(format);
    return planes;
}

// Qt's own conversion without a GPU ignores the frame's colour space and range, and the one
// with a GPU honours them: YUV goes through libswscale so every machine shows the same.
QImage yuvFrameImage(QVideoFrame frame, AVPixelFormat layout) {
    if (!frame.map(QVideoFrame::ReadOnly)) return {};
    QImage image = cameraPlanesImage(framePlanes(frame, layout));
    frame.unmap();
    return image;
}

// The layout a frame's planes keep when they go to the feed whole: the YUV ones libswscale
// reads for the preview, and the RGB and grey ones, byte for byte. YV12 is YUV 4:2:0 with its
// chroma planes the other way round.
AVPixelFormat wholeLayout(QVideoFrameFormat::PixelFormat format) {
    switch (format) {
        case QVideoFrameFormat::Format_ARGB8888:
            return AV_PIX_FMT_ARGB;
        case QVideoFrameFormat::Format_XRGB8888:
            return AV_PIX_FMT_0RGB;
        case QVideoFrameFormat::Format_BGRA8888:
            return AV_PIX_FMT_BGRA;
        case QVideoFrameFormat::Format_BGRX8888:
            return AV_PIX_FMT_BGR0;
        case QVideoFrameFormat::Format_ABGR8888:
            return AV_PIX_FMT_ABGR;
        case QVideoFrameFormat::Format_XBGR8888:
            return AV_PIX_FMT_0BGR;
        case QVideoFrameFormat::Format_RGBA8888:
            return AV_PIX_FMT_RGBA;
        case QVideoFrameFormat::Format_RGBX8888:
            return AV_PIX_FMT_RGB0;
        case QVideoFrameFormat::Format_Y8:
            return AV_PIX_FMT_GRAY8;
        case QVideoFrameFormat::Format_Y16:
            return AV_PIX_FMT_GRAY16;
        case QVideoFrameFormat::Format_P010:
            return AV_PIX_FMT_P010;
        case QVideoFrameFormat::Format_P016:
            return AV_PIX_FMT_P016;
        case QVideoFrameFormat::Format_YV12:
            return AV_PIX_FMT_YUV420P;
        default:
            return yuvLayout(format);
    }
}

// Hands `use` the frame's planes as FFmpeg reads them, while they are mapped; false when its
// layout has no twin there or it cannot be read.
template <typename Use>
bool withWholePlanes(const QVideoFrame& frame, Use use) {
    const AVPixelFormat layout = wholeLayout(frame.pixelFormat());
    if (layout == AV_PIX_FMT_NONE) return false;
    QVideoFrame mapped(frame);
    if (!mapped.map(QVideoFrame::ReadOnly)) return false;
    const bool whole = mapped.planeCount() >= av_pix_fmt_count_planes(layout);
    if (whole) {
        CameraPlanes planes = framePlanes(mapped, layout);
        if (mapped.pixelFormat() == QVideoFrameFormat::Format_YV12) {
            std::swap(planes.data[1], planes.data[2]);
            std::swap(planes.stride[1], planes.stride[2]);
        }
        use(planes);
    }
    mapped.unmap();
    return whole;
}

// The frame's planes copied into a picture from `pool`; null when its layout has no twin.
FramePtr wholeFrame(const QVideoFrame& frame, PicturePool& pool) {
    FramePtr picture;
    withWholePlanes(
        frame, [&](const CameraPlanes& planes) { picture = cameraPlanesPicture(planes, pool); });
    return picture;
}

void releaseImage(void* image, uint8_t*) {
    delete static_cast<QImage*>(image);
}

// A converted picture as a frame, its pixels shared with the image, not copied.
FramePtr imageFrame(QImage image) {
    AVPixelFormat layout = AV_PIX_FMT_0RGB32;  // 0xffRRGGBB words, as the native-endian names say
    if (image.format() == QImage::Format_ARGB32) {
        layout = AV_PIX_FMT_RGB32;
    } else if (image.format() != QImage::Format_RGB32 &&
               image.format() != QImage::Format_ARGB32_Premultiplied) {
        // Premultiplied colours with their alpha left out are the picture over black, which is
        // what a camera's opaque picture is anyway.
        image.convertTo(QImage::Format_RGB32);
    }
    if (image.isNull()) return nullptr;
    FramePtr picture(av_frame_alloc());
    if (!picture) return nullptr;
    auto* held = new QImage(std::move(image));
    picture->buf[0] =
        av_buffer_create(const_cast<uint8_t*>(held->constBits()), size_t(held->sizeInBytes()),
                         releaseImage, held, AV_BUFFER_FLAG_READONLY);
    if (!picture->buf[0]) {
        delete held;
        return nullptr;
    }
    picture->data[0] = picture->buf[0]->data;
    picture->linesize[0] = int(held->bytesPerLine());
    picture->format = layout;
    picture->width = held->width();
    picture->height = held->height();
    return picture;
}

}  // namespace

QImage cameraFrameImage(const QVideoFrame& frame) {
    if (!frame.isValid()) return {};
    const AVPixelFormat layout = yuvLayout(frame.pixelFormat());
    if (layout != AV_PIX_FMT_NONE) return yuvFrameImage(frame, layout);
    return frame.toImage();
}

uint64_t FrameClock::takenAt(int64_t startMicroseconds, uint64_t arrival) {
    if (startMicroseconds < 0) return arrival;
    const int64_t offset = int64_t(arrival) - startMicroseconds * 10;
    if (!anchored_ || offset < offset_) offset_ = offset;
    anchored_ = true;
    return uint64_t(startMicroseconds * 10 + offset_);
}

CameraFrameReceiver::CameraFrameReceiver(PreviewImage& target, CameraFeed& feed, Observer observer)
    : target_(target), feed_(feed), observer_(std::move(observer)) {}

CameraFrameReceiver::~CameraFrameReceiver() {
    QObject::disconnect(connection_);
}

void CameraFrameReceiver::attach(QVideoSink* sink) {
    QObject::disconnect(connection_);
    // The sink may show frames on the camera's own thread: take the time there, at arrival.
    connection_ = QObject::connect(
        sink, &QVideoSink::videoFrameChanged, &context_,
        [this](const QVideoFrame& frame) { take(frame); }, Qt::DirectConnection);
}

void CameraFrameReceiver::take(const QVideoFrame& frame) {
    const uint64_t arrival = hostTime100ns();
    if (!frame.isValid()) return;
    uint64_t time = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        time = clock_.takenAt(frame.startTime(), arrival);
    }
    // Every frame goes to the feed, also those the preview passes over. A frame that must be
    // converted for it is converted once, for the preview too.
    QImage image;
    CameraFeed& feed = feed_;
    if (feed.wanted()) {
        FramePtr picture = wholeFrame(frame, pool_);
        if (!picture) {
            image = cameraFrameImage(frame);
            picture = imageFrame(image);
        }
        if (picture) feed.offer(*picture, time);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        pendingTime_ = time;
        pending_ = frame;
        pendingImage_ = std::move(image);
    }
    if (!scheduled_.exchange(true))
        QMetaObject::invokeMethod(
            &context_, [this] { present(); }, Qt::QueuedConnection);
}

void CameraFrameReceiver::present() {
    scheduled_ = false;
    QVideoFrame frame;
    QImage image;
    uint64_t time = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        frame.swap(pending_);
        image.swap(pendingImage_);
        time = pendingTime_;
    }
    if (!frame.isValid()) return;
    // Nobody looks: the preview's conversion is saved, the picture still counted as come.
    if (!target_.watched()) {
        if (observer_) observer_(time);
        return;
    }
    // YCbCr straight from the frame's planes into the preview, in one step, read as
    // cameraFrameImage reads it; RGB, and a picture the feed already needed converted, are
    // scaled as Qt gives them.
    bool shown = false;
    if (image.isNull() && yuvLayout(frame.pixelFormat()) != AV_PIX_FMT_NONE) {
        shown = withWholePlanes(frame, [&](const CameraPlanes& planes) {
            AVFrame view;
            viewCameraPlanes(planes, &view);
            toPreview_.store(view, target_, time);
        });
    }
    if (!shown)
        shown =
            storePreviewPicture(image.isNull() ? cameraFrameImage(frame) : image, target_, time);
    if (shown && observer_) observer_(time);
}
