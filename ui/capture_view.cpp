#include "ui/capture_view.h"

#include <QPainter>

#include "app/main_app_ops.h"
#include "platform/preview_image.h"
#include "ui/navigation_bar.h"

PreviewView::PreviewView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_.setInterval(25);
    connect(&timer_, &QTimer::timeout, this, &PreviewView::poll);
}

void PreviewView::setRunning(bool running) {
    if (running) {
        timer_.start();
        poll();
    } else {
        timer_.stop();
    }
}

void PreviewView::poll() {
    if (PreviewImage::shared().generation() != generation_) update();
}

void PreviewView::refresh() {
    uint64_t generation = 0;
    PreviewImage::shared().snapshot(&pixels_, &generation);
    generation_ = generation;
    // B, G, R, X bytes are a 32-bit 0xXXRRGGBB word on this little-endian machine.
    image_ = QImage(pixels_.data(), PreviewImage::kWidth, PreviewImage::kHeight,
                    PreviewImage::kWidth * PreviewImage::kBytesPerPixel, QImage::Format_RGB32);
}

void PreviewView::paintEvent(QPaintEvent*) {
    if (PreviewImage::shared().generation() != generation_ || image_.isNull()) refresh();
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.drawImage(0, 0, image_);
}

CaptureView::CaptureView(MainAppOps* delegate, QWidget* parent)
    : QWidget(parent), delegate_(delegate) {
    const QRect s(0, 0, PreviewImage::kWidth, PreviewImage::kHeight);
    setGeometry(s);
    cameraView_ = new PreviewView(s, this);
    const QSize n = NavigationBar::defaultSize();
    bar_ = new NavigationBar(this);
    bar_->setBarStyle(1);
    bar_->setGeometry(0, s.height() - n.height(), n.width(), n.height());
    bar_->showButtons(QStringLiteral("Stop"), QString(), false);
    connect(bar_, &NavigationBar::buttonClicked, this, &CaptureView::navigationBarButtonClicked);
}

void CaptureView::startPreview() {
    cameraView_->setRunning(true);
    emit previewStartRequested();
}

void CaptureView::stopPreview() {
    cameraView_->setRunning(false);
    emit previewStopRequested();
}

void CaptureView::navigationBarButtonClicked(int button) {
    if (button != 1) return;
    if (delegate_) delegate_->stopCapturing(1);
    stopPreview();
}
