#pragma once
// The bars at the top of the main and settings screens and at the bottom of the capture screen,
// with their buttons.

#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "config/app_config.h"

class NavButton : public QPushButton {
    Q_OBJECT
  public:
    // Button styles: 0 plain, 3 the bar's main action (blue).
    NavButton(const QString& text, int buttonStyle, int barStyle, QWidget* parent = nullptr);

    void setBackStyle(bool back);
    bool backStyle() const { return back_; }
    int buttonStyle() const { return buttonStyle_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    int buttonStyle_;
    int barStyle_;
    bool back_ = false;
    bool keyboardFocus_ = false;
};

class NavigationBar : public QWidget {
    Q_OBJECT
  public:
    // Height of a bar made at its default size; the capture rectangles are placed above it.
    static constexpr int kDefaultHeight = NAV_BAR_HEIGHT;
    static QSize defaultSize() { return QSize(WINDOW_WIDTH, kDefaultHeight); }

    explicit NavigationBar(QWidget* parent = nullptr);

    // 0: the blue-grey bar of the main and settings screens; 1: the black capture bar.
    void setBarStyle(int style);
    int barStyle() const { return barStyle_; }

    void setTitle(const QString& title);
    QString title() const { return title_; }

    // The bar's own left and right buttons; an empty title means no button. Clicking one sends
    // buttonClicked with 1 for the left button and 0 for the right one.
    void showButtons(const QString& leftTitle, const QString& rightTitle, bool leftBack);
    NavButton* leftButton() const { return left_; }
    NavButton* rightButton() const { return right_; }

    // A button in the lower band of a tall bar, kept at its left or right end as the bar's width
    // changes.
    NavButton* createButton(const QString& text, int buttonStyle, Qt::Alignment side);

  signals:
    void buttonClicked(int button);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placeButtons();
    QRect titleArea() const;

    int barStyle_ = 0;
    QString title_;
    NavButton* left_ = nullptr;
    NavButton* right_ = nullptr;
    struct LowerButton {
        NavButton* button;
        Qt::Alignment side;
    };
    QList<LowerButton> lower_;
};
