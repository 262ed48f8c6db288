/*
 * Shows a camera image found by polling, with controls laid over it. PreviewView's timer compares
 * the image's generation with the one last fetched and asks for a repaint; paintEvent() then
 * fetches the pixels and draws them fitted, mirrored if asked, and dimmed outside the capture
 * rectangle. CaptureView stacks the bar, meter, warnings, countdown and flash on top and turns
 * clicks and keys into signals, leaving camera and recording to the listener. startPreview() must
 * be called before polling begins.
 */
#include "ui/capture_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRegion>
#include <QVariantAnimation>

#include "platform/preview_image.h"
#include "ui/navigation_bar.h"
#include "ui/sound_meter.h"

PreviewView::PreviewView(PreviewImage& image, const QRect& frame, QWidget* parent)
    : QWidget(parent), image_(image) {
    setGeometry(frame);
    // paintEvent() fills the whole rectangle itself, so Qt need not erase it first. That black
    // fill has to stay as long as this attribute does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_.setInterval(25);
    connect(&timer_, &QTimer::timeout, this, &PreviewView::poll);
}

void PreviewView::setRunning(bool running) {
    if (running) {
        // A repeated start keeps the watch already held, and stopping releases it. The last
        // picture stays on show after a stop.
        if (!watch_) watch_ = std::make_unique<PreviewWatch>(image_);
        timer_.start();
        // Checks at once instead of waiting 25 ms for the first timeout.
        poll();
    } else {
        timer_.stop();
        watch_.reset();
    }
}

// Only schedules a repaint; generation_ moves on in refresh(). If the paint is put off, later
// polls ask again, and Qt merges the requests.
void PreviewView::poll() {
    if (image_.generation() != generation_) update();
}

// picture_ wraps the memory of pixels_ without owning it. It is rebuilt after each snapshot
// because the vector's storage may have moved, and pixels_ must not be changed elsewhere while
// picture_ is in use.
void PreviewView::refresh() {
    uint64_t generation = 0;
    image_.snapshot(&pixels_, &generation);
    generation_ = generation;
    // B, G, R, X bytes are a 32-bit 0xXXRRGGBB word on this little-endian machine.
    picture_ = QImage(pixels_.data(), PreviewImage::kWidth, PreviewImage::kHeight,
                      PreviewImage::kWidth * PreviewImage::kBytesPerPixel, QImage::Format_RGB32);
}

void PreviewView::paintEvent(QPaintEvent*) {
    // The null check makes the first paint fetch a picture whatever the generation says.
    if (image_.generation() != generation_ || picture_.isNull()) refresh();
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect target = pictureRect();
    if (target.size() != picture_.size()) p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (mirrored_) {
        // The painter turns the picture as it draws it: no mirrored copy is made.
        p.save();
        // These two calls send x to width - x, so the rectangle is reflected beforehand to land on
        // target again. In a view 401 wide with target at x = 50 and 300 wide, it is drawn from
        // 401 - 349 - 1 = 51 to 351, which maps back to 50 to 350 with the picture flipped.
        p.translate(width(), 0);
        p.scale(-1, 1);
        p.drawImage(
            QRect(width() - target.right() - 1, target.y(), target.width(), target.height()),
            picture_);
        p.restore();
    } else {
        p.drawImage(target, picture_);
    }
    if (captureRect_.isEmpty()) return;
    // The preview shows more than the recording takes: the rest is dimmed, not hidden, so the
    // user can still frame the picture.
    const QRegion outside = QRegion(rect()).subtracted(QRegion(shownCaptureRect()));
    // The rectangles of a region do not overlap, so no pixel is darkened twice.
    for (const QRect& r : outside) p.fillRect(r, QColor(0, 0, 0, kDimAlpha));
}

