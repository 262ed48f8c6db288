#pragma once
// Fonts of the screens. Sizes are in pixels: the window has one pixel per point.

#include <QFont>

inline QFont uiFont(int pixelSize, bool bold = false) {
    QFont font;
    // Helvetica where it exists, else a face with its metrics, so texts fit as laid out.
    font.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}
