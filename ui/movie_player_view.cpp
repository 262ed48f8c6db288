#include "ui/movie_player_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

MoviePlayerView::MoviePlayerView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

void MoviePlayerView::setOrientationIsRotated(bool rotated) {
    rotated_ = rotated;
    update();
}

void MoviePlayerView::showFrame(const QImage& image) {
    image_ = image;
    ++frames_;
    update();
}

void MoviePlayerView::clear() {
    image_ = QImage();
    frames_ = 0;
    update();
}

QRect MoviePlayerView::pictureRect() const {
    if (image_.isNull()) return QRect();
    QSize shown = image_.size();
    if (rotated_) shown.transpose();
    shown.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void MoviePlayerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect target = pictureRect();
    if (!rotated_) {
        p.drawImage(target, image_);
        return;
    }
    // Draw the upright picture into a frame turned a quarter clockwise about the target's centre.
    p.translate(target.center() + QPointF(0.5, 0.5));
    p.rotate(90);
    const QRectF upright(-target.height() / 2.0, -target.width() / 2.0, target.height(),
                         target.width());
    p.drawImage(upright, image_);
}

void MoviePlayerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit userExited();
}

void MoviePlayerView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit userExited();
        return;
    }
    QWidget::keyPressEvent(event);
}
