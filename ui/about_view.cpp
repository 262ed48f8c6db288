#include "ui/about_view.h"

#include <QFile>
#include <QTextBrowser>

#include "ui/fonts.h"

AboutView::AboutView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    setGeometry(frame);
    textView_ = new QTextBrowser(this);
    textView_->setGeometry(0, 0, 320, 410);
    textView_->setFrameShape(QFrame::NoFrame);
    textView_->setOpenLinks(false);
    // A missing page leaves the view empty.
    QFile page(QStringLiteral(":/about.html"));
    if (page.open(QIODevice::ReadOnly)) textView_->setHtml(QString::fromUtf8(page.readAll()));
    textView_->setFont(uiFont(16));
    textView_->document()->setDefaultFont(uiFont(16));
    textView_->setReadOnly(true);
    textView_->setStyleSheet(QStringLiteral("QTextBrowser { background: white; color: black; }"));
}
