/*
 * Paints a two-colour level bar: setAmpFraction stores a value and asks for a repaint, and
 * paintEvent draws grey first and green over it.
 */
#include "ui/amptitude_view.h"

#include <QPaintEvent>
#include <QPainter>

AmptitudeView::AmptitudeView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
}

QColor AmptitudeView::backgroundColor() {
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);
}

QColor AmptitudeView::fillColor() {
    return QColor::fromRgbF(0.0f, 0.8f, 0.0f, 1.0f);
}

void AmptitudeView::setAmpFraction(float fraction) {
    myFraction_ = fraction;
    // update() only schedules a paint, so of several values set in quick succession the last one
    // shows.
    update();
}

void AmptitudeView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Antialiased so a fractional width shows as a partly covered last column.
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = rect();
    const QRectF r = event->rect();
    p.fillRect(b, backgroundColor());
    p.fillRect(QRectF(r.x(), r.y(), qreal(myFraction_) * b.width(), b.height()), fillColor());
}
