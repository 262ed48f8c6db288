#pragma once
// A photo over the whole window, fitted to it with its shape kept, on black. A tap or Escape
// means the user wants to leave.

#include <QImage>
#include <QString>
#include <QWidget>

class PhotoView : public QWidget {
    Q_OBJECT
  public:
    explicit PhotoView(QWidget* parent = nullptr);

    // The photo at `path`, turned as its EXIF block says; false when it cannot be read.
    bool showPhoto(const QString& path);
    QString shownPath() const { return path_; }
    QSize photoSize() const { return photo_.size(); }
    // Where the photo lands in the view.
    QRect pictureRect() const;

  signals:
    void userExited();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString path_;
    QImage photo_;
};