// Spare room is split evenly on both sides. For instance, a 640 by 480 image in an 800 by 480 view
// keeps its size and starts at x = 80.
QRect PreviewView::pictureRect() const {
    QSize shown(PreviewImage::kWidth, PreviewImage::kHeight);
    shown.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

QRect PreviewView::shownCaptureRect() const {
    if (captureRect_.isEmpty()) return QRect();
    const QRect picture = pictureRect();
    // One factor serves both axes because pictureRect() keeps the image's shape. toAlignedRect()
    // then rounds outwards, so a pixel partly inside the capture counts as inside.
    const double scale = double(picture.width()) / PreviewImage::kWidth;
    const QRect shown =
        QRectF(picture.x() + captureRect_.x() * scale, picture.y() + captureRect_.y() * scale,
               captureRect_.width() * scale, captureRect_.height() * scale)
            .toAlignedRect();
    if (!mirrored_) return shown;
    // Reflects about the view's middle: in a view 400 wide, a rectangle covering x 60 to 159 moves
    // to 400 - 159 - 1 = 240 and ends at 339, leaving the same 60 pixels on the other side.
    return QRect(width() - shown.right() - 1, shown.y(), shown.width(), shown.height());
}

void PreviewView::setMirrored(bool mirrored) {
    if (mirrored == mirrored_) return;
    mirrored_ = mirrored;
    update();
}

void PreviewView::setCaptureRect(const QRect& rect) {
    if (rect == captureRect_) return;
    captureRect_ = rect;
    update();
}

CaptureView::CaptureView(PreviewImage& preview, QWidget* parent, Mode mode)
    : QWidget(parent), mode_(mode) {
    const QRect s(0, 0, PreviewImage::kWidth, PreviewImage::kHeight);
    // Qt holds back the resize event until the widget is shown, so placeParts() is not reached
    // before the children exist. Children made later lie above earlier ones.
    setGeometry(s);
    cameraView_ = new PreviewView(preview, s, this);
    // Under the bar and the notes: the flash whitens the picture, not the controls.
    flash_ = new QWidget(this);
    flash_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The fill takes the palette's Window colour, which setFlashAlpha() changes at each step of
    // the fade.
    flash_->setAutoFillBackground(true);
    flash_->hide();
    flashFade_ = new QVariantAnimation(this);
    flashFade_->setStartValue(255);
    flashFade_->setEndValue(0);
    flashFade_->setDuration(kFlashMsecs);
    connect(flashFade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& alpha) { setFlashAlpha(alpha.toInt()); });
    connect(flashFade_, &QVariantAnimation::finished, flash_, &QWidget::hide);
    const QSize n = NavigationBar::defaultSize();
    bar_ = new NavigationBar(this);
    bar_->setBarStyle(1);
    bar_->setGeometry(0, s.height() - n.height(), n.width(), n.height());
    if (mode_ == Mode::Photos)
        bar_->showButtons(QStringLiteral("Back"), QStringLiteral("Photo"), true);
    else
        bar_->showButtons(QStringLiteral("Stop"), QStringLiteral("Photo"), false);
    connect(bar_, &NavigationBar::buttonClicked, this, &CaptureView::navigationBarButtonClicked);
    pauseButton_ = new NavButton(QStringLiteral("Pause"), 0, 1, bar_);
    pauseButton_->hide();
    // The click only asks. paused_ and the label change when the owner calls setPaused().
    connect(pauseButton_, &QPushButton::clicked, this,
            [this] { paused_ ? emit resumeAsked() : emit pauseAsked(); });

    meter_ = new SoundMeter(this);
    meter_->hide();
    silenceWarning_ = makeWarning(silenceWarningText());
    cameraWarning_ = makeWarning(cameraWarningText());
    countdown_ = new QLabel(this);
    countdown_->setAlignment(Qt::AlignCenter);
    countdown_->setStyleSheet(QStringLiteral(
        "QLabel { color: white; font-size: 120px; font-weight: bold; background: transparent; }"));
    countdown_->setAttribute(Qt::WA_TransparentForMouseEvents);
    countdown_->hide();
    setFocusPolicy(Qt::StrongFocus);
    placeParts();
}

void CaptureView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The keys come here, not to the main screen left behind.
    setFocus();
}

void CaptureView::resizeEvent(QResizeEvent*) {
    placeParts();
}

void CaptureView::placeParts() {
    cameraView_->setGeometry(rect());
    const int barHeight = NavigationBar::kDefaultHeight;
    bar_->setGeometry(0, height() - barHeight, width(), barHeight);
    // The meter sits on the bar's top edge, so the bar must be placed first.
    meter_->setGeometry(0, bar_->y() - SoundMeter::kHeight, width(), SoundMeter::kHeight);
    // In a view 480 high this warning covers y 210 to 269 and the camera's 140 to 199, so both can
    // show at once with 10 pixels between them.
    silenceWarning_->setGeometry(30, height() / 2 - 30, width() - 60, 60);
    cameraWarning_->setGeometry(30, height() / 2 - 100, width() - 60, 60);
    countdown_->setGeometry(0, height() / 2 - 90, width(), 180);
    flash_->setGeometry(rect());
    const QSize pause = pauseButton_->sizeHint();
    // The button is a child of the bar, so these are bar coordinates. Its width follows its text,
    // which is why setPaused() calls placeParts() after changing the label.
    pauseButton_->setGeometry((width() - pause.width()) / 2, (barHeight - pause.height()) / 2 + 1,
                              pause.width(), pause.height());
}

