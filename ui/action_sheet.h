#pragma once
// A sheet of choices over the whole window: a title, an optional body, optional text fields or
// other views, and buttons numbered from 1 in the order they were added. While it is shown the
// rest of the window takes no input. A sheet dismisses itself only when told to.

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

    // Returns the new button's number (1, 2, ...).
    int addButtonWithTitle(const QString& title);
    void setDestructiveButton(int number);
    int destructiveButton() const { return destructive_; }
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
    bool dims_ = true;
    bool bottom_ = true;
    bool dismissed_ = false;
};
