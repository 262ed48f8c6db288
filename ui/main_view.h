#pragma once
// The main screen's container: the application puts the library and the bar into it, and the
// screen gives them its width, the bar its fixed height and the library the rest.

#include <QWidget>

class MainView : public QWidget {
    Q_OBJECT
  public:
    explicit MainView(const QRect& frame, QWidget* parent = nullptr) : QWidget(parent) {
        setGeometry(frame);
    }
    static constexpr int kBarHeight = 80;

    void setParts(QWidget* bar, QWidget* list) {
        bar_ = bar;
        list_ = list;
        // In this order, so that Tab goes from the bar's buttons to the list.
        bar->setParent(this);
        list->setParent(this);
        bar->raise();
        placeParts();
    }

  protected:
    void resizeEvent(QResizeEvent*) override { placeParts(); }

  private:
    void placeParts() {
        if (bar_) bar_->setGeometry(0, 0, width(), kBarHeight);
        if (list_) list_->setGeometry(0, kBarHeight, width(), height() - kBarHeight);
    }

    QWidget* bar_ = nullptr;
    QWidget* list_ = nullptr;
};
