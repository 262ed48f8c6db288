#pragma once
// A horizontal gauge: grey, with the given fraction of its width green from the left.

#include <QWidget>

class AmptitudeView : public QWidget {
    Q_OBJECT
  public:
    explicit AmptitudeView(const QRect& frame, QWidget* parent = nullptr);

    // Not clamped: the view clips what lies beyond its edge.
    void setAmpFraction(float fraction);
    float ampFraction() const { return myFraction_; }

    static QColor backgroundColor();  // a mid grey
    static QColor fillColor();        // green

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    float myFraction_ = 0.0f;
};
