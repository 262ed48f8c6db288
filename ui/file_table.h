#pragma once
// The recordings library: every movie, photo and project folder in the media directory, one row
// each, newest first, with the sheets that act on them. It follows the folder: what any program
// makes, renames or deletes there is listed at once, and a project's "in use" is its lock as it is
// when the row is drawn or tapped. A row that a reload brings in (a new recording, a finished
// movie, a new name) is marked and scrolled into view. Delete moves an entry to the desktop's
// Trash, from where any file manager can put it back; only what no Trash can take is deleted for
// good, once the user has said so again. File work for movies (the Trash, rename, the e-mail
// request) and a project's move to the Trash happen here; playback, encoding, showing a file in the
// file manager and a project's deletion for good go to the application.

#include <QDateTime>
#include <QFont>
#include <QLabel>
#include <QMetaType>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <optional>

#include "ui/action_sheet.h"

class FileTable;
class FileTableModel;
class Thumbnailer;
class QFileSystemWatcher;
class QUrl;

// One row's look: its two-line title, icon and font, and beneath the title what a person looks
// for (the length, the date, a project's size) beside a picture of what it holds. Built afresh
// whenever the table asks.
class DeletableCell {
  public:
    void setTable(FileTable* table) { table_ = table; }
    FileTable* table() const { return table_; }
    // The title wraps and uses `font`.
    void setMyFont(const QFont& font) {
        font_ = font;
        wraps_ = true;
    }
    QFont myFont() const { return font_; }
    bool wrapsText() const { return wraps_; }
    void setTitle(const QString& title) { title_ = title; }
    QString title() const { return title_; }
    void setImage(const QPixmap& image) { image_ = image; }
    QPixmap image() const { return image_; }
    void setDetails(const QString& details) { details_ = details; }
    QString details() const { return details_; }
    // A picture of the movie or the project; null until it is made, or when there is none.
    void setThumbnail(const QPixmap& thumbnail) { thumbnail_ = thumbnail; }
    QPixmap thumbnail() const { return thumbnail_; }

  private:
    FileTable* table_ = nullptr;
    QString title_;
    QPixmap image_;
    QString details_;
    QPixmap thumbnail_;
    QFont font_;
    bool wraps_ = false;
};

Q_DECLARE_METATYPE(DeletableCell)

class FileTable : public QTableView {
    Q_OBJECT
  public:
    explicit FileTable(QWidget* parent = nullptr);
    ~FileTable() override;

    // The media directory, followed from now on.
    void setPath(const QString& path);
    QString path() const { return path_; }
    // What the library asks of its owner: whether a project is in use (a recording or an
    // encoding of any program), and to hand a request (the e-mail request) to the desktop
    // (true when something took it). Set before the first listing.
    void setBusyCheck(std::function<bool(const QString& path)> check) {
        busyCheck_ = std::move(check);
    }
    void setUrlOpener(std::function<bool(const QUrl& url)> open) { openUrl_ = std::move(open); }
    void setExtension(const QString& extension) { extension_ = extension; }

    // Rebuilds the list from the disk; a missing media directory leaves it as it was. Changes in
    // the folder call it by themselves, a burst of them once.
    void reloadData();
    // When a recording was made, in nanoseconds since the epoch: the date and time in a name
    // the program gave ("Cam-2026-12-15 14-56-25.mp4"), else the entry's modification time.
    static int64_t recordingTime(const QString& name, const QString& fullPath);

    // The row a reload brought in, marked until the user taps a row; -1 when none.
    int markedRow() const { return int(fileList_.indexOf(marked_)); }
    // Says how to record while the list is empty.
    QLabel* emptyLibraryLabel() const { return emptyLabel_; }

    int numberOfRowsInTable() const { return int(fileList_.size()); }
    DeletableCell cellForRow(int row) const;
    // Where the row's title is drawn, in the viewport's coordinates (null for no such row).
    QRect titleRect(int row) const;
    const QStringList& fileList() const { return fileList_; }
    int selectedRow() const { return selectedRow_; }

    // A tap on a row: the movie sheet for "mp4" (a photo's for "jpg"), the project sheet for
    // "proj", else nothing.
    void tableRowSelected(int row);

