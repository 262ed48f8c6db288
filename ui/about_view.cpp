/*
 * Creates one text browser as a child, loads a page from the Qt resources into it with the version
 * text filled in, and from then on only resizes it with the widget.
 */
#include "ui/about_view.h"

#include <QFile>
#include <QTextBrowser>

#include "config/version.h"
#include "ui/fonts.h"

AboutView::AboutView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    textView_ = new QTextBrowser(this);
    // The bottom two pixel rows stay uncovered: a view 300 high gets a browser 298 high.
    // resizeEvent() repeats this sum, so change both together.
    textView_->setGeometry(rect().adjusted(0, 0, 0, -2));
    textView_->setFrameShape(QFrame::NoFrame);
    // A clicked link leaves the page in place; the browser still emits anchorClicked for whoever
    // connects to it.
    textView_->setOpenLinks(false);
    // A missing page leaves the view empty.
    QFile page(QStringLiteral(":/about.html"));
    // The page names the version where it stands in the text; the build knows which it is.
    if (page.open(QIODevice::ReadOnly))
        textView_->setHtml(QString::fromUtf8(page.readAll())
                               .replace(QStringLiteral("@KESTREL_VERSION@"),
                                        QString::fromLatin1(kKestrelVersion)));
    textView_->setFont(uiFont(16));
    textView_->document()->setDefaultFont(uiFont(16));
    textView_->setReadOnly(true);
    textView_->document()->setDocumentMargin(10);
    textView_->setStyleSheet(QStringLiteral(
        "QTextBrowser { background: white; color: black; }"
        "QScrollBar:vertical { width: 5px; background: transparent; margin: 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,90); border-radius: 2px;"
        " min-height: 30px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
}

void AboutView::resizeEvent(QResizeEvent*) {
    textView_->setGeometry(rect().adjusted(0, 0, 0, -2));
}
