/*
 * Lays a child widget over a whole window and stacks texts, fields, custom views and buttons in
 * one panel on it. The caller fills the sheet first; presentSheet() or popup() then goes through
 * showAt(), which places the panel, shows the sheet and takes the keyboard focus. Clicks and keys
 * both end in buttonClicked with a number counted from 1. A sheet serves once, because dismiss()
 * also schedules its deletion.
 */
#include "ui/action_sheet.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/fonts.h"

namespace {

constexpr char kButtonStyle[] =
    "QPushButton { color: #1a1a1a; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 #ffffff, stop:1 #d9dce1); border: 1px solid #4b5363; border-radius: 8px;"
    " min-height: 34px; padding: 0 8px; }"
    "QPushButton:pressed { background: #4a7ce0; color: white; }";
constexpr char kDestructiveStyle[] =
    "QPushButton { color: white; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 #ee6a62, stop:1 #c31f17); border: 1px solid #6b100b; border-radius: 8px;"
    " min-height: 34px; padding: 0 8px; }"
    "QPushButton:pressed { background: #8d120c; }";

}  // namespace

ActionSheet::ActionSheet(QWidget* inView) : QWidget(inView->window()) {
    setAttribute(Qt::WA_NoSystemBackground);
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("sheetPanel"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(QStringLiteral(
        "#sheetPanel { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5d6a7e,"
        " stop:1 #2c3442); border-top: 1px solid #9aa6b8; }"));
    layout_ = new QVBoxLayout(panel_);
    layout_->setContentsMargins(18, 12, 18, 16);
    layout_->setSpacing(8);
    title_ = new QLabel(panel_);
    title_->setFont(uiFont(15, true));
    title_->setStyleSheet(QStringLiteral("color: white;"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    title_->hide();
    layout_->addWidget(title_);
    body_ = new QLabel(panel_);
    body_->setFont(uiFont(14));
    body_->setStyleSheet(QStringLiteral("color: white;"));
    body_->setAlignment(Qt::AlignCenter);
    body_->setWordWrap(true);
    body_->hide();
    layout_->addWidget(body_);
    // Both inner layouts are added before any button exists, so a field or custom view added after
    // the buttons still appears above them.
    fieldsLayout_ = new QVBoxLayout;
    fieldsLayout_->setSpacing(4);
    layout_->addLayout(fieldsLayout_);
    customLayout_ = new QVBoxLayout;
    layout_->addLayout(customLayout_);
    // An explicit hide keeps the sheet from appearing by itself when its window is shown later.
    hide();
    window()->installEventFilter(this);
}

void ActionSheet::setTitle(const QString& title) {
    title_->setText(title);
    title_->setVisible(!title.isEmpty());
}

QString ActionSheet::title() const {
    return title_->text();
}

void ActionSheet::setBodyText(const QString& text) {
    body_->setText(text);
    body_->setVisible(!text.isEmpty());
}

QString ActionSheet::bodyText() const {
    return body_->text();
}

int ActionSheet::addButtonWithTitle(const QString& title) {
    auto* button = new QPushButton(title, panel_);
    button->setFont(uiFont(16, true));
    button->setStyleSheet(QString::fromLatin1(kButtonStyle));
    // Without focus on the buttons, a click leaves the keyboard with the sheet or its field, so
    // Escape and Return keep working.
    button->setFocusPolicy(Qt::NoFocus);
    // The number is the list index plus one: with two buttons present the new one is 3. Buttons
    // are not removed, so the number captured below stays valid.
    const int number = int(buttons_.size()) + 1;
    connect(button, &QPushButton::clicked, this, [this, number] {
        if (!dismissed_) emit buttonClicked(number);
    });
    buttons_.append(button);
    layout_->addWidget(button);
    return number;
}

// Restyles every button, so a former destructive one turns plain again and 0 makes all plain. Call
// it once the button exists: addButtonWithTitle() gives the plain style without looking at
// destructive_.
void ActionSheet::setDestructiveButton(int number) {
    destructive_ = number;
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setStyleSheet(
            QString::fromLatin1(i + 1 == number ? kDestructiveStyle : kButtonStyle));
}

QPushButton* ActionSheet::button(int number) const {
    return number >= 1 && number <= buttons_.size() ? buttons_[number - 1] : nullptr;
}

QStringList ActionSheet::buttonTitles() const {
    QStringList titles;
    for (const QPushButton* b : buttons_) titles << b->text();
    return titles;
}

QLineEdit* ActionSheet::addTextFieldWithValue(const QString& value, const QString& label) {
    auto* caption = new QLabel(label, panel_);
    caption->setFont(uiFont(13, true));
    caption->setStyleSheet(QStringLiteral("color: #dfe5ee;"));
    fieldsLayout_->addWidget(caption);
    auto* field = new QLineEdit(value, panel_);
    field->setPlaceholderText(label);
    field->setFont(uiFont(16));
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: white; color: black; border: 1px solid #2c3442;"
                       " border-radius: 4px; padding: 4px; }"));
    fieldsLayout_->addWidget(field);
    fields_.append(field);
    return field;
}

QLineEdit* ActionSheet::textFieldAtIndex(int index) const {
    return index >= 0 && index < fields_.size() ? fields_[index] : nullptr;
}

void ActionSheet::addCustomView(QWidget* view) {
    view->setParent(panel_);
    // The view's present size is frozen so the layout cannot stretch it; the caller must size it
    // beforehand. Being a child of the panel, it is deleted with the sheet.
    view->setFixedSize(view->size());
    customLayout_->addWidget(view, 0, Qt::AlignHCenter);
}

void ActionSheet::setDimsBackground(bool dims) {
    dims_ = dims;
    update();
}

void ActionSheet::presentSheet() {
    showAt(true);
}

void ActionSheet::popup() {
    showAt(false);
}

void ActionSheet::showAt(bool bottom) {
    bottom_ = bottom;
    // Placed before it is shown, because eventFilter() ignores window resizes while the sheet is
    // hidden.
    placePanel();
    show();
    raise();
    // The keys come to the sheet, or to its text field, which passes on what it does not use.
    if (!fields_.isEmpty()) {
        fields_.first()->setFocus();
        // With the old value selected, typing replaces it at once.
        fields_.first()->selectAll();
    } else {
        setFocus();
    }
}

void ActionSheet::placePanel() {
    QWidget* host = parentWidget();
    setGeometry(host->rect());
    const int w = width();
    panel_->setFixedWidth(w);
    // A panel taller than the window is cut to the window's height. In a window 480 high, a panel
    // 200 high starts at y = 280 at the bottom, or at (480 - 200) / 2 = 140 in the middle.
    const int h = qMin(panel_->sizeHint().height(), height());
    panel_->setGeometry(0, bottom_ ? height() - h : (height() - h) / 2, w, h);
}

// Deletion is deferred, so a buttonClicked handler may call this while the button's own click is
// still being processed. The flag makes a second call harmless and silences later clicks and keys.
void ActionSheet::dismiss() {
    if (dismissed_) return;
    dismissed_ = true;
    hide();
    deleteLater();
}

bool ActionSheet::eventFilter(QObject* watched, QEvent* event) {
    // Follows the window's size while shown. The event is only observed, not consumed, so the
    // window still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) placePanel();
    return QWidget::eventFilter(watched, event);
}

void ActionSheet::keyPressEvent(QKeyEvent* event) {
    int number = 0;
    if (event->key() == Qt::Key_Escape)
        number = cancel_;
    else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        number = default_;
    // Zero stands for a key without a role. A cancel or default number that matches no button is
    // treated the same way, and the key goes on to QWidget.
    if (number == 0 || !button(number)) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!dismissed_ && isVisible()) emit buttonClicked(number);
}

void ActionSheet::paintEvent(QPaintEvent*) {
    // The cover stays in place even when it does not dim: it keeps taps off the window below.
    QPainter p(this);
    p.fillRect(rect(), dims_ ? QColor(0, 0, 0, 110) : QColor(0, 0, 0, 1));
}
