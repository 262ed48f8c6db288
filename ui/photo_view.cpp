/*
 * Shows one photo centred on black and reports a tap or a leave key through userExited, leaving
 * the closing to whoever listens.
 */
#include "ui/photo_view.h"

#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>

PhotoView::PhotoView(QWidget* parent) : QWidget(parent) {
    // paintEvent fills the whole view itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

bool PhotoView::showPhoto(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QImage photo = reader.read();
    // A failed read leaves the previous photo and its path in place.
    if (photo.isNull()) return false;
    path_ = path;
    photo_ = std::move(photo);
    update();
    return true;
}

QRect PhotoView::pictureRect() const {
    if (photo_.isNull()) return {};
    QSize shown = photo_.size();
    // A 4000x3000 photo in an 800x480 view becomes 640x480, starting at x = 80.
    shown.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void PhotoView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (photo_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(pictureRect(), photo_);
}

void PhotoView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit userExited();
}

void PhotoView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        emit userExited();
        return;
    }
    QWidget::keyPressEvent(event);
}
