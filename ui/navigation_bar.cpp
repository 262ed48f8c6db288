/*
 * Draws a bar with a centred title and lays out two kinds of buttons on it. The left and right
 * ones are replaced as a pair by showButtons and report through buttonClicked, while those from
 * createButton stay and are handed to the caller to connect. placeButtons runs after either kind
 * changes and on every resize. paintEvent then reads the placed buttons' geometry to keep the
 * title clear of them, so layout has to come before painting.
 */
#include "ui/navigation_bar.h"

#include <QFocusEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/fonts.h"

namespace {

constexpr int kLowerButtonWidth = 80;
constexpr int kLowerButtonHeight = 32;
constexpr int kLowerButtonGap = 5;

struct ButtonColours {
    QColor top, bottom, border;
};

ButtonColours coloursFor(int buttonStyle, int barStyle) {
    // Button style 3 is tested first, so it looks the same on either bar style.
    if (buttonStyle == 3)
        return {QColor(0x5d, 0x90, 0xea), QColor(0x24, 0x5c, 0xcf), QColor(0x1b, 0x3c, 0x86)};
    if (barStyle == 1) return {QColor(0x5a, 0x5a, 0x5a), QColor(0x1e, 0x1e, 0x1e), QColor(0, 0, 0)};
    return {QColor(0x93, 0xa5, 0xbf), QColor(0x5a, 0x73, 0x94), QColor(0x35, 0x47, 0x62)};
}

}  // namespace

// The bar style is copied here, so a later setBarStyle on the bar leaves existing buttons in their
// old colours.
NavButton::NavButton(const QString& text, int buttonStyle, int barStyle, QWidget* parent)
    : QPushButton(text, parent), buttonStyle_(buttonStyle), barStyle_(barStyle) {
    setFont(uiFont(12, true));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the buttons, a click does not focus them: the focus mark is for the keyboard.
    setFocusPolicy(Qt::TabFocus);
}

void NavButton::focusInEvent(QFocusEvent* event) {
    // The mark shows where Tab went; focus that a screen gave on its own shows none.
    keyboardFocus_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QPushButton::focusInEvent(event);
}

// The back shape is 6 pixels wider in sizeHint, so this has to be set before the bar places the
// button, as showButtons does.
void NavButton::setBackStyle(bool back) {
    back_ = back;
    update();
}

QSize NavButton::sizeHint() const {
    const int text = fontMetrics().horizontalAdvance(this->text());
    // A 40 pixel text gives a width of 60, or 66 with the pointed end; short texts stop at 52.
    return QSize(qMax(52, text + (back_ ? 26 : 20)), 30);
}

void NavButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards puts the one pixel border on pixel centres, so it is drawn sharp and
    // not cut off at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    if (back_) {
        // A pointed left end tells the user this goes back.
        const qreal tip = 11, radius = 5, mid = r.center().y();
        path.moveTo(r.left(), mid);
        path.lineTo(r.left() + tip, r.top());
        path.lineTo(r.right() - radius, r.top());
        path.quadTo(r.right(), r.top(), r.right(), r.top() + radius);
        path.lineTo(r.right(), r.bottom() - radius);
        path.quadTo(r.right(), r.bottom(), r.right() - radius, r.bottom());
        path.lineTo(r.left() + tip, r.bottom());
        path.closeSubpath();
    } else {
        path.addRoundedRect(r, 5, 5);
    }
    ButtonColours c = coloursFor(buttonStyle_, barStyle_);
    if (isDown()) {
        c.top = c.top.darker(130);
        c.bottom = c.bottom.darker(130);
    }
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, c.top);
    g.setColorAt(0.5, c.top.darker(108));
    // Two stops this close together make a hard edge across the middle, which gives the glossy
    // look.
    g.setColorAt(0.51, c.bottom.lighter(108));
    g.setColorAt(1, c.bottom);
    p.fillPath(path, g);
    p.setPen(QPen(c.border, 1));
    p.drawPath(path);

    QRectF textRect = r;
    // Moves the centre of the text 4 pixels to the right, away from the point.
    if (back_) textRect.adjust(8, 0, 0, 0);
    p.setFont(font());
    p.setPen(QColor(0, 0, 0, 110));
    // A dark copy one pixel higher makes the text look engraved.
    p.drawText(textRect.translated(0, -1), Qt::AlignCenter, text());
    p.setPen(isEnabled() ? Qt::white : QColor(220, 220, 220));
    p.drawText(textRect, Qt::AlignCenter, text());
    // keyboardFocus_ is not reset when focus leaves, so hasFocus must be tested as well.
    if (hasFocus() && keyboardFocus_) {
        p.setPen(QPen(QColor(0xff, 0xd8, 0x4a), 2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
}

NavigationBar::NavigationBar(QWidget* parent) : QWidget(parent) {
    resize(defaultSize());
}

void NavigationBar::setBarStyle(int style) {
    barStyle_ = style;
    update();
}

void NavigationBar::setTitle(const QString& title) {
    title_ = title;
    update();
}

void NavigationBar::showButtons(const QString& leftTitle, const QString& rightTitle,
                                bool leftBack) {
    // The old buttons may be the ones whose click asked for this: let them finish first.
    for (NavButton* old : {left_, right_}) {
        if (!old) continue;
        // deleteLater waits for the event loop, so the old button is hidden now to keep it from
        // showing beside its replacement.
        old->hide();
        old->deleteLater();
    }
    // Cleared before the titles are looked at: an empty title then means no button, and
    // placeButtons and paintEvent never reach one that is about to be deleted.
    left_ = right_ = nullptr;
    if (!leftTitle.isEmpty()) {
        left_ = new NavButton(leftTitle, 0, barStyle_, this);
        left_->setBackStyle(leftBack);
        connect(left_, &QPushButton::clicked, this, [this] { emit buttonClicked(1); });
        left_->show();
    }
    if (!rightTitle.isEmpty()) {
        right_ = new NavButton(rightTitle, 0, barStyle_, this);
        connect(right_, &QPushButton::clicked, this, [this] { emit buttonClicked(0); });
        right_->show();
    }
    placeButtons();
}

NavButton* NavigationBar::createButton(const QString& text, int buttonStyle, Qt::Alignment side) {
    auto* button = new NavButton(text, buttonStyle, barStyle_, this);
    lower_.append({button, side});
    placeButtons();
    // A child added to a parent that is already visible stays hidden until it is shown.
    button->show();
    return button;
}

QRect NavigationBar::titleArea() const {
    // A tall bar keeps its title in the upper band and its free buttons below it.
    return height() > 60 ? QRect(0, 0, width(), 42) : rect();
}

void NavigationBar::placeButtons() {
    const QRect area = titleArea();
    if (left_) {
        const QSize s = left_->sizeHint();
        // In the 42 pixel band the centre is y 20, so a 30 pixel button starts at 6 and leaves 6
        // pixels above and below.
        left_->setGeometry(5, area.center().y() - s.height() / 2 + 1, s.width(), s.height());
    }
    if (right_) {
        const QSize s = right_->sizeHint();
        right_->setGeometry(width() - 5 - s.width(), area.center().y() - s.height() / 2 + 1,
                            s.width(), s.height());
    }
    // The main screen's Record and Settings, where they have always been at the narrowest width;
    // a second button of a side stands beside the first, towards the middle.
    int lefts = 0, rights = 0;
    for (const LowerButton& b : lower_) {
        const bool right = b.side & Qt::AlignRight;
        const int step = (right ? rights++ : lefts++) * (kLowerButtonWidth + kLowerButtonGap);
        // On a bar 320 wide the right side gives x 230, then 145, and the left side 5, then 90.
        const int x = right ? width() - 10 - kLowerButtonWidth - step : 5 + step;
        // These buttons need a bar higher than 60: there they start at y 42, but on a lower bar
        // the title area is the whole bar and they would begin below its edge.
        b.button->setGeometry(x, area.bottom() + 1, kLowerButtonWidth, kLowerButtonHeight);
    }
}

void NavigationBar::resizeEvent(QResizeEvent*) {
    placeButtons();
}

void NavigationBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (barStyle_ == 1) {
        // Style 1 is partly transparent, so what lies behind the bar shines through.
        g.setColorAt(0, QColor(60, 60, 60, 215));
        g.setColorAt(0.5, QColor(25, 25, 25, 215));
        g.setColorAt(1, QColor(0, 0, 0, 215));
    } else {
        g.setColorAt(0, QColor(0xb7, 0xc3, 0xd3));
        g.setColorAt(0.5, QColor(0x8c, 0x9e, 0xb8));
        g.setColorAt(0.51, QColor(0x80, 0x94, 0xb0));
        g.setColorAt(1, QColor(0x6d, 0x83, 0xa2));
    }
    p.fillRect(r, g);
    p.setPen(barStyle_ == 1 ? QColor(90, 90, 90) : QColor(0xcd, 0xd5, 0xdf));
    p.drawLine(r.topLeft(), r.topRight());
    p.setPen(barStyle_ == 1 ? QColor(0, 0, 0) : QColor(0x2d, 0x36, 0x42));
    p.drawLine(r.bottomLeft(), r.bottomRight());

    if (title_.isEmpty()) return;
    // The title keeps clear of the bar's own buttons.
    QRect area = titleArea();
    int inset = 10;
    if (left_) inset = qMax(inset, left_->geometry().right() + 6);
    if (right_) inset = qMax(inset, width() - right_->geometry().left() + 6);
    // Both sides take the larger inset, so the title stays centred in the bar. With a 60 wide left
    // and a 52 wide right button on 320 pixels, the insets are 70 and 63, and 70 on both sides
    // leaves 180 for the text.
    area.adjust(inset, 0, -inset, 0);
    p.setFont(uiFont(20, true));
    // Measured with the painter's own metrics, so the title font has to be set before this.
    const QString text = p.fontMetrics().elidedText(title_, Qt::ElideRight, area.width());
    p.setPen(QColor(0, 0, 0, 120));
    p.drawText(area.translated(0, -1), Qt::AlignCenter, text);
    p.setPen(Qt::white);
    p.drawText(area, Qt::AlignCenter, text);
}
