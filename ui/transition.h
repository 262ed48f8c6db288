#pragma once
// Short animations between two looks of a widget: the old look is given as a picture, the new
// one is the widget as it is now. The change itself has already happened; the animation only
// covers it and lets taps through.

#include <QPixmap>

class QWidget;

enum class TransitionKind {
    FlipFromRight,  // turns like a card, the new face coming in from the right
    FlipFromLeft,
    PushFromRight,  // the new look slides in from the right and pushes the old one out
    PushFromLeft,
};

void playTransition(QWidget* host, const QPixmap& before, TransitionKind kind, int msecs);