// A request to show the button is ignored in photo mode, which also turns off the P key.
void CaptureView::showPauseButton(bool shown) {
    pauseButton_->setVisible(shown && mode_ == Mode::Recording);
}

void CaptureView::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    pauseButton_->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    meter_->setPaused(paused);
    placeParts();
}

void CaptureView::flash() {
    // start() does nothing on a running animation, so without this stop a second photo within the
    // fade would not flash anew. An explicit stop does not emit finished, so the flash is not
    // hidden here.
    flashFade_->stop();
    setFlashAlpha(255);
    flash_->show();
    // The order matters: the flash goes above its siblings, then the bar goes above the flash.
    flash_->raise();
    bar_->raise();
    flashFade_->start();
}

void CaptureView::setFlashAlpha(int alpha) {
    // A palette for each step of the fade, not a style sheet to be parsed again.
    QPalette palette = flash_->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255, alpha));
    flash_->setPalette(palette);
}

// isVisibleTo() tells whether the flash would show if this screen did, so the answer holds even
// while the screen itself is hidden.
bool CaptureView::flashShown() const {
    return flash_->isVisibleTo(this);
}

void CaptureView::showCountdown(int secondsLeft) {
    if (secondsLeft <= 0) {
        countdown_->hide();
        countdown_->clear();
        return;
    }
    countdown_->setText(QString::number(secondsLeft));
    countdown_->show();
    countdown_->raise();
}

QString CaptureView::countdownShown() const {
    return countdown_->isVisibleTo(this) ? countdown_->text() : QString();
}

void CaptureView::keyPressEvent(QKeyEvent* event) {
    // While recording with no countdown, Escape does not stop anything and falls through to
    // QWidget.
    if (event->key() == Qt::Key_Escape && (!countdownShown().isEmpty() || mode_ == Mode::Photos)) {
        navigationBarButtonClicked(1);
        return;
    }
    if (event->key() == Qt::Key_P && pauseButton_->isVisibleTo(this)) {
        // Goes through the button's own click, so key and mouse choose between pause and resume in
        // the same place.
        pauseButton_->click();
        return;
    }
    if (event->key() == Qt::Key_Space) {
        emit shutterAsked();
        return;
    }
    QWidget::keyPressEvent(event);
}

QLabel* CaptureView::makeWarning(const QString& text) {
    auto* label = new QLabel(text, this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(0, 0, 0, 170); color: white; border-radius: 8px;"
                       " padding: 10px; font-size: 16px; font-weight: bold; }"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->hide();
    return label;
}

QString CaptureView::silenceWarningText() {
    return QStringLiteral("No sound from the microphone");
}

void CaptureView::showMeter(bool shown) {
    meter_->setVisible(shown);
}

void CaptureView::showSilenceWarning(bool shown) {
    // Skips the call when nothing changes, so the owner may report the state repeatedly.
    if (silenceWarning_->isVisibleTo(this) != shown) silenceWarning_->setVisible(shown);
}

bool CaptureView::silenceWarningShown() const {
    return silenceWarning_->isVisibleTo(this);
}

QString CaptureView::cameraWarningText() {
    return QStringLiteral("No picture from the camera");
}

void CaptureView::showCameraWarning(bool shown) {
    if (cameraWarning_->isVisibleTo(this) != shown) cameraWarning_->setVisible(shown);
}

bool CaptureView::cameraWarningShown() const {
    return cameraWarning_->isVisibleTo(this);
}

void CaptureView::startPreview() {
    // The view begins watching the image before the listener is asked to start the camera.
    cameraView_->setRunning(true);
    emit previewStartRequested();
}

void CaptureView::stopPreview() {
    cameraView_->setRunning(false);
    emit previewStopRequested();
}

void CaptureView::navigationBarButtonClicked(int button) {
    if (button == 0) {
        emit shutterAsked();
        return;
    }
    if (button != 1) return;
    // A directly connected listener runs to its end here, so the recording is asked to stop while
    // the preview is still running.
    emit stopAsked(1);
    // Photos alone: Back may only cancel a countdown; the owner closes the screen.
    if (mode_ == Mode::Recording) stopPreview();
}
