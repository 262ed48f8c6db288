#pragma once
// The one place in the window that tells the user what went wrong or needs attention: a note
// low in the window, in plain words, until it is tapped or the next one replaces it.
// It never takes the window's other input.

#include <QLabel>
#include <QString>

class MessageBanner : public QLabel {
    Q_OBJECT
  public:
    explicit MessageBanner(QWidget* window);

    // Shows `message` in place of any earlier one.
    void showMessage(const QString& message);
    QString message() const { return isVisible() ? text() : QString(); }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
};
