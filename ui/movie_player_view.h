#pragma once
// The full-window movie view: paints the pictures it is given, fitted to the window and turned a
// quarter clockwise for a landscape movie. A tap or Escape means the user wants to leave; Space
// asks to pause or resume and Left and Right to move back or on. While the keys or the mouse
// move, a thin line at the bottom of the picture, as the user holds it, shows how far it is.

#include <QImage>
#include <QTimer>
#include <QWidget>

class MoviePlayerView : public QWidget {
    Q_OBJECT
  public:
    static constexpr qint64 kSeekStepMsecs = 5000;
    // The progress line goes this long after the last key or mouse move.
    static constexpr int kProgressLineMsecs = 2000;
    static constexpr int kProgressLineThickness = 4;

    explicit MoviePlayerView(const QRect& frame, QWidget* parent = nullptr);

    // Landscape: the picture is turned so that its top runs down the right edge of the window.
    void setOrientationIsRotated(bool rotated);
    bool orientationIsRotated() const { return rotated_; }

    void showFrame(const QImage& image);
    // Where the movie is and how long it is, in milliseconds.
    void setProgress(qint64 position, qint64 duration);
    // Back to black, for the next movie.
    void clear();
    int framesShown() const { return frames_; }
    // Where the current picture lands in the view (empty before the first picture).
    QRect pictureRect() const;

    bool progressLineShown() const { return progressShown_; }
    // The whole line, along the picture's bottom as the user holds it: the window's bottom edge,
    // or its left edge when the picture is turned.
    QRect progressLineRect() const;
    // The part of the line that stands for what has been played.
    QRect progressLinePlayedRect() const;

  signals:
    void userExited();
    void togglePauseRequested();
    void seekRequested(qint64 deltaMsecs);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void showProgressLine();
    void hideProgressLine();

    QImage image_;
    bool rotated_ = false;
    int frames_ = 0;
    qint64 position_ = 0;
    qint64 duration_ = 0;
    bool progressShown_ = false;
    QTimer progressTimer_;
};