    // The sheets while they are shown.
    ActionSheet* sheetContent() const { return sheetContent_; }
    ActionSheet* sheetProceed() const { return sheetProceed_; }
    ActionSheet* sheetDelete() const { return sheetDelete_; }
    ActionSheet* sheetRename() const { return sheetRename_; }
    ActionSheet* visibleSheet() const;

    // Makes the rows' pictures and finds the movies' lengths in the background.
    Thumbnailer* thumbnailer() const { return thumbnailer_; }

    // Row texts and the e-mail request, as the rows and the movie sheet make them.
    static QString movieRowTitle(const QString& name, std::optional<uint64_t> size);
    // The line under a row's title: the length when known, when it was recorded (nanoseconds
    // since the epoch, shown in local time against `now`) and a project's size.
    static QString rowDetails(std::optional<double> seconds, int64_t recorded,
                              std::optional<uint64_t> projectBytes, const QDateTime& now);
    static QString projectRowTitle(const QString& name, const QString& projectPath);
    static QByteArray mailRequestFor(const QString& path);
    // What to say of a project that is no longer where the list showed it: that it was encoded,
    // when the movie named after it is there now, else that it was deleted.
    static QString projectGoneMessage(const QString& projectPath);

  signals:
    // What the library's sheets ask of its owner: "Playback" and "Show in folder" on a movie,
    // "Re-encoding" (fromBeginning 1) and "Finish the rest" (0) on a project, deleting a project
    // for good (when the Trash could not take it), and what the user must read in the window's
    // message place.
    void playMovieAsked(const QString& path);
    // "View" on a photo.
    void viewPhotoAsked(const QString& path);
    void showInFolderAsked(const QString& path);
    void encodingAsked(const QString& path, int fromBeginning);
    void projectRemovalAsked(const QString& path);
    void userToBeTold(const QString& message);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    // Return or Space opens the current row's sheet, Delete asks to delete it.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    QString fullPath(int row) const;
    // The entry the user tapped last, by its name: a reload may move it to another row.
    QString selectedPath() const;
    // A change in a followed folder: one reload once the burst has settled.
    void scheduleReload();
    // Follows the media directory and the plain folders under it (not the projects' insides).
    void followFolders(const QStringList& folders);
    void alertSheetButtonClicked(ActionSheet* sheet, int button);
    // The sheet's buttons come to alertSheetButtonClicked.
    void listenTo(ActionSheet* sheet);
    // A sheet of these buttons, numbered from 1, whose last one dismisses it (destructive).
    ActionSheet* makeSheet(const QString& title, const QStringList& buttons);
    void showMovieSheet();
    void showProjectSheet();
    // "Please confirm" before the selected entry goes to the Trash, or, when the Trash could not
    // take it (`trashRefused` says why), before it is deleted for good.
    void showDeleteSheet(const QString& trashRefused = QString());
    void askToDelete(int row);
    // The selected entry into the Trash; when no Trash takes it, the user is asked whether to
    // delete it for good.
    void moveSelectedToTrash();
    void deleteSelectedForGood();
    // A project that a recording or an encoding is using: the user is told, and true.
    bool tellIfInUse(int row);
    void showRenameSheet();
    void applyRename(const QString& newName);

    FileTableModel* model_;
    QString path_;
    QString extension_;
    QStringList fileList_;
    QPointer<ActionSheet> sheetContent_;
    QPointer<ActionSheet> sheetProceed_;
    QPointer<ActionSheet> sheetDelete_;
    QPointer<ActionSheet> sheetRename_;
    bool deleteForGood_ = false;  // the delete sheet asks to delete for good
    int selectedRow_ = -1;
    QString selected_;  // the name of the entry at selectedRow_
    QString marked_;
    bool listed_ = false;  // the list has been read from the disk at least once
    QLabel* emptyLabel_;
    QFileSystemWatcher* watcher_;
    Thumbnailer* thumbnailer_;
    bool reloadScheduled_ = false;
    QFont font_;
    QFont font2_;
    std::function<bool(const QString&)> busyCheck_;
    std::function<bool(const QUrl&)> openUrl_;
};
