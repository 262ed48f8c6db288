#pragma once
// The full-window movie view: paints the pictures it is given, fitted to the window, and turns a
// landscape movie a quarter clockwise when the window is portrait (a phone held upright). A tap
// or Escape means the user wants to leave; a double-click or F11 asks for the whole screen;
// Space asks to pause or resume and Left and Right to move back or on. While the keys or the
// mouse move, a thin line at the bottom of the picture, as the user holds it, shows how far it
// is.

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

    // The movie's picture size; an empty size for none.
    void setMovieSize(const QSize& size);
    // A landscape movie in a portrait view: the picture is turned so that its top runs down the
    // right edge of the view.
    bool orientationIsRotated() const {
        return movie_.width() > movie_.height() && height() > width();
    }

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
    void fullScreenToggleRequested();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showProgressLine();
    void hideProgressLine();

    QImage image_;
    QSize movie_;
    int frames_ = 0;
    qint64 position_ = 0;
    qint64 duration_ = 0;
    bool progressShown_ = false;
    QTimer progressTimer_;
    // A tap leaves only once it is known not to be the first of a double-click.
    QTimer tapTimer_;
    bool doubleClicked_ = false;
};
