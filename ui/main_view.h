#pragma once
// The main screen's container: the application puts the library and the bar into it.

#include <QWidget>

class MainView : public QWidget {
    Q_OBJECT
  public:
    explicit MainView(const QRect& frame, QWidget* parent = nullptr) : QWidget(parent) {
        setGeometry(frame);
    }
};
