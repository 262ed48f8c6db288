#pragma once
// The full-window movie view: paints the pictures it is given, fitted to the window and turned a
// quarter clockwise for a landscape movie. A tap or Escape means the user wants to leave.

#include <QImage>
#include <QWidget>

class MoviePlayerView : public QWidget {
    Q_OBJECT
  public:
    explicit MoviePlayerView(const QRect& frame, QWidget* parent = nullptr);

    // Landscape: the picture is turned so that its top runs down the right edge of the window.
    void setOrientationIsRotated(bool rotated);
    bool orientationIsRotated() const { return rotated_; }

    void showFrame(const QImage& image);
    // Back to black, for the next movie.
    void clear();
    int framesShown() const { return frames_; }
    // Where the current picture lands in the view (empty before the first picture).
    QRect pictureRect() const;

  signals:
    void userExited();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QImage image_;
    bool rotated_ = false;
    int frames_ = 0;
};
