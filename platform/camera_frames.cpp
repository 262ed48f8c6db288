#include "platform/camera_frames.h"

#include <QVideoFrameFormat>
#include <QVideoSink>

extern "C" {
#include <libswscale/swscale.h>
}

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

int yuvMatrix(QVideoFrameFormat::ColorSpace space) {
    switch (space) {
        case QVideoFrameFormat::ColorSpace_BT709:
            return SWS_CS_ITU709;
        case QVideoFrameFormat::ColorSpace_BT2020:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_ITU601;
    }
}

// Qt's own conversion without a GPU ignores the frame's colour space and range, and the one
// with a GPU honours them: YUV goes through libswscale so every machine shows the same.
QImage yuvFrameImage(QVideoFrame frame, AVPixelFormat layout) {
    if (!frame.map(QVideoFrame::ReadOnly)) return {};
    const int w = frame.width(), h = frame.height();
    QImage image(w, h, QImage::Format_RGB32);
    thread_local SwsContext* context = nullptr;
    context = sws_getCachedContext(
        context, w, h, layout, w, h, AV_PIX_FMT_BGRA,
        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr,
        nullptr);
    if (!context || image.isNull()) {
        frame.unmap();
        return {};
    }
    const QVideoFrameFormat format = frame.surfaceFormat();
    // Qt marks a camera's full-range (JPEG) YCbCr with the Adobe RGB colour space.
    const int fullRange = format.colorRange() == QVideoFrameFormat::ColorRange_Full ||
                          format.colorSpace() == QVideoFrameFormat::ColorSpace_AdobeRgb;
    sws_setColorspaceDetails(context, sws_getCoefficients(yuvMatrix(format.colorSpace())),
                             fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    const uint8_t* source[4] = {};
    int sourceStride[4] = {};
    for (int plane = 0; plane < frame.planeCount() && plane < 4; ++plane) {
        source[plane] = frame.bits(plane);
        sourceStride[plane] = frame.bytesPerLine(plane);
    }
    uint8_t* target[4] = {image.bits()};
    const int targetStride[4] = {int(image.bytesPerLine())};
    sws_scale(context, source, sourceStride, 0, h, target, targetStride);
    frame.unmap();
    return image;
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

CameraFrameReceiver::CameraFrameReceiver(PreviewImage& target, Observer observer)
    : target_(target), observer_(std::move(observer)) {}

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
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!frame.isValid()) return;
        pendingTime_ = clock_.takenAt(frame.startTime(), arrival);
        pending_ = frame;
    }
    if (!scheduled_.exchange(true))
        QMetaObject::invokeMethod(
            &context_, [this] { present(); }, Qt::QueuedConnection);
}

void CameraFrameReceiver::present() {
    scheduled_ = false;
    QVideoFrame frame;
    uint64_t time = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        frame.swap(pending_);
        time = pendingTime_;
    }
    if (!frame.isValid()) return;
    if (storePreviewPicture(cameraFrameImage(frame), target_, time) && observer_) observer_(time);
}
