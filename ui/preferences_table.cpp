/*
 * Builds a scrolling, grouped table of rows, and draws its cells and the slider and switch that
 * can sit in them. reloadData asks the data source for titles and cells, numbers them in one
 * running list and turns taps into rowSelected; layoutRows then stacks them, and does so again on
 * each resize. The source has to be set before reloadData. The table deletes its titles on reload
 * but only reparents the cells, so replaced cells are left to whoever made them. In both controls
 * a flag, raised while code sets a value, holds back the signal meant for user changes.
 */
#include "ui/preferences_table.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <cmath>
#include <functional>

#include "ui/fonts.h"

namespace {

// QSlider counts in whole numbers, so a value of 1.5 is held as position 1500.
constexpr int kSliderScale = 1000;  // slider steps per unit of value
constexpr int kInset = 9;           // white group cards inside the striped background

class GroupTitle : public QLabel {
  public:
    GroupTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setFont(uiFont(17, true));
        setStyleSheet(QStringLiteral("color: #4c566c; background: transparent;"));
        setContentsMargins(20, 10, 8, 6);
        setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    }
    // Takes the place of a signal, as this class has no Q_OBJECT. While it is empty, taps do
    // nothing.
    std::function<void()> onTap;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (rect().contains(event->position().toPoint()) && onTap) onTap();
    }
    // Accepts the press here; QLabel would pass it on to the parent widget.
    void mousePressEvent(QMouseEvent*) override {}
};

class StripedBackground : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(e->rect(), QColor(0xc5, 0xcc, 0xd4));
        p.setPen(QColor(0xcb, 0xd2, 0xd9));
        // Starts on the stripe grid, not at the edge of the repainted area, so partial repaints
        // line up with what is already there. A left edge of 20 gives 2 + 14 = 16, and the next
        // stripe falls at 23.
        for (int x = 2 + (e->rect().left() / 7) * 7; x <= e->rect().right(); x += 7)
            p.drawLine(x, e->rect().top(), x, e->rect().bottom());
    }
};

}  // namespace

PreferencesCell::PreferencesCell(const QString& title, int height, QWidget* parent)
    : QWidget(parent), title_(title) {
    resize(320, height);
}

void PreferencesCell::setTitle(const QString& title) {
    title_ = title;
    update();
}

void PreferencesCell::setChecked(bool checked) {
    checked_ = checked;
    update();
}

// Disabling the cell keeps mouse events from its handlers, so tapped is not sent, and it disables
// any control placed inside the cell too. The check mark is left as it was.
void PreferencesCell::setUnavailable(const QString& reason) {
    unavailable_ = reason;
    setEnabled(reason.isEmpty());
    setToolTip(reason);
    update();
}

void PreferencesCell::setGroupPosition(bool first, bool last) {
    first_ = first;
    last_ = last;
    update();
}

void PreferencesCell::mousePressEvent(QMouseEvent*) {
    pressed_ = true;
    update();
}

void PreferencesCell::mouseReleaseEvent(QMouseEvent* event) {
    const bool inside = rect().contains(event->position().toPoint());
    // Cleared wherever the release lands, so dragging off the cell removes the highlight without
    // sending tapped.
    pressed_ = false;
    update();
    if (inside) emit tapped();
}

void PreferencesCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel offsets centre the 1-pixel outline on whole pixels, which keeps it sharp
    // under antialiasing.
    const QRectF card = QRectF(kInset + 0.5, 0.5, width() - 2 * kInset - 1, height() - 1);
    const qreal r = 8;
    QPainterPath path;
    // Round only the outer corners of a group.
    path.moveTo(card.left(), card.top() + (first_ ? r : 0));
    if (first_) path.quadTo(card.topLeft(), QPointF(card.left() + r, card.top()));
    path.lineTo(card.right() - (first_ ? r : 0), card.top());
    if (first_) path.quadTo(card.topRight(), QPointF(card.right(), card.top() + r));
    path.lineTo(card.right(), card.bottom() - (last_ ? r : 0));
    if (last_) path.quadTo(card.bottomRight(), QPointF(card.right() - r, card.bottom()));
    path.lineTo(card.left() + (last_ ? r : 0), card.bottom());
    if (last_) path.quadTo(card.bottomLeft(), QPointF(card.left(), card.bottom() - r));
    path.closeSubpath();
    p.fillPath(path, pressed_ ? QColor(0xdd, 0xe6, 0xf6) : QColor(Qt::white));
    p.setPen(QPen(QColor(0xa8, 0xab, 0xae), 1));
    p.drawPath(path);
    // Inside a group the bottom edge is drawn over in a lighter grey; the last row keeps the
    // darker outline.
    if (!last_) {
        p.setPen(QColor(0xd6, 0xd6, 0xd6));
        p.drawLine(QPointF(card.left(), card.bottom()), QPointF(card.right(), card.bottom()));
    }

    const QColor ink = !unavailable_.isEmpty() ? QColor(0x9a, 0x9d, 0xa1)
                       : checked_              ? QColor(0x32, 0x4f, 0x85)
                                               : QColor(Qt::black);
    p.setFont(uiFont(16, true));
    p.setPen(ink);
    // Leaves room for the tick: in a 320-wide cell the text runs from x = 21 to 275, and the tick
    // starts at 281.
    QRect textRect(kInset + 12, 0, width() - 2 * kInset - 48, height());
    if (!unavailable_.isEmpty()) {
        // The title above, why below, both within the row.
        const QRect why = textRect.adjusted(0, height() / 2, 0, 0);
        // In a 48-high row this puts the title's bottom at 28, which is also where the reason's
        // top lands.
        textRect.setBottom(height() / 2 + 4);
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignBottom,
                   p.fontMetrics().elidedText(title_, Qt::ElideRight, textRect.width()));
        p.setFont(uiFont(11, false));
        p.drawText(why.adjusted(0, 4, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                   p.fontMetrics().elidedText(unavailable_, Qt::ElideRight, why.width()));
    } else {
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(title_, Qt::ElideRight, textRect.width()));
    }
    if (checked_) {
        const qreal x = width() - kInset - 30, y = height() / 2.0;
        QPainterPath tick;
        tick.moveTo(x, y);
        tick.lineTo(x + 5, y + 6);
        tick.lineTo(x + 14, y - 8);
        p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
}

SliderControl::SliderControl(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setFocusPolicy(Qt::NoFocus);
    // A tap beside the handle moves it a quarter unit, not a thousandth.
    setSingleStep(10);
    setPageStep(250);
    setStyleSheet(QStringLiteral(
        "QSlider { background: transparent; }"
        "QSlider::groove:horizontal { height: 8px; border-radius: 4px; background: #b9bec6;"
        " border: 1px solid #8a9099; }"
        "QSlider::sub-page:horizontal { border-radius: 4px; border: 1px solid #2a4f96;"
        " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #7aa6f0, stop:1 #2f6ad8); }"
        "QSlider::handle:horizontal { width: 24px; margin: -9px 0; border-radius: 12px;"
        " border: 1px solid #8a8f96; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
        " stop:0 #ffffff, stop:1 #d4d7dc); }"));
    // The signal runs inside the setter that caused it, so the flag is still raised when this
    // checks it. A drag or click finds it lowered and is passed on.
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!programmatic_) emit valueEdited(value());
    });
}

// A new minimum above the current position makes QSlider move the position and send valueChanged,
// so the flag is needed here as well as in setValue. The same goes for a lowered maximum.
void SliderControl::setMinValue(float v) {
    programmatic_ = true;
    setMinimum(int(std::lround(v * kSliderScale)));
    programmatic_ = false;
}

void SliderControl::setMaxValue(float v) {
    programmatic_ = true;
    setMaximum(int(std::lround(v * kSliderScale)));
    programmatic_ = false;
}

// Rounds to the nearest step, because plain truncation could lose a step when the float product
// falls just short of it. QSlider clamps to its current range, so the minimum and maximum have to
// be set first.
void SliderControl::setValue(float v) {
    programmatic_ = true;
    QSlider::setValue(int(std::lround(v * kSliderScale)));
    programmatic_ = false;
}

float SliderControl::value() const {
    return float(QSlider::value()) / float(kSliderScale);
}

SwitchControl::SwitchControl(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::toggled, this, [this] {
        if (!programmatic_) emit valueEdited(value());
    });
}

void SwitchControl::setAlternateColors(bool alternate) {
    alternate_ = alternate;
    update();
}

// Anything but zero turns the switch on, and value() then reads back 1, whatever number was given.
void SwitchControl::setValue(float value) {
    programmatic_ = true;
    setChecked(value != 0.0f);
    programmatic_ = false;
}

void SwitchControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At 80x30 the track is 78x26 and the knob 26 across. When on, the knob starts at x = 53 and
    // the word has the 52 pixels to its left; when off, the two change sides.
    const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
    const qreal r = track.height() / 2;
    const bool on = isChecked();
    const QColor onColour = alternate_ ? QColor(0xf5, 0x8a, 0x1f) : QColor(0x2f, 0x6a, 0xd8);
    p.setPen(QPen(on ? onColour.darker(130) : QColor(0x9a, 0x9a, 0x9a), 1));
    p.setBrush(on ? onColour : QColor(0xee, 0xee, 0xee));
    p.drawRoundedRect(track, r, r);
    p.setFont(uiFont(13, true));
    p.setPen(on ? Qt::white : QColor(0x7a, 0x7a, 0x7a));
    if (on)
        p.drawText(QRectF(track.left(), track.top(), track.width() - 2 * r, track.height()),
                   Qt::AlignCenter, QStringLiteral("ON"));
    else
        p.drawText(QRectF(track.left() + 2 * r, track.top(), track.width() - 2 * r, track.height()),
                   Qt::AlignCenter, QStringLiteral("OFF"));
    const QRectF knob(on ? track.right() - 2 * r : track.left(), track.top(), 2 * r, 2 * r);
    QLinearGradient g(knob.topLeft(), knob.bottomLeft());
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, QColor(0xd0, 0xd0, 0xd0));
    p.setPen(QPen(QColor(0x8a, 0x8a, 0x8a), 1));
    p.setBrush(g);
    p.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
}

PreferencesTable::PreferencesTable(QWidget* parent) : QScrollArea(parent) {
    content_ = new StripedBackground;
    setWidget(content_);
    // layoutRows sizes the content itself. A resizable widget would have its size managed by the
    // scroll area instead.
    setWidgetResizable(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there, so the rows' width never changes under them.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setStyleSheet(QStringLiteral("QScrollArea { background: #c5ccd4; }"));
    verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 5px; background: transparent; margin: 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,90); border-radius: 2px;"
        " min-height: 30px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
}

// Null means either a number outside the table or a row for which the source gave no cell.
QWidget* PreferencesTable::widgetForRow(int number) const {
    return number >= 0 && number < rows_.size() ? rows_[number] : nullptr;
}

// Cells may come back from the source unchanged, so their old connections are cut first; otherwise
// one tap would send rowSelected twice, once with a number that may be out of date.
void PreferencesTable::reloadData() {
    // The rows hold the titles too: the cells are let go before the titles are deleted.
    for (QWidget* row : rows_)
        if (auto* cell = qobject_cast<PreferencesCell*>(row))
            disconnect(cell, nullptr, this, nullptr);
    rows_.clear();
    for (QWidget* t : titles_) delete t;
    titles_.clear();
    if (!source_.complete()) return;

    const int groups = source_.groupCount();
    for (int g = 0; g < groups; ++g) {
        auto* title = new GroupTitle(source_.groupTitle(g), content_);
        // The list's length before the append is the new row's number. With one row in the first
        // group, its title is 0, the row 1 and the second group's title 2.
        const int number = int(rows_.size());
        title->onTap = [this, number] { emit rowSelected(number); };
        title->show();
        titles_.append(title);
        rows_.append(title);
        const int count = source_.rowCount(g);
        for (int r = 0; r < count; ++r) {
            PreferencesCell* cell = source_.cell(r, g);
            const int rowNumber = int(rows_.size());
            // A null cell is stored too, so later rows keep the numbers the source's counts imply.
            rows_.append(cell);
            if (!cell) continue;
            cell->setParent(content_);
            cell->setGroupPosition(r == 0, r == count - 1);
            connect(cell, &PreferencesCell::tapped, this,
                    [this, rowNumber] { emit rowSelected(rowNumber); });
            // Changing a widget's parent hides it, so it has to be shown again.
            cell->show();
        }
    }
    layoutRows();
}

void PreferencesTable::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    layoutRows();
}

// Walks the groups in the same order as reloadData, so that the running number finds each title
// and cell. Titles are 40 high with a gap of 4 before each group but the first; a null cell uses
// up a number but no height.
void PreferencesTable::layoutRows() {
    if (!source_.complete()) return;
    const int width = viewport()->width();
    int y = 0;
    int number = 0;
    const int groups = source_.groupCount();
    // The size checks stop the walk at the rows last loaded, in case the source already reports
    // more of them than that.
    for (int g = 0; g < groups && number < rows_.size(); ++g) {
        if (g > 0) y += 4;
        rows_[number++]->setGeometry(0, y, width, 40);
        y += 40;
        const int count = source_.rowCount(g);
        for (int r = 0; r < count && number < rows_.size(); ++r) {
            QWidget* cell = rows_[number++];
            if (!cell) continue;
            const int h = source_.rowHeight(r, g, cell->height());
            cell->setGeometry(0, y, width, h);
            y += h;
        }
    }
    // Leaves 10 pixels of background under the last row.
    content_->resize(width, y + 10);
}
