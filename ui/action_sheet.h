#pragma once
// A sheet of choices over the whole window: a title, an optional body, optional text fields or
// other views, and buttons numbered from 1 in the order they were added. While it is shown the
// rest of the window takes no input. A sheet dismisses itself only when told to. Escape presses
// its cancel button and Return its default button, when it has them.

#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

class ActionSheet : public QWidget {
    Q_OBJECT
  public:
    // The sheet covers the window that `inView` belongs to.
    explicit ActionSheet(QWidget* inView);

    void setTitle(const QString& title);
    QString title() const;
    void setBodyText(const QString& text);
    QString bodyText() const;

    // Returns the new button's number (1, 2, ...).
    int addButtonWithTitle(const QString& title);
    void setDestructiveButton(int number);
    int destructiveButton() const { return destructive_; }
    // The button Escape presses (0: Escape does nothing).
    void setCancelButton(int number) { cancel_ = number; }
    int cancelButton() const { return cancel_; }
    // The button Return and Enter press (0: none).
    void setDefaultButton(int number) { default_ = number; }
    int defaultButton() const { return default_; }
    QPushButton* button(int number) const;
    QStringList buttonTitles() const;

    QLineEdit* addTextFieldWithValue(const QString& value, const QString& label);
    QLineEdit* textFieldAtIndex(int index) const;

    // A view of the caller's placed in the sheet at its fixed size (a progress gauge).
    void addCustomView(QWidget* view);

    void setDimsBackground(bool dims);

    // Slides up from the bottom of the window, or pops up in its middle.
    void presentSheet();
    void popup();
    // Hides the sheet and lets it go; it is deleted once control returns to the event loop.
    void dismiss();
    bool isDismissed() const { return dismissed_; }

  signals:
    void buttonClicked(int number);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showAt(bool bottom);
    void placePanel();

    QWidget* panel_;
    QVBoxLayout* layout_;
    QVBoxLayout* fieldsLayout_;  // labelled text fields, between the texts and the buttons
    QVBoxLayout* customLayout_;
    QLabel* title_;
    QLabel* body_;
    QList<QPushButton*> buttons_;
    QList<QLineEdit*> fields_;
    int destructive_ = 0;
    int cancel_ = 0;
    int default_ = 0;
    bool dims_ = true;
    bool bottom_ = true;
    bool dismissed_ = false;
};
