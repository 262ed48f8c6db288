#include "ui/message_banner.h"

#include <QEvent>
#include <QMouseEvent>

#include "ui/fonts.h"
#include "ui/navigation_bar.h"
#include "ui/sound_meter.h"

namespace {
constexpr int kMargin = 8;
}

MessageBanner::MessageBanner(QWidget* window) : QLabel(window) {
    setWordWrap(true);
    setFont(uiFont(14, true));
    setMargin(8);
    setStyleSheet(
        QStringLiteral("QLabel { background: rgb(255, 236, 160); color: black; "
                       "border: 1px solid rgb(190, 150, 40); border-radius: 6px; }"));
    hide();
    window->installEventFilter(this);
}

void MessageBanner::showMessage(const QString& message) {
    setText(message);
    place();
    show();
    raise();
}

void MessageBanner::place() {
    const QWidget* host = parentWidget();
    const int width = host->width() - 2 * kMargin;
    const int height = heightForWidth(width);
    // Low in the window, where the list ends, but above the capture screen's bar and its meter:
    // a note must never lie over the button that ends a recording, nor over the recording's
    // mark, time and level.
    const int bottom =
        host->height() - int(NavigationBar::kDefaultHeight) - SoundMeter::kHeight - kMargin;
    setGeometry(kMargin, bottom - height, width, height);
}

void MessageBanner::mouseReleaseEvent(QMouseEvent* event) {
    hide();
    event->accept();
}

bool MessageBanner::eventFilter(QObject* watched, QEvent* event) {
    // Whatever comes up in the window later, the note stays on top while it is shown.
    if (watched == parentWidget() && isVisible() &&
        (event->type() == QEvent::ChildAdded || event->type() == QEvent::Resize)) {
        place();
        raise();
    }
    return QLabel::eventFilter(watched, event);
}
