/*
 * Wraps a single QTextBrowser that the constructor creates as a child and textView() lends out;
 * the widget keeps ownership.
 */
#pragma once
// The about page: the application's about.html, read-only.

#include <QWidget>

class QTextBrowser;

class AboutView : public QWidget {
    Q_OBJECT
  public:
    explicit AboutView(const QRect& frame, QWidget* parent = nullptr);
    QTextBrowser* textView() const { return textView_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QTextBrowser* textView_;
};
