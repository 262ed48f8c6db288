/*
 * Keeps the latest picture, the movie's size and its position, and paints all of it from those
 * fields. Setters store a value and ask for a repaint, so paintEvent works out the layout afresh
 * through pictureRect and the progress line's rectangles. Input changes no playback state here: it
 * leaves as signals, and the position moves when setProgress is called. Two single-shot timers
 * carry the delayed part: one hides the progress line, the other turns a lone tap into userExited.
 */
#include "ui/movie_player_view.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>

MoviePlayerView::MoviePlayerView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    // Qt does not clear the background of such a widget, so paintEvent has to cover every pixel
    // itself; its black fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // A mouse that moves without a button held shows the progress line too.
    setMouseTracking(true);
    progressTimer_.setSingleShot(true);
    progressTimer_.setInterval(kProgressLineMsecs);
    connect(&progressTimer_, &QTimer::timeout, this, &MoviePlayerView::hideProgressLine);
    tapTimer_.setSingleShot(true);
    connect(&tapTimer_, &QTimer::timeout, this, &MoviePlayerView::userExited);
}

void MoviePlayerView::setMovieSize(const QSize& size) {
    movie_ = size;
    update();
}

void MoviePlayerView::resizeEvent(QResizeEvent*) {
    update();
}

void MoviePlayerView::showFrame(const QImage& image) {
    image_ = image;
    ++frames_;
    update();
}

void MoviePlayerView::setProgress(qint64 position, qint64 duration) {
    // Negative values count as 0, and a duration of 0 leaves the played part empty.
    position_ = qMax<qint64>(0, position);
    duration_ = qMax<qint64>(0, duration);
    if (progressShown_) update(progressLineRect());
}

// The movie size is kept, so the orientation stays as it was until setMovieSize is called again.
void MoviePlayerView::clear() {
    image_ = QImage();
    frames_ = 0;
    position_ = duration_ = 0;
    hideProgressLine();
    update();
}

QRect MoviePlayerView::pictureRect() const {
    if (image_.isNull()) return QRect();
    QSize shown = image_.size();
    // Swapping the sides before scaling fits the picture as it will look once turned: 1920x1080 in
    // a 400x800 view becomes 1080x1920, then 400x711, placed at y 44.
    if (orientationIsRotated()) shown.transpose();
    shown.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

QRect MoviePlayerView::progressLineRect() const {
    // A turned picture has its bottom on the window's left edge, its left side at the top.
    if (orientationIsRotated()) return QRect(0, 0, kProgressLineThickness, height());
    return QRect(0, height() - kProgressLineThickness, width(), kProgressLineThickness);
}

QRect MoviePlayerView::progressLinePlayedRect() const {
    const QRect line = progressLineRect();
    // 30000 of 120000 ms gives 0.25, which is 200 pixels of an 800 pixel line. The bounds hold a
    // position past the end to the full line.
    const double fraction =
        duration_ > 0 ? qBound(0.0, double(position_) / double(duration_), 1.0) : 0.0;
    if (orientationIsRotated())
        return QRect(line.topLeft(), QSize(line.width(), qRound(line.height() * fraction)));
    return QRect(line.topLeft(), QSize(qRound(line.width() * fraction), line.height()));
}

void MoviePlayerView::showProgressLine() {
    // Starting a running timer begins its time again, so the line stays while input keeps coming.
    progressTimer_.start();
    if (progressShown_) return;
    progressShown_ = true;
    update(progressLineRect());
}

void MoviePlayerView::hideProgressLine() {
    progressTimer_.stop();
    if (!progressShown_) return;
    progressShown_ = false;
    update(progressLineRect());
}

void MoviePlayerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!image_.isNull()) {
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect target = pictureRect();
        if (!orientationIsRotated()) {
            p.drawImage(target, image_);
        } else {
            // The upright picture drawn into a frame turned a quarter clockwise about the
            // target's centre.
            p.translate(target.center() + QPointF(0.5, 0.5));
            p.rotate(90);
            // Width and height are exchanged because the painter is already turned: a 400x711
            // target is drawn as 711x400 around the origin.
            const QRectF upright(-target.height() / 2.0, -target.width() / 2.0, target.height(),
                                 target.width());
            p.drawImage(upright, image_);
        }
        // The progress line is in window coordinates, so the turn must be undone first.
        p.restore();
    }
    if (progressShown_) {
        p.fillRect(progressLineRect(), QColor(255, 255, 255, 70));
        p.fillRect(progressLinePlayedRect(), QColor(0x4a, 0x7c, 0xe0));
    }
}

void MoviePlayerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    if (doubleClicked_) {
        doubleClicked_ = false;  // the double-click's own release
        return;
    }
    // A double-click arrives as release, double-click, release: the first release starts this
    // wait, the double-click stops it and the flag swallows the second release.
    tapTimer_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

void MoviePlayerView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    tapTimer_.stop();
    doubleClicked_ = true;
    emit fullScreenToggleRequested();
}

void MoviePlayerView::mouseMoveEvent(QMouseEvent* event) {
    showProgressLine();
    QWidget::mouseMoveEvent(event);
}

void MoviePlayerView::keyPressEvent(QKeyEvent* event) {
    // Keys left with the view after the movie are not the user's to this view.
    if (!isVisible()) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Escape:
            emit userExited();
            return;
        case Qt::Key_F11:
            emit fullScreenToggleRequested();
            return;
        case Qt::Key_Space:
            showProgressLine();
            // A held Space would otherwise flip between pause and play; held arrows do repeat, one
            // step each time.
            if (!event->isAutoRepeat()) emit togglePauseRequested();
            return;
        case Qt::Key_Left:
            showProgressLine();
            emit seekRequested(-kSeekStepMsecs);
            return;
        case Qt::Key_Right:
            showProgressLine();
            emit seekRequested(kSeekStepMsecs);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}
