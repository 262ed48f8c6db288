/*
 * Covers a widget with a temporary child that paints between two still pictures, before and after.
 * playTransition takes the second picture, then a QVariantAnimation drives the overlay's progress
 * from 0 to 1, each step causing a repaint. The animation belongs to the overlay, so deleting the
 * overlay at the end removes both.
 */
#include "ui/transition.h"

#include <QPainter>
#include <QTransform>
#include <QVariantAnimation>
#include <QWidget>

namespace {

class TransitionOverlay : public QWidget {
  public:
    TransitionOverlay(QWidget* host, QPixmap before, QPixmap after, TransitionKind kind)
        : QWidget(host), before_(std::move(before)), after_(std::move(after)), kind_(kind) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(host->rect());
    }

    void setProgress(qreal t) {
        t_ = t;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.fillRect(rect(), Qt::black);
        const qreal w = width(), h = height();
        switch (kind_) {
            case TransitionKind::FlipFromRight:
            case TransitionKind::FlipFromLeft: {
                const qreal sign = kind_ == TransitionKind::FlipFromRight ? 1 : -1;
                const bool firstHalf = t_ < 0.5;
                // The first half turns the old picture from 0 to 90 degrees, edge-on, where the
                // pictures are swapped. The second continues from -90 to 0, so the new one is not
                // mirrored: at t = 0.75 from the right the angle is -45.
                const qreal angle = firstHalf ? sign * t_ * 180 : sign * (t_ - 1) * 180;
                QTransform tr;
                // Moves the turning axis to the widget's centre; without this pair the picture
                // would swing about its left edge.
                tr.translate(w / 2, h / 2);
                tr.rotate(angle, Qt::YAxis);
                tr.translate(-w / 2, -h / 2);
                p.setTransform(tr);
                p.drawPixmap(0, 0, firstHalf ? before_ : after_);
                break;
            }
            case TransitionKind::PushFromRight:
            case TransitionKind::PushFromLeft: {
                // Both pictures move together, one width apart: from the right at t = 0.25, the
                // old one is at -0.25w and the new at 0.75w.
                const qreal shift = (kind_ == TransitionKind::PushFromRight ? -1 : 1) * t_ * w;
                p.drawPixmap(QPointF(shift, 0), before_);
                p.drawPixmap(QPointF(shift - (kind_ == TransitionKind::PushFromRight ? -w : w), 0),
                             after_);
                break;
            }
        }
    }

  private:
    QPixmap before_, after_;
    TransitionKind kind_;
    qreal t_ = 0;
};

}  // namespace

void playTransition(QWidget* host, const QPixmap& before, TransitionKind kind, int msecs) {
    if (!host || before.isNull() || !host->isVisible()) return;
    // Must be grabbed before the overlay exists, since grab also renders child widgets.
    const QPixmap after = host->grab();
    auto* overlay = new TransitionOverlay(host, before, after, kind);
    auto* animation = new QVariantAnimation(overlay);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(msecs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(animation, &QVariantAnimation::valueChanged, overlay,
                     [overlay](const QVariant& v) { overlay->setProgress(v.toReal()); });
    QObject::connect(animation, &QVariantAnimation::finished, overlay, &QObject::deleteLater);
    // A child created after its parent is already visible stays hidden until shown explicitly.
    overlay->show();
    overlay->raise();
    animation->start();
}
