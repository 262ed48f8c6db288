/*
 * Each setter stores its value and asks for a repaint; paintEvent alone turns that state into
 * pixels. Levels become dB on arrival, so the bar and the held peak share one scale. No timer runs
 * here: an expired peak drops only when the next level comes in.
 */
#include "ui/sound_meter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

SoundMeter::SoundMeter(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("Sound level"));
    // The first setLevel reads elapsed(), which is undefined on a timer never started.
    held_.start();
}

float SoundMeter::toDb(float level) {
    // Written as a negation so that NaN, too, gives the floor. Half scale, 0.5, gives about -6 dB;
    // 0.0001 would be -80 and is clamped to -60.
    if (!(level > 0.0f)) return kFloorDb;
    return std::clamp(20.0f * std::log10(level), kFloorDb, 0.0f);
}

void SoundMeter::setLevel(float level) {
    levelDb_ = toDb(level);
    // An equal or louder level renews the hold; after it runs out, the peak falls straight to the
    // current level.
    if (levelDb_ >= heldDb_ || held_.elapsed() > kHoldMs) {
        heldDb_ = levelDb_;
        held_.restart();
    }
    update();
}

void SoundMeter::setElapsed(const QString& text) {
    if (text == elapsed_) return;
    elapsed_ = text;
    setAccessibleDescription(text);
    update();
}

void SoundMeter::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    setAccessibleName(paused ? QStringLiteral("Paused") : QString());
    update();
}

void SoundMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 140));

    // The recording mark, or the pause sign.
    const int mid = height() / 2;
    p.setPen(Qt::NoPen);
    if (paused_) {
        p.setBrush(Qt::white);
        p.drawRect(QRect(7, mid - 6, 4, 12));
        p.drawRect(QRect(14, mid - 6, 4, 12));
    } else {
        p.setBrush(QColor(230, 30, 30));
        p.drawEllipse(QPoint(12, mid), 6, 6);
    }
    QFont font = p.font();
    font.setPixelSize(14);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(24, 0, 48, height()), Qt::AlignVCenter | Qt::AlignLeft, elapsed_);
    if (paused_) {
        p.drawText(QRect(78, 0, width() - 88, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("Paused"));
        return;
    }

    // The level: green to -12 dB, yellow to -3 dB, red above, on a dark track.
    const QRect track(78, mid - 5, width() - 78 - 10, 10);
    p.fillRect(track, QColor(60, 60, 60));
    // On a track 200 wide, -12 dB lies 200 * 48 / 60 = 160 pixels from its left.
    auto xFor = [&](float db) {
        return track.left() + int(std::lround(track.width() * (db - kFloorDb) / -kFloorDb));
    };
    const int end = xFor(levelDb_);
    const struct {
        float from, to;
        QColor colour;
    } zones[] = {{kFloorDb, -12.0f, QColor(40, 200, 70)},
                 {-12.0f, -3.0f, QColor(235, 200, 40)},
                 {-3.0f, 0.0f, QColor(230, 40, 30)}};
    for (const auto& z : zones) {
        // At -6 dB green is drawn whole, yellow up to the level, red not at all.
        const int from = xFor(z.from), to = std::min(end, xFor(z.to));
        if (to > from) p.fillRect(QRect(from, track.top(), to - from, track.height()), z.colour);
    }
    if (heldDb_ > kFloorDb) {
        const int x = xFor(heldDb_);
        // At 0 dB xFor gives one past the track's last pixel, so the two-pixel mark is held back
        // inside.
        p.fillRect(QRect(std::min(x, track.right() - 1), track.top() - 2, 2, track.height() + 4),
                   Qt::white);
    }
}
