#pragma once
// A grouped table of settings rows, and the controls that live in its rows. Rows are numbered
// over the whole table with every group title counted as a row: 0 is the first group's title,
// 1 its first row, and so on.

#include <QAbstractButton>
#include <QList>
#include <QScrollArea>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <functional>

class PreferencesCell : public QWidget {
    Q_OBJECT
  public:
    // Cells are made at their row's size: (0, 0, width, height).
    PreferencesCell(const QString& title, int height, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const { return title_; }
    void setChecked(bool checked);
    bool isChecked() const { return checked_; }
    // A row that cannot be chosen here: greyed, taking no taps, `reason` written under its
    // title. An empty reason makes it available again.
    void setUnavailable(const QString& reason);
    QString unavailableReason() const { return unavailable_; }

    // Where the cell sits in its group, for the rounded group outline.
    void setGroupPosition(bool first, bool last);

  signals:
    void tapped();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QString title_;
    QString unavailable_;
    bool checked_ = false;
    bool first_ = true;
    bool last_ = true;
    bool pressed_ = false;
};

// A slider over floating-point values. User changes (drag, click, keys) emit valueEdited;
// setValue from code does not.
class SliderControl : public QSlider {
    Q_OBJECT
  public:
    explicit SliderControl(QWidget* parent = nullptr);
    void setMinValue(float v);
    void setMaxValue(float v);
    void setValue(float v);
    float value() const;

  signals:
    void valueEdited(float value);

  private:
    bool programmatic_ = false;
};

// An on/off switch. User taps emit valueEdited; setValue from code does not.
class SwitchControl : public QAbstractButton {
    Q_OBJECT
  public:
    explicit SwitchControl(QWidget* parent = nullptr);
    void setAlternateColors(bool alternate);
    void setValue(float value);
    float value() const { return isChecked() ? 1.0f : 0.0f; }

  signals:
    void valueEdited(float value);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool alternate_ = false;
    bool programmatic_ = false;
};

// What the table asks of whoever fills it, each time it builds or lays out its rows. The table
// knows nothing else of it.
struct PreferencesTableDataSource {
    std::function<int()> groupCount;
    std::function<int(int group)> rowCount;
    std::function<QString(int group)> groupTitle;
    std::function<PreferencesCell*(int row, int group)> cell;  // null: an empty row
    std::function<int(int row, int group, int proposed)> rowHeight;

    bool complete() const { return groupCount && rowCount && groupTitle && cell && rowHeight; }
};

class PreferencesTable : public QScrollArea {
    Q_OBJECT
  public:
    explicit PreferencesTable(QWidget* parent = nullptr);

    void setDataSource(PreferencesTableDataSource source) { source_ = std::move(source); }
    // Asks the data source for everything again and lays the rows out.
    void reloadData();

    int numberOfRows() const { return int(rows_.size()); }
    // The widget showing a row (a group title or a cell), and that row's number.
    QWidget* widgetForRow(int number) const;
    int rowNumberOf(const QWidget* w) const { return int(rows_.indexOf(const_cast<QWidget*>(w))); }

  signals:
    void rowSelected(int number);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutRows();

    PreferencesTableDataSource source_;
    QWidget* content_;
    QList<QWidget*> rows_;
    QList<QWidget*> titles_;
};
