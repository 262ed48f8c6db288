// The recordings library: what is listed, the row texts, and the sheets with their actions.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextLayout>
#include <QUrlQuery>
#include <QtTest>

#include "store/cavstorage.h"
#include "ui/action_sheet.h"
#include "ui/file_table.h"
#include "ui/navigation_bar.h"
#include "ui/photo_view.h"
#include "ui/thumbnailer.h"
#include "ui_test_support.h"

namespace {

// Exercises the recordings library as a user would, with clicks and keys on a real window, over
// files laid out in a temporary home. A test usually fills media_, calls launch() to start the
// application on it, then taps a row and presses buttons on the sheet that opens. Results are read
// from the table's rows and marks, from the disk, and from the calls, urls and message that
// RecordingMainApp keeps. The files have to exist before launch() unless the test is about a
// change in a running window. Slots ending in _data supply the rows for the slot of the same name.
const QString kSecondLine = QStringLiteral("\n              ");  // a line feed and 14 spaces

// Sets a file's or a folder's modification time to this local date and time.
bool setModified(const QString& path, const QString& localTime) {
    // The text is read as local time, which is also how the dates in recording names are compared
    // with it. A text that is no real date gives false here, so a mistyped fixture fails instead
    // of getting some other time.
    const QDateTime when = QDateTime::fromString(localTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!when.isValid()) return false;
    struct utimbuf times;
    // utime() sets both times at once, so the access time gets the same value. Only whole seconds
    // can be set this way, which is why tests that need a different time move it by at least one
    // second.
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    // utime() works on folders as well as files, and the .proj fixtures, being folders, depend on
    // that.
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// The name the program gives a recording made now.
QString stampedNow(const QString& extension) {
    // The dot before the extension is part of the date format, so callers pass "mp4" and not
    // ".mp4". At ten o'clock on 5 March 2026 stampedNow("mp4") gives "Cam-2026-03-05
    // 10-00-00.mp4".
    return QStringLiteral("Cam-") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss.")) +
           extension;
}

}  // namespace

// Each test function, and each data row of one, gets its own home and its own application, so no
// row sees files or recorded calls left by another.
class LibraryTest : public QObject {
    Q_OBJECT

  private slots:
    // No desktop's file manager answers here, however the machine is set up.
    void initTestCase() { qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"); }
    // QtTest runs this before each data row too. The home comes first because makeMedia() makes
    // the media folder inside it.
    void init() {
        home_ = std::make_unique<TempHome>();
        media_ = home_->makeMedia();
    }
    // The application goes before the home, so that it is not still running over a folder that is
    // being removed. QtTest also runs this after a failed test, which keeps one failure from
    // reaching into the next.
    void cleanup() {
        app_.reset();
        home_.reset();
    }

    // Sizes are divided by powers of 1024, but the unit changes at 1024000 and 1024000000. So
    // 1023999 is 999.999 KB and rounds to "1000.00KB", while one byte more is 1024000 / 1048576 =
    // 0.977 and shows as "0.98MB". In the same way 1023999999 gives 976.56MB and the next byte
    // 0.95GB.
    void movieSizes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << qint64(0) << "size: 0B, type: mp4";
        QTest::newRow("1023") << qint64(1023) << "size: 1023B, type: mp4";
        QTest::newRow("1024") << qint64(1024) << "size: 1.00KB, type: mp4";
        QTest::newRow("1023999") << qint64(1023999) << "size: 1000.00KB, type: mp4";
        QTest::newRow("1024000") << qint64(1024000) << "size: 0.98MB, type: mp4";
        QTest::newRow("1572864") << qint64(1572864) << "size: 1.50MB, type: mp4";
        QTest::newRow("1023999999") << qint64(1023999999) << "size: 976.56MB, type: mp4";
        QTest::newRow("1024000000") << qint64(1024000000) << "size: 0.95GB, type: mp4";
        // The first factor is a qint64 so that the whole product is worked out in 64 bits:
        // 5368709120 does not fit an int.
        QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << "size: 5.00GB, type: mp4";
    }
    void movieSizes() {
        QFETCH(qint64, size);
        QFETCH(QString, text);
        QVERIFY(makeSparseFile(media_ + "/Cam-x.mp4", size));
        FileTable* table = launch();
        QCOMPARE(table->fileList(), QStringList{QStringLiteral("Cam-x.mp4")});
        QCOMPARE(table->cellForRow(0).title(), QStringLiteral("Cam-x.mp4") + kSecondLine + text);
        // The view takes its text from the model and other code asks for the cell; the two must
        // give the same text for a row.
        QCOMPARE(table->model()->data(table->model()->index(0, 0)).toString(),
                 table->cellForRow(0).title());
    }

    void movieTypeAndMissingSize() {
        QVERIFY(makeSparseFile(media_ + "/clip.mov", 2048));
        // The link points at a file that is not there, so no size can be read for it. The row must
        // still be listed, with its type and with words in place of the size.
        QVERIFY(QFile::link(media_ + "/gone.bin", media_ + "/dangling.m4v"));
        FileTable* table = launch();
        QCOMPARE(rowTitle(table, "clip.mov"), "clip.mov" + kSecondLine + "size: 2.00KB, type: mov");
        QCOMPARE(rowTitle(table, "dangling.m4v"),
                 "dangling.m4v" + kSecondLine + "size: unkown, type: m4v");
    }

    // The percentage is the position in info.dat over the length of audio.dat, so 250000 of
    // 1000000 is 25.00%. Without a usable pair of those files the row falls back to "Uncompleted
    // video", and when there is neither sound nor picture it says that nothing was recorded.
    void projectRows_data() {
        QTest::addColumn<int>("audioBytes");   // -1: no audio.dat
        QTest::addColumn<QByteArray>("info");  // empty: no info.dat
        QTest::addColumn<int>("videoBytes");   // -1: no video-1.dat
        QTest::addColumn<bool>("checkpoint");  // an encoding that was cut off left its checkpoint
        QTest::addColumn<QString>("text");
        QTest::newRow("a quarter encoded")
            << 1000000 << infoBlock(250000) << 4096 << false << "Compressed data: 25.00%";
        QTest::newRow("never encoded")
            << 16000 << infoBlock(0) << 4096 << false << "Compressed data: 0.00%";
        QTest::newRow("fully encoded")
            << 16000 << infoBlock(16000) << 4096 << false << "Compressed data: 100.00%";
        // There is no sound here, but video-1.dat has 4096 bytes. That alone keeps the row from
        // reading "Empty", as the "nothing recorded" row below does.
        QTest::newRow("no audio.dat") << -1 << infoBlock(0) << 4096 << false << "Uncompleted video";
        QTest::newRow("empty audio.dat")
            << 0 << infoBlock(0) << 4096 << false << "Uncompleted video";
        QTest::newRow("no info.dat")
            << 16000 << QByteArray() << 4096 << false << "Uncompleted video";
        // Only the first 28 bytes of the block are written. A cut block must not be read for its
        // position: whole, it would have given 8000 of 16000, or 50.00%.
        QTest::newRow("short info.dat")
            << 16000 << infoBlock(8000).left(28) << 4096 << false << "Uncompleted video";
        // What a kill in the first moments of a recording leaves.
        QTest::newRow("nothing recorded")
            << -1 << infoBlock(0) << -1 << false << "Empty: nothing was recorded";
        // Files of no length count the same as missing ones: the text equals that of the row
        // before, where audio.dat and video-1.dat do not exist.
        QTest::newRow("empty files")
            << 0 << infoBlock(0) << 0 << false << "Empty: nothing was recorded";
        // The same numbers as "a quarter encoded", plus a checkpoint. The expected text is the
        // same too, so a checkpoint lying in the folder must not change what the row says.
        QTest::newRow("an encoding cut off")
            << 1000000 << infoBlock(250000) << 4096 << true << "Compressed data: 25.00%";
    }
    // A negative length or an empty block means that the file is not made at all, which is a
    // different case from a file of length zero. The project's name is fixed, so the title's first
    // line is the same for each data row.
    void projectRows() {
        QFETCH(int, audioBytes);
        QFETCH(QByteArray, info);
        QFETCH(int, videoBytes);
        QFETCH(bool, checkpoint);
        QFETCH(QString, text);
        const QString project = media_ + "/Cam-2024-05-17 14-03-22.proj";
        QVERIFY(QDir().mkpath(project));
        if (audioBytes >= 0) QVERIFY(makeSparseFile(project + "/audio.dat", audioBytes));
        if (!info.isEmpty()) QVERIFY(writeBytes(project + "/info.dat", info));
        if (videoBytes >= 0) QVERIFY(makeSparseFile(project + "/video-1.dat", videoBytes));
        FileTable* table = launch();
        if (checkpoint) {
            // Written by the encoding while the library shows the project.
            QByteArray bytes(40, '\0');
            bytes[0] = 1;
            bytes += (media_ + "/Cam-2024-05-17 14-10-00.mp4.part").toUtf8();
            // The checkpoint names a .part movie that is never made. The checks below therefore
            // also hold that the list has the project and nothing else.
            QVERIFY(writeBytes(project + "/encoding.dat", bytes));
            // Reloading by hand keeps this test about the row's text and free of the folder
            // watching, which has its own test.
            table->reloadData();
        }
        QCOMPARE(table->fileList(), QStringList{QStringLiteral("Cam-2024-05-17 14-03-22.proj")});
        QCOMPARE(table->cellForRow(0).title(),
                 QStringLiteral("Cam-2024-05-17 14-03-22.proj") + kSecondLine + text);
    }

    // Lays out names that belong in the list beside names that do not. "notes.txt" and "MP4" must
    // be left out, a movie in a subfolder is listed with its relative path, and a project is one
    // row whose inner files are not rows of their own.
    void listingKindsIconsAndFonts() {
        makeSparseFile(media_ + "/a.mp4", 10);
        makeSparseFile(media_ + "/clip.mov", 10);
        makeSparseFile(media_ + "/x.m4v", 10);
        makeSparseFile(media_ + "/notes.txt", 10);
        makeSparseFile(media_ + "/MP4", 10);  // case counts
        QDir().mkpath(media_ + "/sub");
        makeSparseFile(media_ + "/sub/deep.mp4", 10);
        QDir().mkpath(media_ + "/P.proj");
        makeSparseFile(media_ + "/P.proj/audio.dat", 10);
        writeBytes(media_ + "/P.proj/info.dat", infoBlock(0));
        FileTable* table = launch();
        // The program's own entry in the media folder exists by now, and the comparison below
        // shows that it is not listed.
        QVERIFY(QFile::exists(media_ + "/.camera.d"));

        // A sorted copy is compared because the files were made almost together and their order is
        // not the point here. The sort goes by character code, which puts "P.proj" before "a.mp4".
        QStringList listed = table->fileList();
        listed.sort();
        QCOMPARE(listed, (QStringList{"P.proj", "a.mp4", "clip.mov", "sub/deep.mp4", "x.m4v"}));
        QCOMPARE(table->numberOfRowsInTable(), 5);
        QCOMPARE(table->model()->rowCount(), 5);

        const QImage green = QPixmap(":/green32.png").toImage();
        const QImage red = QPixmap(":/red32.png").toImage();
        // The size check catches an icon missing from the resources, since an empty image would
        // otherwise compare equal to another empty one in the loop below.
        QCOMPARE(green.size(), QSize(32, 32));
        // If the two icons looked the same, the loop could not tell a project's row from a
        // movie's.
        QVERIFY(green != red);
        for (int row = 0; row < table->numberOfRowsInTable(); ++row) {
            const DeletableCell cell = table->cellForRow(row);
            const bool project = table->fileList()[row].endsWith("proj");
            QCOMPARE(cell.image().toImage(), project ? red : green);
            QCOMPARE(cell.myFont().pixelSize(), project ? 17 : 16);
            QCOMPARE(cell.myFont().bold(), project);
            QVERIFY(cell.wrapsText());
            QCOMPARE(cell.table(), table);
            // These names are short, so their rows stay at the least height of 60.
            // rowsNeverOverlap covers the names that need more.
            QCOMPARE(table->rowHeight(row), 60);
        }
    }

    // Newest first by the recording's time: the date and time in a name the program gave, else
    // the modification time (a renamed movie keeps it); the name settles ties. The rows keep
    // their texts, and the order holds from one reload to the next.
    void newestFirst() {
        struct Fixture {
            QString name;
            QString modified;
        };
        // Each entry pits one source of the time against the other. The name of the first movie
        // says March and its file time December; the project's file time is six years older than
        // its name.
        const std::vector<Fixture> fixtures = {
            // The name wins over a later modification time (a copy, a folder's own changes).
            {"Cam-2026-03-01 10-00-00.mp4", "2026-12-01 08:00:00"},
            {"Cam-2026-03-02 09-00-00.proj", "2020-01-01 00:00:00"},
            // The second movie of that same second.
            {"Cam-2026-03-02 09-00-00-1.mp4", "2026-03-02 09:00:00"},
            // Renamed: its modification time.
            {"holiday.mp4", "2026-03-01 12:00:00"},
            // Not a real date: its modification time.
            {"Cam-2026-13-40 99-99-99.mp4", "2026-03-01 11:00:00"},
            {"zeta.mov", "2026-02-01 00:00:00"},
            {"alpha.m4v", "2026-02-01 00:00:00"},
            {"sub/deep.mp4", "2026-01-01 00:00:00"},
        };
        QDir().mkpath(media_ + "/sub");
        for (const Fixture& f : fixtures) {
            const QString path = media_ + "/" + f.name;
            if (f.name.endsWith("proj")) {
                QVERIFY(QDir().mkpath(path));
                // With 16000 bytes of sound and a position of 8000, the project's row must read
                // "Compressed data: 50.00%", which is checked after the sort.
                QVERIFY(makeSparseFile(path + "/audio.dat", 16000));
                QVERIFY(writeBytes(path + "/info.dat", infoBlock(8000)));
            } else {
                QVERIFY(makeSparseFile(path, 2048));
            }
            // The time is set last. Making files inside a project folder changes the folder's own
            // modification time, so stamping it earlier would be undone.
            QVERIFY2(setModified(path, f.modified), qPrintable(f.name));
        }
        FileTable* table = launch();
        // The first two share the time 2026-03-02 09:00:00 and are settled by name: "-" sorts
        // before ".", so "-1.mp4" comes before ".proj". On 1 March the order is 12:00 for the
        // renamed movie, 11:00 for the impossible date and 10:00 for the stamped name. alpha and
        // zeta tie as well and go by the alphabet.
        const QStringList expected{"Cam-2026-03-02 09-00-00-1.mp4",
                                   "Cam-2026-03-02 09-00-00.proj",
                                   "holiday.mp4",
                                   "Cam-2026-13-40 99-99-99.mp4",
                                   "Cam-2026-03-01 10-00-00.mp4",
                                   "alpha.m4v",
                                   "zeta.mov",
                                   "sub/deep.mp4"};
        QCOMPARE(table->fileList(), expected);
        for (int row = 0; row < expected.size(); ++row) {
            const QString name = expected[row];
            const QString title = table->model()->data(table->model()->index(row, 0)).toString();
            if (name.endsWith("proj"))
                QCOMPARE(title, name + kSecondLine + "Compressed data: 50.00%");
            else
                QCOMPARE(title, FileTable::movieRowTitle(name, 2048));
        }
        // Nothing changed on disk, so a second reading must give the same order and, having
        // brought in no new name, must mark no row.
        table->reloadData();
        QCOMPARE(table->fileList(), expected);
        QCOMPARE(table->markedRow(), -1);
    }

    // A row that a reload brings in is marked, scrolled into view and drawn highlighted, with
    // its text as ever: the movie or project a recording or an encoding has just made, or a
    // movie under its new name. A reload that brings nothing in marks nothing; a tap on a row
    // takes the mark away.
    void newRowIsMarked_data() {
        // The stamped names carry the present time and the fixtures are from January 2026, so a
        // new recording belongs at the top. The rename keeps the oldest movie's time and so
        // belongs at the bottom.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("marked");  // empty: no row
        QTest::newRow("a new movie") << "movie" << stampedNow("mp4");
        QTest::newRow("a new project") << "project" << stampedNow("proj");
        QTest::newRow("the oldest movie renamed") << "rename"
                                                  << "renamed.mp4";
        QTest::newRow("a movie deleted") << "delete" << QString();
    }
    void newRowIsMarked() {
        QFETCH(QString, change);
        QFETCH(QString, marked);
        // More rows than the list shows at once, a day apart.
        for (int day = 1; day <= 12; ++day) {
            // The day is padded to two digits in the name and in the date: day 1 makes old-01.mp4
            // dated 2026-01-01, the last row, and day 12 makes old-12.mp4, the first.
            const QString path = media_ + QStringLiteral("/old-%1.mp4").arg(day, 2, 10, QChar('0'));
            QVERIFY(makeSparseFile(path, 3000));
            QVERIFY(setModified(path,
                                QStringLiteral("2026-01-%1 10:00:00").arg(day, 2, 10, QChar('0'))));
        }
        FileTable* table = launch();
        QCOMPARE(table->numberOfRowsInTable(), 12);
        QCOMPARE(table->markedRow(), -1);
        // The list has to be scrollable, or the later check that the marked row is in view would
        // pass without any scrolling.
        QVERIFY(table->verticalScrollBar()->maximum() > 0);

        // The list shows its other end when the change comes.
        if (change == "movie") {
            // The new movie will be row 0, so the list is moved to its far end first and the
            // reload has to bring it back.
            table->scrollToBottom();
            QVERIFY(makeSparseFile(media_ + "/" + marked, 5000));
            table->reloadData();  // as the application does when a recording has ended
        } else if (change == "project") {
            table->scrollToBottom();
            // An empty folder is enough: a project is listed for its name, whatever it holds.
            QVERIFY(QDir().mkpath(media_ + "/" + marked));
            table->reloadData();
        } else if (change == "rename") {
            tapRow(table, "old-01.mp4");
            pressSheetButton(table, "Rename");
            table->visibleSheet()->textFieldAtIndex(0)->setText("renamed.mp4");
            // The renamed movie stays in row 11 at the bottom, so the list is sent to the top
            // while the box is still open. Pressing OK must then scroll down to the row.
            table->scrollToTop();
            pressSheetButton(table, "OK");
        } else {
            tapRow(table, "old-05.mp4");
            // The first press chooses Delete on the movie's sheet; the second press is on the
            // confirmation that replaces it.
            pressSheetButton(table, "Delete");
            pressSheetButton(table, "Delete");
        }

        if (marked.isEmpty()) {
            QCOMPARE(table->markedRow(), -1);
            return;
        }
        const int row = table->markedRow();
        QVERIFY(row >= 0);
        // The mark is kept as a row number, so it is checked through the name in that row: after
        // the re-sort it must still point at the new entry.
        QCOMPARE(table->fileList()[row], marked);
        // Newest first: a new recording at the top, the renamed oldest movie at the bottom.
        QCOMPARE(row, change == "rename" ? 11 : 0);
        const QModelIndex index = table->model()->index(row, 0);
        // visualRect() is in the viewport's coordinates, so containment means that the whole row
        // is in sight and not just an edge of it.
        QVERIFY2(
            table->viewport()->rect().contains(table->visualRect(index)),
            qPrintable(QStringLiteral("row %1 at %2").arg(row).arg(table->visualRect(index).y())));
        QCOMPARE(table->model()->data(index).toString(), table->cellForRow(row).title());
        QVERIFY(table->model()->data(index).toString().startsWith(marked + kSecondLine));

        // Drawn highlighted, the other rows white.
        const QImage shown = table->viewport()->grab().toImage();
        const QRect markedRect = table->visualRect(index);
        // The pixel is taken just inside the row's top left corner, to read the background and not
        // the title. The other row is sampled at the same offset, so the two can be compared.
        const QRgb highlight = shown.pixel(markedRect.left() + 2, markedRect.top() + 3);
        QVERIFY2(highlight != qRgb(255, 255, 255), qPrintable(QString::number(highlight, 16)));
        // A direct neighbour of the marked row: row 1 when the mark is at the top, row 10 when it
        // is at row 11. A neighbour is likely to be in view as well.
        const QModelIndex other = table->model()->index(row == 0 ? 1 : row - 1, 0);
        QCOMPARE(
            shown.pixel(table->visualRect(other).left() + 2, table->visualRect(other).top() + 3),
            qRgb(255, 255, 255));

        // Until the user taps a row.
        tapRow(table, table->fileList()[row == 0 ? 1 : row - 1]);
        // The tap was on the neighbouring row, so the mark goes with a tap on a row other than the
        // marked one.
        QCOMPARE(table->markedRow(), -1);
    }

    // An empty library says how to record, with the main screen's own button name; rows put
    // the text away and it comes back when the last one goes.
    void emptyLibrarySaysHowToRecord() {
        // init() leaves the media folder without recordings, so this launch starts from the empty
        // state.
        FileTable* table = launch();
        QLabel* empty = table->emptyLibraryLabel();
        QVERIFY(empty->isVisible());
        QCOMPARE(empty->text(),
                 QStringLiteral("No recordings yet. Press Record to make your first movie."));
        // The text names the button, so renaming the button without changing the text makes one of
        // these two checks fail.
        QCOMPARE(app_->startButton()->text(), QStringLiteral("Record"));
        QVERIFY(table->viewport()->rect().contains(empty->geometry()));
        // One pixel is allowed because QRect::center() rounds to whole pixels, and the label and
        // the viewport may round differently.
        QVERIFY(qAbs(empty->geometry().center().y() - table->viewport()->rect().center().y()) <= 1);

        QVERIFY(makeSparseFile(media_ + "/a.mp4", 100));
        // The label must go as soon as the reload has brought in a row, without waiting for
        // anything else.
        table->reloadData();
        QVERIFY(!empty->isVisible());

        tapRow(table, "a.mp4");
        pressSheetButton(table, "Delete");
        pressSheetButton(table, "Delete");
        // The list is already empty when the press returns: deleting reloads the table itself.
        QCOMPARE(table->numberOfRowsInTable(), 0);
        QVERIFY(empty->isVisible());
    }

    // What another program makes, removes or renames in the media folder (or a folder in it) is
    // listed without anything done in the window.
    void folderChangesAreListedAtOnce_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("listed");  // sorted
        const QStringList before{"P.proj", "a.mp4", "clip.mov", "sub/deep.mp4", "x.m4v"};
        // Builds the expected list from the five starting names. For "rename a.mp4" it takes out
        // a.mp4, adds b.mp4 and sorts, which gives P.proj, b.mp4, clip.mov, sub/deep.mp4, x.m4v.
        auto with = [&](const QStringList& add, const QStringList& remove) {
            QStringList names = before;
            for (const QString& name : remove) names.removeAll(name);
            names += add;
            names.sort();
            return names;
        };
        QTest::newRow("a movie made")
            << "make Cam-2026-03-05 10-00-00.mp4" << with({"Cam-2026-03-05 10-00-00.mp4"}, {});
        QTest::newRow("a movie removed") << "remove a.mp4" << with({}, {"a.mp4"});
        QTest::newRow("a movie renamed") << "rename a.mp4" << with({"b.mp4"}, {"a.mp4"});
        QTest::newRow("a project made")
            << "make Cam-2026-03-05 10-00-00.proj" << with({"Cam-2026-03-05 10-00-00.proj"}, {});
        QTest::newRow("a project removed") << "remove P.proj" << with({}, {"P.proj"});
        QTest::newRow("a movie made in a folder")
            << "make sub/new.mp4" << with({"sub/new.mp4"}, {});
        QTest::newRow("a movie removed from a folder")
            << "remove sub/deep.mp4" << with({}, {"sub/deep.mp4"});
    }
    void folderChangesAreListedAtOnce() {
        QFETCH(QString, change);
        QFETCH(QStringList, listed);
        // The fixture set has four rows, and sub/deep.mp4 makes the fifth. Together they must
        // match the `before` list in the data slot.
        makeFixtureSet();
        QDir().mkpath(media_ + "/sub");
        QVERIFY(makeSparseFile(media_ + "/sub/deep.mp4", 10));
        // The launch comes before the change, since the test is about a window that is already
        // open. From here on nothing calls reloadData().
        FileTable* table = launch();
        QCOMPARE(table->numberOfRowsInTable(), 5);

        // section(' ', 1) takes everything after the first space, so a name that has a space
        // itself stays whole: "make Cam-2026-03-05 10-00-00.mp4" gives "Cam-2026-03-05
        // 10-00-00.mp4".
        const QString name = change.section(' ', 1);
        const QString path = media_ + "/" + name;
        if (change.startsWith("make") && name.endsWith("proj")) {
            // The project appears in steps, folder first and files after, so the list may be read
            // while the project is half made. Only the settled result is compared.
            QVERIFY(QDir().mkpath(path));
            QVERIFY(makeSparseFile(path + "/audio.dat", 16000));
            QVERIFY(writeBytes(path + "/info.dat", infoBlock(0)));
        } else if (change.startsWith("make")) {
            QVERIFY(makeSparseFile(path, 5000));
        } else if (change.startsWith("rename")) {
            QVERIFY(QFile::rename(path, media_ + "/b.mp4"));
        } else {
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        }
        // Reads the table anew on each call. The retrying comparison below calls it again and
        // again, and a list copied once would never change.
        auto sorted = [table] {
            QStringList names = table->fileList();
            names.sort();
            return names;
        };
        // The notice of a change arrives through the event loop, so the comparison is repeated
        // while events run, for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(sorted(), listed, 10000);
        QCOMPARE(table->model()->rowCount(), int(listed.size()));
        // What came in is the row marked for the user.
        const QStringList added =
            QStringList(listed).filter(QRegularExpression("Cam-|new|b\\.mp4"));
        // The pattern matches only the names these data rows add. For a removal both sides are
        // empty: no name matches, and value(-1) for "no marked row" gives an empty string instead
        // of failing.
        QCOMPARE(table->fileList().value(table->markedRow()), added.value(0));
    }

    // A project's "in use" is its lock when the row is drawn or tapped: held by another
    // program's encoding, the row says so and a tap says why nothing can be done; let go, the list
    // hears of it by itself and the row shows the project again.
    void inUseIsTheLockAsItIsNow() {
        const QString name = QStringLiteral("Cam-2026-03-01 10-00-00.proj");
        // The store takes a path as bytes, so the name is put into the file system's encoding once
        // and used for both openings.
        const QByteArray project = QFile::encodeName(media_ + "/" + name);
        const int32_t bytes = int32_t(CAVStorage_PictureBytes(16, 16));
        {
            // A second of a recording, written through the store.
            CAVStorage* made = CAVStorage_Init(project.constData(), 16, 16, bytes, 8000, 2, 0, 0);
            QVERIFY(made);
            const std::vector<int16_t> sound(8000, 100);
            // 8000 samples of two bytes are 16000 bytes, and the store returns the count it took.
            // A smaller return would mean that part of the sound was not written.
            QCOMPARE(CAVStorage_PutAudioData(made, sound.data(), 16000, 1000), 16000);
            const std::vector<uint8_t> picture(size_t(bytes), 128);
            QCOMPARE(CAVStorage_WriteVideoData(made, 0, bytes, picture.data()), bytes);
            // The store is closed before the launch. Left open, it would keep the project locked
            // and the first row text would already say "In use".
            CAVStorage_Deinit(made);
        }
        FileTable* table = launch();
        // The project has sound but nothing of it has been encoded, hence 0.00% and not
        // "Uncompleted video".
        const QString free = name + kSecondLine + "Compressed data: 0.00%";
        const QString inUse = name + kSecondLine + "In use by a recording or an encoding";
        QCOMPARE(rowTitle(table, name), free);

        // As an encoding holds it: the store open on the folder.
        CAVStorage* store = CAVStorage_Init(project.constData(), 16, 16, bytes, 8000, 2, 1, 0);
        QVERIFY(store);
        // There is no reload between the opening of the store and this reading: the lock is looked
        // at when the cell is built, not remembered from the last listing.
        QCOMPARE(rowTitle(table, name), inUse);
        tapRow(table, name);
        // A project in use gets a message and no sheet, so there is no button that could start an
        // encoding or a deletion.
        QVERIFY(!table->visibleSheet());
        QCOMPARE(app_->shownMessage(),
                 QStringLiteral("This project is being recorded or encoded; it can be encoded or "
                                "deleted once that has ended."));

        // The spy is set up before the lock is let go, so that no reset that follows from it can
        // be missed.
        QSignalSpy resets(table->model(), &QAbstractItemModel::modelReset);
        // Closing the store releases the lock. The title is right at once because it is read on
        // demand, while the drawn rows need the model reset awaited below.
        CAVStorage_Deinit(store);
        QCOMPARE(rowTitle(table, name), free);
        // The rows are read again, and drawn, without anything done in the window.
        QTRY_VERIFY_WITH_TIMEOUT(resets.count() > 0, 10000);
        tapRow(table, name);
        QVERIFY(table->visibleSheet());
        QCOMPARE(table->visibleSheet()->title(), QStringLiteral("With this uncompleted video"));
    }

    // However many rows and however narrow the list, each row is as tall as its title needs,
    // long names on as many lines as they take: no row's text reaches into another row.
    void rowsNeverOverlap_data() {
        // The window does not exist yet when this table is built, so 0 stands for its least width
        // and the test fills in the number after the launch.
        QTest::addColumn<int>("width");  // 0: the window's least width
        QTest::newRow("least window width") << 0;
        QTest::newRow("narrow") << 200;
        QTest::newRow("wide") << 480;
    }
    void rowsNeverOverlap() {
        QFETCH(int, width);
        // The position counts: names[3] is used at the end as the long name whose row must grow.
        // That entry is written as two adjacent literals, which the language joins into one, so
        // the list has ten names.
        const QStringList names = {
            "Cam-2026-03-01 10-00-00.proj",
            "Cam-2026-03-01 10-00-01-12.proj",
            "Cam-2026-03-02 10-00-00.mp4",
            "Holiday at the seaside with the whole family, the first day of it, from the morning "
            "until the evening.mp4",
            "ThisIsAVeryLongNameWithoutAnySpaceInItThatMustBreakSomewhere.mov",
            "Cam-2026-03-03 10-00-00.proj",
            "Birthday party in the garden, candles, cake and everybody singing.m4v",
            "Cam-2026-03-04 10-00-00.mp4",
            "Cam-2026-03-05 10-00-00.proj",
            "short.mp4",
        };
        for (const QString& name : names) {
            if (name.endsWith("proj")) {
                QVERIFY(QDir().mkpath(media_ + "/" + name));
                QVERIFY(makeSparseFile(media_ + "/" + name + "/audio.dat", 1000000));
                QVERIFY(writeBytes(media_ + "/" + name + "/info.dat", infoBlock(123456)));
            } else {
                QVERIFY(makeSparseFile(media_ + "/" + name, 123456789));
            }
        }
        FileTable* table = launch();
        QCOMPARE(table->numberOfRowsInTable(), 10);
        // `width` is set to the real number here, since the messages and the last check use it
        // too.
        if (width == 0) {
            QWidget* window = app_->mainWindow();
            window->resize(window->minimumSize());
            width = window->minimumWidth();
        }
        // Only the table's width changes, so at 200 the list can be narrower than the window
        // itself would allow.
        table->resize(width, table->height());
        // Every row at the height its title needs: a lower bound measured here, on the name's
        // lines as Qt lays them out at the title's width and one line for what follows.
        auto needed = [table](int row) {
            const DeletableCell cell = table->cellForRow(row);
            // Only the name, up to the first line feed, is wrapped here. The size or state after
            // it is counted as one line of its own.
            QTextLayout layout(cell.title().section('\n', 0, 0), cell.myFont());
            QTextOption wrap;
            // Breaks at words where it can and inside a word where it must; without that the long
            // name that has no spaces would stay on one line and be measured too low.
            wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(wrap);
            layout.beginLayout();
            // Starts at one line's height for the second part of the title. A name that wraps onto
            // three lines thus needs four lines in all.
            qreal height = QFontMetricsF(cell.myFont()).height();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width has to be set on each line before the next is created, because it
                // decides how much text that line takes. createLine() gives an invalid line when
                // the text is used up, and that ends the loop.
                line.setLineWidth(table->titleRect(row).width());
                height += line.height();
            }
            layout.endLayout();
            return height;
        };
        // True when each title is tall enough for its text and lies within its own row. It is a
        // function of the table's present state, so that it can be asked again while the layout
        // catches up with the resize.
        auto allFit = [&] {
            for (int row = 0; row < table->numberOfRowsInTable(); ++row)
                if (table->titleRect(row).height() < needed(row) ||
                    !table->visualRect(table->model()->index(row, 0))
                         .contains(table->titleRect(row)))
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allFit(), 10000);

        const int rows = table->numberOfRowsInTable();
        for (int row = 0; row < rows; ++row) {
            const QRect place = table->visualRect(table->model()->index(row, 0));
            const QRect title = table->titleRect(row);
            // Names the row, the width and both rectangles, because a failure at one width among
            // ten rows would be hard to place from a plain "false".
            const QString what = QStringLiteral("row %1 (%2) at width %3: %4 in %5")
                                     .arg(row)
                                     .arg(table->fileList()[row])
                                     .arg(width)
                                     .arg(QDebug::toString(title), QDebug::toString(place));
            QVERIFY2(place.contains(title), qPrintable(what));
            // 60 is the lower limit for short titles also when the list is narrow.
            QVERIFY2(place.height() >= 60, qPrintable(what));
            QVERIFY2(title.right() < table->viewport()->width(), qPrintable(what));
            if (row + 1 < rows) {
                const QRect next = table->visualRect(table->model()->index(row + 1, 0));
                // QRect::bottom() is the last pixel inside the rectangle: a row at 0 with height
                // 60 has bottom 59, and a next row starting at 60 is right. Strictly greater
                // therefore means that they touch but do not share a pixel.
                QVERIFY2(next.top() > place.bottom(), qPrintable(what));
                QVERIFY2(!title.intersects(table->titleRect(row + 1)), qPrintable(what));
            }
        }
        // Where the long names take more than two lines, their rows grow for them.
        if (width <= app_->mainWindow()->minimumWidth())
            QVERIFY(table->rowHeight(int(table->fileList().indexOf(names[3]))) > 60);
    }

    // When the folder cannot be read, the last list stays as it was. A media folder that is gone
    // must not look like a library with no recordings.
    void reloadKeepsListWhenFolderIsGone() {
        makeSparseFile(media_ + "/a.mp4", 10);
        FileTable* table = launch();
        QVERIFY(QDir(media_).removeRecursively());
        table->reloadData();
        QCOMPARE(table->fileList(), QStringList{QStringLiteral("a.mp4")});
    }

    // An empty title means that a tap must open nothing, which holds for the .mov and .m4v rows:
    // they are listed but have no sheet.
    void tapsOpenTheRightSheet_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("movie") << "a.mp4"
                               << "With this video"
                               << QStringList{"Playback", "Send by email",  "Rename",
                                              "Delete",   "Show in folder", "Dismiss"};
        QTest::newRow("project") << "P.proj"
                                 << "With this uncompleted video"
                                 << QStringList{"Re-encoding", "Finish the rest", "Delete",
                                                "Dismiss"};
        QTest::newRow("photo") << "Cam-2026-06-01 10-00-00.jpg"
                               << "With this photo"
                               << QStringList{"View",   "Send by email",  "Rename",
                                              "Delete", "Show in folder", "Dismiss"};
        QTest::newRow("mov") << "clip.mov" << QString() << QStringList{};
        QTest::newRow("m4v") << "x.m4v" << QString() << QStringList{};
    }
    void tapsOpenTheRightSheet() {
        QFETCH(QString, name);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        makeFixtureSet();
        // The shared fixture set has no photo, so it is added for this row alone.
        if (name.endsWith(QLatin1String(".jpg"))) makeSparseFile(media_ + "/" + name, 2000);
        FileTable* table = launch();
        tapRow(table, name);
        ActionSheet* sheet = table->visibleSheet();
        if (title.isEmpty()) {
            QVERIFY(!sheet);
            // visibleSheet() could miss a sheet that exists but is not shown, so the window is
            // searched for one as well.
            QVERIFY(app_->mainWindow()->findChildren<ActionSheet*>().isEmpty());
            return;
        }
        QVERIFY(sheet);
        QCOMPARE(sheet->title(), title);
        QCOMPARE(sheet->buttonTitles(), buttons);
        // Buttons are numbered from 1, so the count of buttons is the number of the last: 6,
        // "Dismiss", on a movie's sheet and 4 on a project's.
        QCOMPARE(sheet->destructiveButton(), int(buttons.size()));
        // The sheet's actions work on the selected row, so the selection has to be the tapped file
        // before any button is pressed.
        QCOMPARE(table->fileList()[table->selectedRow()], name);
        // The sheet covers the window: the rest takes no taps while it is up.
        QCOMPARE(sheet->geometry(), app_->mainWindow()->rect());
        QVERIFY(sheet->isVisible());
    }

    void dismissClosesWithoutAction_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("movie") << "a.mp4";
        QTest::newRow("project") << "P.proj";
    }
    void dismissClosesWithoutAction() {
        QFETCH(QString, name);
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, name);
        pressSheetButton(table, "Dismiss");
        QVERIFY(!table->visibleSheet());
        // Operations asked of the application are kept in `calls` and addresses it was to open in
        // `urls`. Both being empty means that closing the sheet started nothing.
        QVERIFY(app_->calls.empty());
        QVERIFY(app_->urls.empty());
        QVERIFY(QFile::exists(media_ + "/" + name));
    }

    void playbackReachesTheApplication() {
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, "a.mp4");
        pressSheetButton(table, "Playback");
        QVERIFY(!table->visibleSheet());
        QCOMPARE(int(app_->calls.size()), 1);
        QCOMPARE(app_->calls[0].op, QStringLiteral("playMovie"));
        // The application gets the full path, although the list holds names relative to the media
        // folder.
        QCOMPARE(app_->calls[0].path, media_ + "/a.mp4");
    }

    void projectSheetActions_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("arg");
        // Both buttons ask for the same operation and differ only in its argument: 1 to encode
        // from the beginning, 0 to go on with the rest. Swapping them would still play the right
        // sheet but do the wrong work.
        QTest::newRow("re-encoding") << "Re-encoding"
                                     << "encodingProj" << 1;
        QTest::newRow("finish the rest") << "Finish the rest"
                                         << "encodingProj" << 0;
    }
    void projectSheetActions() {
        QFETCH(QString, button);
        QFETCH(QString, op);
        QFETCH(int, arg);
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, "P.proj");
        pressSheetButton(table, button);
        QVERIFY(!table->visibleSheet());
        // The project sheet is gone; what may remain is the application's own encoding sheet.
        for (ActionSheet* sheet : app_->mainWindow()->findChildren<ActionSheet*>())
            QVERIFY(sheet->isDismissed() || sheet == app_->sheetEncoding());
        // Exactly one request: a press must not ask for the encoding twice.
        QCOMPARE(int(app_->calls.size()), 1);
        QCOMPARE(app_->calls[0].op, op);
        QCOMPARE(app_->calls[0].path, media_ + "/P.proj");
        QCOMPARE(app_->calls[0].arg, arg);
    }

    // A project that another program deleted while it was listed: the window says so, and the
    // list catches up.
    void projectDeletedElsewhere() {
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, "P.proj");
        // The folder goes while the sheet is already open, so the button acts on a row whose
        // project no longer exists.
        QVERIFY(QDir(media_ + "/P.proj").removeRecursively());
        pressSheetButton(table, "Re-encoding");
        QCOMPARE(app_->activity(), MainApp::Activity::Idle);
        QCOMPARE(app_->shownMessage(),
                 QStringLiteral("The project is gone: another program deleted it."));
        // The row must be gone by the time the press has returned; there is no wait here for the
        // folder watching to notice.
        QVERIFY(!table->fileList().contains("P.proj"));
    }

    // Each row shows a picture of what it holds, its length and when it was recorded (a
    // project also its size), made in the background; the movie's picture goes into the
    // desktop's thumbnail cache, where file managers find it.
    void rowsShowAPictureTheLengthAndTheDate() {
        const QString movie = media_ + "/" + stampedNow("mp4");
        // Three seconds of plain blue give a known length for the details line and a known colour
        // for the picture.
        QVERIFY(makeMovie(movie, "blue", 3));
        const QString project = media_ + "/Cam-2026-06-01 10-00-00.proj";
        QVERIFY(makeRedProject(project, 2));
        FileTable* table = launch();
        QCOMPARE(table->numberOfRowsInTable(), 2);
        // Asking for a cell is what queues its picture; the cell returned now may not have one
        // yet. That is why the cells are fetched again after the wait.
        for (int row = 0; row < 2; ++row) table->cellForRow(row);  // as the rows are drawn
        // Pictures are made by a background worker. When none is pending, each request has ended,
        // with a picture or without one.
        QTRY_COMPARE_WITH_TIMEOUT(table->thumbnailer()->pending(), 0, 60000);

        const DeletableCell movieRow = table->cellForRow(0);
        QCOMPARE(table->fileList()[0], QFileInfo(movie).fileName());
        // 320 by 240 fitted into 128 by 128 with its shape kept is 128 by 96. The project's 160 by
        // 120 pictures come to the same size.
        QCOMPARE(movieRow.thumbnail().size(), QSize(128, 96));
        const QColor blue = movieRow.thumbnail().toImage().pixelColor(64, 48);
        // The limits are loose because encoding and colour conversion shift the values a little;
        // exact blue would fail.
        QVERIFY2(blue.blue() > 200 && blue.red() < 60 && blue.green() < 60,
                 qPrintable(blue.name()));
        QVERIFY2(movieRow.details().startsWith(QStringLiteral("0:03 \u00b7 Today, ")),
                 qPrintable(movieRow.details()));
        // The desktop's thumbnail standard names the file after the MD5 of the URI. The URI must
        // be fully encoded, as the space in the name has to be "%20" before hashing, or the file
        // would get a name no other program looks for.
        const QString uri = QUrl::fromLocalFile(movie).toString(QUrl::FullyEncoded);
        const QString cached =
            home_->path() + "/.cache/thumbnails/normal/" +
            QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex() + ".png";
        QVERIFY2(QFileInfo::exists(cached), qPrintable(cached));
        // Readers of the cache compare the URI stored in the picture with the file they want, so
        // it has to be there and be the same string that was hashed.
        QCOMPARE(pngText(cached, "Thumb::URI"), uri);

        const DeletableCell projectRow = table->cellForRow(1);
        QCOMPARE(projectRow.thumbnail().size(), QSize(128, 96));
        const QColor red = projectRow.thumbnail().toImage().pixelColor(64, 48);
        QVERIFY2(red.red() > 200 && red.green() < 60 && red.blue() < 60, qPrintable(red.name()));
        const QString projectBytes =
            QStringLiteral("%1KB").arg(double(QFileInfo(project + "/video-1.dat").size() +
                                              QFileInfo(project + "/audio.dat").size() +
                                              QFileInfo(project + "/info.dat").size() +
                                              QFileInfo(project + "/audio-gain.dat").size()) /
                                           1024,
                                       0, 'f', 2);
        // A project's size is the sum of its four files over 1024, with two decimals. Beginning
        // and end are compared apart, so that whatever stands between them, such as a time, is
        // left open.
        QVERIFY2(projectRow.details().startsWith(QStringLiteral("0:02 \u00b7 1 Jun 2026")) &&
                     projectRow.details().endsWith(QStringLiteral(" \u00b7 ") + projectBytes),
                 qPrintable(projectRow.details() + " / " + projectBytes));
        // What the cell holds is what the list draws.
        QCOMPARE(table->model()
                     ->data(table->model()->index(0, 0), Qt::UserRole)
                     .value<DeletableCell>()
                     .details(),
                 movieRow.details());
    }

    // A photo is listed among the movies by when it was taken, with a picture of it (kept in
    // the desktop's cache as a movie's is), its date and no length; "View" shows it over the
    // whole window, fitted with its shape kept, until a tap or Escape.
    void photosAreListedAndViewed_data() {
        // The two shapes test the fit in both directions: a landscape photo is limited by its
        // width, a portrait one by its height.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("leave");
        QTest::newRow("landscape, Escape") << QSize(1280, 720) << "escape";
        QTest::newRow("portrait, tap") << QSize(480, 640) << "tap";
    }
    void photosAreListedAndViewed() {
        QFETCH(QSize, size);
        QFETCH(QString, leave);
        const QString photo = media_ + "/" + stampedNow("jpg");
        QVERIFY(makePhoto(photo, "green", size));
        const QString older = media_ + "/Cam-2026-06-01 10-00-00.mp4";
        // An older movie shares the list, so the photo has to be sorted among the movies by its
        // time.
        QVERIFY(makeMovie(older, "blue", 1));
        FileTable* table = launch();
        QCOMPARE(table->fileList(),
                 (QStringList{QFileInfo(photo).fileName(), QFileInfo(older).fileName()}));
        table->cellForRow(0);  // as the row is drawn
        QTRY_COMPARE_WITH_TIMEOUT(table->thumbnailer()->pending(), 0, 60000);
        const DeletableCell row = table->cellForRow(0);
        // The expected size is worked out with the same rule of fitting into 128 by 128: 1280 by
        // 720 becomes 128 by 72, and 480 by 640 becomes 96 by 128.
        QSize thumb = size;
        thumb.scale(128, 128, Qt::KeepAspectRatio);
        QCOMPARE(row.thumbnail().size(), thumb);
        const QColor green =
            row.thumbnail().toImage().pixelColor(thumb.width() / 2, thumb.height() / 2);
        // ffmpeg's "green" is half bright, about 128, so the lower limit is 100 and not the 200
        // used for blue and red.
        QVERIFY2(green.green() > 100 && green.red() < 60 && green.blue() < 60,
                 qPrintable(green.name()));
        // The line begins with the date because a photo has no length to put before it.
        QVERIFY2(row.details().startsWith(QStringLiteral("Today, ")), qPrintable(row.details()));
        QVERIFY(row.title().endsWith(QStringLiteral("type: jpg")));
        const QString uri = QUrl::fromLocalFile(photo).toString(QUrl::FullyEncoded);
        const QString cached =
            home_->path() + "/.cache/thumbnails/normal/" +
            QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex() + ".png";
        QVERIFY2(QFileInfo::exists(cached), qPrintable(cached));

        tapRow(table, QFileInfo(photo).fileName());
        pressSheetButton(table, "View");
        QCOMPARE(app_->activity(), MainApp::Activity::Viewing);
        PhotoView* view = app_->photoView();
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->photoSize(), size);
        QCOMPARE(view->geometry().size(), app_->mainWindow()->size());
        const QRect shown = view->pictureRect();
        // Fitted means that the picture reaches the full width or the full height of the view; a
        // picture shown smaller than that fails.
        QVERIFY(shown.width() == view->width() || shown.height() == view->height());
        // The shown size is in whole pixels, so its ratio can be a little off the true 1.778 or
        // 0.75. Two hundredths allow for the rounding but not for a stretched picture.
        QVERIFY(std::abs(double(shown.width()) / shown.height() -
                         double(size.width()) / size.height()) < 0.02);
        const QColor middle = view->grab().toImage().pixelColor(shown.center());
        QVERIFY2(middle.green() > 100 && middle.red() < 60, qPrintable(middle.name()));
        // Both ways of leaving must end in the same state, so the checks after this are shared.
        if (leave == QLatin1String("escape"))
            QTest::keyClick(view, Qt::Key_Escape);
        else
            click(view, view->rect().center());
        QCOMPARE(app_->activity(), MainApp::Activity::Idle);
        QCOMPARE(app_->currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app_->stateDescription().startsWith(QStringLiteral("idle main")));
    }

    // A photo that cannot be read is said, and nothing is shown.
    void aDamagedPhotoIsSaid() {
        // The name is enough to list it as a photo, but the contents are no picture, so the
        // failure comes only when it is to be shown.
        makeSparseFile(media_ + "/Cam-2026-06-01 10-00-00.jpg", 2000);
        FileTable* table = launch();
        tapRow(table, "Cam-2026-06-01 10-00-00.jpg");
        pressSheetButton(table, "View");
        QCOMPARE(app_->activity(), MainApp::Activity::Idle);
        QCOMPARE(app_->shownMessage(), QStringLiteral("The photo could not be shown."));
    }

    // A thumbnail another program (a file manager) put in the cache for the movie as it is now
    // serves as it stands; one made for an older version of the file does not.
    void anotherProgramsThumbnailIsUsedWhileItIsCurrent_data() {
        // The movie is the same in both rows. Only the time written into the planted thumbnail
        // differs, so that alone decides which picture is shown.
        QTest::addColumn<bool>("current");
        QTest::newRow("current") << true;
        QTest::newRow("stale") << false;
    }
    void anotherProgramsThumbnailIsUsedWhileItIsCurrent() {
        QFETCH(bool, current);
        const QString movie = media_ + "/clip.mp4";
        QVERIFY(makeMovie(movie, "blue", 2));
        const QString uri = QUrl::fromLocalFile(movie).toString(QUrl::FullyEncoded);
        const QString folder = home_->path() + "/.cache/thumbnails/normal";
        // Neither the cache nor its folders exist in the new home, and the command below writes a
        // file without making folders.
        QVERIFY(QDir().mkpath(folder));
        // Read after the movie is finished, since a thumbnail counts as current only if the time
        // stored in it equals the file's own.
        const qint64 mtime = QFileInfo(movie).lastModified().toSecsSinceEpoch();
        // ImageMagick, as a file manager's thumbnailer would write it.
        QProcess convert;
        convert.start(
            QStringLiteral("convert"),
            {QStringLiteral("-size"), QStringLiteral("128x72"), QStringLiteral("xc:lime"),
             QStringLiteral("-set"), QStringLiteral("Thumb::URI"), uri, QStringLiteral("-set"),
             QStringLiteral("Thumb::MTime"), QString::number(current ? mtime : mtime - 100),
             folder + "/" +
                 QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Md5).toHex() + ".png"});
        QVERIFY(convert.waitForFinished(60000) && convert.exitCode() == 0);
        // The planted picture has to be in the cache before the application first asks for this
        // movie's picture.
        FileTable* table = launch();
        table->cellForRow(0);
        QTRY_COMPARE_WITH_TIMEOUT(table->thumbnailer()->pending(), 0, 60000);
        const QPixmap picture = table->cellForRow(0).thumbnail();
        // Size and colour both tell the two pictures apart: the planted one is 128 by 72 and lime,
        // the one made from the movie is 128 by 96 and blue.
        QCOMPARE(picture.size(), current ? QSize(128, 72) : QSize(128, 96));
        const QColor c = picture.toImage().pixelColor(20, 20);
        // Compared with `current` and not simply verified, so the stale row also demands that the
        // lime picture is not shown.
        QCOMPARE(c.green() > 200 && c.blue() < 60, current);
        // Its length it finds in the movie.
        QVERIFY2(table->cellForRow(0).details().startsWith(QStringLiteral("0:02 \u00b7 ")),
                 qPrintable(table->cellForRow(0).details()));
    }

    // The pictures are made at the lowest priority, so that a recording never shares its cores
    // with them.
    void picturesAreMadeAtTheLowestPriority() {
        // An empty library will do: the worker thread is started without any picture to make.
        FileTable* table = launch();
        QVERIFY(table->thumbnailer());
        // The worker names itself once it has set its priority.
        auto workerNice = [] {
            // Linux has one folder here for each thread of the process, and the nice value is kept
            // per thread, so the worker can be read apart from the main thread.
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QString path = tasks.filePath(task);
                // The kernel ends the name with a line feed, which has to be trimmed before
                // comparing.
                if (readBytes(path + "/comm").trimmed() != Thumbnailer::kWorkerName) continue;
                // The fields after the command's closing parenthesis: the state, ..., the nice
                // value 17th.
                const QByteArray stat = readBytes(path + "/stat");
                // The search is for the last parenthesis because a thread's name may hold spaces
                // or parentheses itself. After ") " the first field, at index 0, is the state, so
                // the 17th, the nice value, is at index 16.
                return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(16).toInt();
            }
            // Outside the nice range of -20 to 19, so a worker not found yet cannot be taken for
            // one with some priority.
            return -100;
        };
        // The thread starts in its own time, so the reading is repeated. 19 is the highest nice
        // value and thus the lowest priority.
        QTRY_COMPARE_WITH_TIMEOUT(workerNice(), 19, 30000);
    }

    // A movie a recording is still writing (it holds it locked) gets no picture: one made then
    // would show a part of it, and stand for the whole in the cache. Once written it gets one.
    void aMovieBeingWrittenGetsItsPictureOnceWritten() {
        const QString movie = media_ + "/" + stampedNow("mp4");
        QVERIFY(makeMovie(movie, "blue", 2));
        // The lock belongs to this opening of the file. Another opening conflicts with it even in
        // the same process, so the test can hold the movie as a recording would. flock() needs no
        // write access, so read-only is enough.
        const int held = ::open(QFile::encodeName(movie).constData(), O_RDONLY);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
        FileTable* table = launch();
        table->cellForRow(0);
        QTRY_COMPARE_WITH_TIMEOUT(table->thumbnailer()->pending(), 0, 60000);
        // The request has ended and there is still no picture: a locked movie is passed over, and
        // the worker does not wait for the lock.
        QVERIFY(table->cellForRow(0).thumbnail().isNull());
        QVERIFY(QDir(home_->path() + "/.cache/thumbnails").isEmpty());

        ::close(held);  // the recording's end rewrites it
        // The new time is one second ahead, because the times are set in whole seconds and the
        // present one might equal what the movie had. The changed time marks it as another version
        // of the file.
        QVERIFY(setModified(movie, QDateTime::currentDateTime().addSecs(1).toString(
                                       QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        // Asks again, as drawing the row would, so that the movie that was passed over gets its
        // turn.
        table->cellForRow(0);
        QTRY_VERIFY_WITH_TIMEOUT(!table->cellForRow(0).thumbnail().isNull(), 60000);
    }

    // The line under a title, as dates are shown on a desktop, in the user's language.
    void rowDetailsSayWhenAndHowLong_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("expected");
        const QString dot = QStringLiteral(" \u00b7 ");
        // Lengths are rounded to the second, so 12.4 is 0:12 and 75.6 is 1:16. Minutes run on past
        // the hour: 3700 seconds are 61:40. A date within the year of `now` has a time and no
        // year; an earlier year shows the year and no time. 1572864 bytes are 1.50MB.
        QTest::newRow("en_GB") << "en_GB"
                               << QStringList{"0:12" + dot + "Today, 09:05",
                                              "1:16" + dot + "Yesterday, 09:05", "1 Jan, 09:05",
                                              "61:40" + dot + "1 Jun 2026" + dot + "1.50MB"};
        QTest::newRow("en_US") << "en_US"
                               << QStringList{"0:12" + dot + "Today, 9:05 AM",
                                              "1:16" + dot + "Yesterday, 9:05 AM", "1 Jan, 9:05 AM",
                                              "61:40" + dot + "1 Jun 2026" + dot + "1.50MB"};
    }
    void rowDetailsSayWhenAndHowLong() {
        QFETCH(QString, locale);
        QFETCH(QStringList, expected);
        // A default-constructed QLocale is a copy of the present default, kept so that it can be
        // put back.
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        // A fixed "now" early in the year lets today, yesterday, this year and last year each be a
        // separate case, whatever day the test runs on.
        const QDateTime now(QDate(2027, 1, 4), QTime(15, 32, 44));
        auto at = [](const QDate& day) {
            // rowDetails() is given the time in nanoseconds, so the milliseconds are multiplied by
            // a million.
            return QDateTime(day, QTime(9, 5, 30)).toMSecsSinceEpoch() * 1000000;
        };
        const QStringList got{
            FileTable::rowDetails(12.4, at(QDate(2027, 1, 4)), std::nullopt, now),
            FileTable::rowDetails(75.6, at(QDate(2027, 1, 3)), std::nullopt, now),
            FileTable::rowDetails(std::nullopt, at(QDate(2027, 1, 1)), std::nullopt, now),
            FileTable::rowDetails(3700, at(QDate(2026, 6, 1)), uint64_t(1572864), now)};
        // With no length, no size and a time of 0 there is nothing to say, and the line must be
        // empty, with no separators in it.
        const QString nothing = FileTable::rowDetails(std::nullopt, 0, std::nullopt, now);
        // Put back before the comparisons, because QCOMPARE returns from the function when it
        // fails and would leave the changed locale to the tests that follow.
        QLocale::setDefault(before);
        QCOMPARE(got, expected);
        QCOMPARE(nothing, QString());
    }

    // Delete asks first, naming what goes, then moves it to the Trash, from where a file
    // manager can put it back: a movie, and a recording kept as a project, whole.
    void deleteAsksThenMovesToTheTrash_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("movie") << "a.mp4";
        QTest::newRow("photo") << "p.jpg";
        QTest::newRow("project") << "P.proj";
    }
    void deleteAsksThenMovesToTheTrash() {
        QFETCH(QString, name);
        makeFixtureSet();
        if (name.endsWith(QLatin1String(".jpg"))) makeSparseFile(media_ + "/" + name, 2000);
        FileTable* table = launch();
        const QString path = media_ + "/" + name;
        // Read before anything is deleted, to be compared with what arrives in the Trash. A
        // project is a folder, so its info.dat stands for it.
        const QByteArray before =
            name.endsWith("proj") ? readBytes(path + "/info.dat") : readBytes(path);
        tapRow(table, name);
        pressSheetButton(table, "Delete");
        ActionSheet* confirm = table->visibleSheet();
        QVERIFY(confirm);
        QCOMPARE(confirm, table->sheetDelete());
        QCOMPARE(confirm->title(), QStringLiteral("Please confirm"));
        QCOMPARE(confirm->bodyText(),
                 QStringLiteral("\u201c%1\u201d will be moved to the Trash.").arg(name));
        QCOMPARE(confirm->buttonTitles(), (QStringList{"Delete", "Cancel"}));
        // Counted from 1 in the order of the titles: Delete is 1 and Cancel is 2.
        QCOMPARE(confirm->destructiveButton(), 1);
        QCOMPARE(confirm->cancelButton(), 2);

        // The first round ends with Cancel and shows that opening the question has not yet touched
        // the file or the list.
        pressSheetButton(table, "Cancel");
        QVERIFY(!table->visibleSheet());
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(table->fileList().contains(name));

        tapRow(table, name);
        pressSheetButton(table, "Delete");
        pressSheetButton(table, "Delete");
        QVERIFY(!table->visibleSheet());
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!table->fileList().contains(name));
        // Moving to the Trash makes no request to the application, not even for a project. That
        // differs from deleting for good, where a project goes through removeProj.
        QVERIFY(app_->calls.empty());
        // The Trash keeps the thing itself under files and a note about it under info, both by the
        // same name.
        const QString trashed = home_->trash() + "/files/" + name;
        QCOMPARE(name.endsWith("proj") ? readBytes(trashed + "/info.dat") : readBytes(trashed),
                 before);
        // The note holds the path the file came from. Without it a file manager would have no
        // place to put the file back.
        QVERIFY(readBytes(home_->trash() + "/info/" + name + ".trashinfo")
                    .startsWith("[Trash Info]\nPath=" + QFile::encodeName(path) + "\n"));
        QVERIFY(app_->shownMessage().isEmpty());
    }

    // Where no Trash can take it, the user is asked again, and only then is it deleted for good:
    // a movie by the library, a project by the application's removal.
    void trashRefusedAsksToDeleteForGood_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("button");
        QTest::newRow("movie") << "a.mp4"
                               << "Delete";
        QTest::newRow("project") << "P.proj"
                                 << "Delete";
        QTest::newRow("movie kept") << "a.mp4"
                                    << "Cancel";
        QTest::newRow("project kept") << "P.proj"
                                      << "Cancel";
    }
    void trashRefusedAsksToDeleteForGood() {
        QFETCH(QString, name);
        QFETCH(QString, button);
        makeFixtureSet();
        // Blocked before the launch, so the application never finds a Trash that works.
        QVERIFY(home_->blockTrash());
        FileTable* table = launch();
        const QString path = media_ + "/" + name;
        tapRow(table, name);
        pressSheetButton(table, "Delete");
        // This second press confirms the move to the Trash. The move fails, and the question that
        // is open afterwards is a new one, about deleting for good.
        pressSheetButton(table, "Delete");
        ActionSheet* again = table->visibleSheet();
        QVERIFY(again);
        QCOMPARE(again, table->sheetDelete());
        QCOMPARE(again->title(), QStringLiteral("Please confirm"));
        // The reason in the middle comes from the system and may vary, so only the words before
        // and after it are compared.
        QVERIFY2(again->bodyText().startsWith(
                     QStringLiteral("\u201c%1\u201d cannot be moved to the Trash: ").arg(name)) &&
                     again->bodyText().endsWith(QStringLiteral(". Delete it for good?")),
                 qPrintable(again->bodyText()));
        QCOMPARE(again->buttonTitles(), (QStringList{"Delete", "Cancel"}));
        // Until the second question is answered the file must be untouched, since there is no
        // Trash to get it back from.
        QVERIFY(QFileInfo::exists(path));

        pressSheetButton(table, button);
        QVERIFY(!table->visibleSheet());
        const bool deleted = button == "Delete";
        QCOMPARE(QFileInfo::exists(path), !deleted);
        QCOMPARE(table->fileList().contains(name), !deleted);
        // Only a project deleted for good is a request to the application. A movie deleted for
        // good leaves no call, and Cancel leaves none for either, so three of the four rows expect
        // 0.
        const bool removal = deleted && name.endsWith("proj");
        QCOMPARE(int(app_->calls.size()), removal ? 1 : 0);
        if (removal) {
            QCOMPARE(app_->calls[0].op, QStringLiteral("removeProj"));
            QCOMPARE(app_->calls[0].path, path);
        }
    }

    // "Show in folder": the file manager is asked to show the movie; without one (this test has
    // no session bus) its folder is opened, and when nothing opens that either, the window says
    // so.
    void showInFolderOpensTheFolderWithoutAFileManager_data() {
        QTest::addColumn<bool>("folderOpens");
        QTest::newRow("folder opens") << true;
        QTest::newRow("nothing opens") << false;
    }
    void showInFolderOpensTheFolderWithoutAFileManager() {
        QFETCH(bool, folderOpens);
        makeFixtureSet();
        FileTable* table = launch();
        // The flag is on the application that launch() makes, so it can only be set afterwards,
        // and it must be set before the button is pressed.
        app_->acceptUrls = folderOpens;
        tapRow(table, "a.mp4");
        pressSheetButton(table, "Show in folder");
        QVERIFY(!table->visibleSheet());
        QCOMPARE(int(app_->calls.size()), 1);
        QCOMPARE(app_->calls[0].op, QStringLiteral("showInFolder"));
        QCOMPARE(app_->calls[0].path, media_ + "/a.mp4");
        // The folder is opened only after the file manager could not be asked, and that may come
        // later than the press; hence the repeated check.
        QTRY_COMPARE(int(app_->urls.size()), 1);
        // The folder itself is opened and not the movie, which would start a player.
        QCOMPARE(app_->urls[0], QUrl::fromLocalFile(media_));
        if (folderOpens) {
            QVERIFY(app_->shownMessage().isEmpty());
        } else {
            QTRY_COMPARE(app_->shownMessage(),
                         QStringLiteral("The folder could not be shown: no file manager took it."));
        }
    }

    // A name is checked and completed before the move: "b" becomes "b.mp4" and "b.txt" becomes
    // "b.txt.mp4". Empty and dot names, names with a slash, hidden names, names ending in "proj"
    // and names already taken are refused and change nothing. Cancel changes nothing either, but
    // is no refusal and gives no message.
    void rename_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("listed");  // sorted
        QTest::addColumn<QStringList>("files");   // in the media folder, sorted
        QTest::addColumn<bool>("refused");        // the window says it was not renamed
        const QStringList untouched{"a.mp4", "taken.mp4"};
        QTest::newRow("new name") << "b.mp4"
                                  << "OK" << QStringList{"b.mp4", "taken.mp4"}
                                  << QStringList{"b.mp4", "taken.mp4"} << false;
        // A movie stays a movie: a name without its extension gets it.
        QTest::newRow("without the extension") << "b"
                                               << "OK" << QStringList{"b.mp4", "taken.mp4"}
                                               << QStringList{"b.mp4", "taken.mp4"} << false;
        QTest::newRow("another extension") << "b.txt"
                                           << "OK" << QStringList{"b.txt.mp4", "taken.mp4"}
                                           << QStringList{"b.txt.mp4", "taken.mp4"} << false;
        QTest::newRow("cancel") << "b.mp4"
                                << "Cancel" << untouched << untouched << false;
        QTest::newRow("empty") << ""
                               << "OK" << untouched << untouched << true;
        QTest::newRow("dot") << "."
                             << "OK" << untouched << untouched << true;
        QTest::newRow("dot dot") << ".."
                                 << "OK" << untouched << untouched << true;
        QTest::newRow("slash") << "../a.mp4"
                               << "OK" << untouched << untouched << true;
        QTest::newRow("into a folder") << "sub/a.mp4"
                                       << "OK" << untouched << untouched << true;
        QTest::newRow("taken") << "taken.mp4"
                               << "OK" << untouched << untouched << true;
        // The extension is added before looking for a file of that name: "taken" becomes
        // "taken.mp4", which exists. Looking first would let the rename run into it.
        QTest::newRow("taken without the extension") << "taken"
                                                     << "OK" << untouched << untouched << true;
        // Names that would turn it into a project, or hide it from the list.
        QTest::newRow("a project's name") << "x.proj"
                                          << "OK" << untouched << untouched << true;
        QTest::newRow("only the extension") << ".mp4"
                                            << "OK" << untouched << untouched << true;
        QTest::newRow("hidden") << ".b.mp4"
                                << "OK" << untouched << untouched << true;
    }
    // A photo keeps its kind as a movie does, and what refuses its new name says "photo".
    void aPhotoIsRenamedAsAMovieIs() {
        makeSparseFile(media_ + "/a.jpg", 100);
        FileTable* table = launch();
        // The second round starts from the result of the first: a.jpg becomes b.jpg, then b.jpg is
        // offered the name x.proj and refuses it. That is why the row tapped depends on the name
        // typed.
        for (const QString& typed : {QStringLiteral("b"), QStringLiteral("x.proj")}) {
            tapRow(table, typed == QLatin1String("b") ? "a.jpg" : "b.jpg");
            pressSheetButton(table, "Rename");
            QLineEdit* field = table->visibleSheet()->textFieldAtIndex(0);
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, typed);
            pressSheetButton(table, "OK");
        }
        // The first rename has kept the photo's extension and the second has changed nothing.
        QCOMPARE(table->fileList(), QStringList{"b.jpg"});
        QCOMPARE(app_->shownMessage(),
                 QStringLiteral("The photo was not renamed: a name ending in \"proj\" belongs to "
                                "projects."));
    }

    void rename() {
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, files);
        QFETCH(bool, refused);
        makeSparseFile(media_ + "/a.mp4", 100);
        // The two files differ in size, 100 and 200 bytes, so that a movie written over the taken
        // name would be noticed by its size below.
        makeSparseFile(media_ + "/taken.mp4", 200);
        FileTable* table = launch();
        tapRow(table, "a.mp4");
        pressSheetButton(table, "Rename");

        ActionSheet* sheet = table->visibleSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet, table->sheetRename());
        QCOMPARE(sheet->buttonTitles(), (QStringList{"OK", "Cancel"}));
        QLineEdit* field = sheet->textFieldAtIndex(0);
        QVERIFY(field);
        // The box starts with the present name, so it can be edited and need not be typed anew.
        QCOMPARE(field->text(), QStringLiteral("a.mp4"));
        QCOMPARE(field->placeholderText(), QStringLiteral("New name here"));
        // The placeholder vanishes once there is text, so the same words must also stand in a
        // visible label; one among the sheet's labels is enough.
        bool labelled = false;
        for (const QLabel* label : sheet->findChildren<QLabel*>())
            labelled |= label->isVisible() && label->text() == QStringLiteral("New name here");
        QVERIFY(labelled);
        // The old name is cleared by keys of its own, because typing an empty string sends no key
        // and would leave "a.mp4" in the box for the "empty" row.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, typed);
        QCOMPARE(field->text(), typed);
        pressSheetButton(table, button);

        QVERIFY(!table->visibleSheet());
        QStringList shown = table->fileList();
        shown.sort();
        QCOMPARE(shown, listed);
        // The disk is read apart from the list, so a rename shown but not done, or done but not
        // shown, is found out.
        QStringList onDisk = QDir(media_).entryList(QDir::Files);
        onDisk.sort();
        QCOMPARE(onDisk, files);
        QCOMPARE(QFileInfo(media_ + "/taken.mp4").size(), qint64(200));
        QVERIFY(!QFile::exists(home_->path() + "/Media/a.mp4"));
        // Compared with the flag, so a message is demanded for a refused name and equally ruled
        // out for an accepted or cancelled one.
        QCOMPARE(app_->shownMessage().startsWith("The movie was not renamed"), refused);
    }

    // Escape on a sheet does what its cancel button does: nothing is played, encoded, renamed
    // or deleted, and no other sheet opens.
    void escapeCancelsEachSheet_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("buttons");  // pressed to reach the sheet
        QTest::addColumn<QString>("title");
        QTest::newRow("movie sheet") << "a.mp4" << QStringList{} << "With this video";
        QTest::newRow("project sheet")
            << "P.proj" << QStringList{} << "With this uncompleted video";
        QTest::newRow("movie delete") << "a.mp4" << QStringList{"Delete"} << "Please confirm";
        QTest::newRow("project delete") << "P.proj" << QStringList{"Delete"} << "Please confirm";
        // The rename box has no title, so its expected title is empty.
        QTest::newRow("rename box") << "a.mp4" << QStringList{"Rename"} << QString();
    }
    void escapeCancelsEachSheet() {
        QFETCH(QString, name);
        QFETCH(QStringList, buttons);
        QFETCH(QString, title);
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, name);
        // Each press acts on the sheet open at that moment, so the list of buttons is a path from
        // the row's first sheet to the one under test.
        for (const QString& b : buttons) pressSheetButton(table, b);
        ActionSheet* sheet = table->visibleSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->title(), title);
        // Only the rename box has a text field. Typing a good name first makes the row stricter,
        // as Escape must drop a name that would have been accepted.
        if (QLineEdit* field = sheet->textFieldAtIndex(0)) {
            // A name typed and then let go.
            field->setText("b.mp4");
        }

        pressKey(*app_, Qt::Key_Escape);
        // Objects left to deleteLater() go only when that event is delivered. Sending it here
        // makes the search for remaining sheets see the final state.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!table->visibleSheet());
        // A sheet may still exist as an object; what counts is that none is open.
        for (ActionSheet* s : app_->mainWindow()->findChildren<ActionSheet*>())
            QVERIFY(s->isDismissed() || !s->isVisible());
        QVERIFY(app_->calls.empty());
        QVERIFY(app_->urls.empty());
        QCOMPARE(app_->activity(), MainApp::Activity::Idle);
        QVERIFY(QFileInfo::exists(media_ + "/" + name));
        // The name typed into the rename box must not have reached the disk.
        QVERIFY(!QFileInfo::exists(media_ + "/b.mp4"));
        QVERIFY(table->fileList().contains(name));
        QVERIFY(app_->shownMessage().isEmpty());
    }

    // Return or Enter in the rename box renames as "OK" does; on a sheet without a text field
    // Return chooses nothing.
    void returnConfirmsRename_data() {
        // The two keys have different codes in Qt, the second being the one on the number pad, so
        // each needs its own row.
        QTest::addColumn<int>("key");
        QTest::newRow("return") << int(Qt::Key_Return);
        QTest::newRow("enter") << int(Qt::Key_Enter);
    }
    void returnConfirmsRename() {
        QFETCH(int, key);
        makeFixtureSet();
        FileTable* table = launch();
        tapRow(table, "a.mp4");
        pressKey(*app_, Qt::Key(key));
        // The movie's sheet has no text field, so the key must leave it open with nothing chosen,
        // above all not Delete.
        QCOMPARE(table->visibleSheet(), table->sheetContent());
        QVERIFY(app_->calls.empty());

        pressSheetButton(table, "Rename");
        QLineEdit* field = table->visibleSheet()->textFieldAtIndex(0);
        // The field has the focus as soon as the box opens, so a user can type without clicking
        // into it first.
        QVERIFY(field->hasFocus());
        // Selecting all lets the next key replace the old name, as a user at the keyboard would do
        // it.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, "b");
        QCOMPARE(field->text(), QStringLiteral("b"));
        pressKey(*app_, Qt::Key(key));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!table->visibleSheet());
        QVERIFY(!QFileInfo::exists(media_ + "/a.mp4"));
        // "b" was typed and b.mp4 is on disk, so the key goes through the same completion of the
        // name as the OK button.
        QVERIFY(QFileInfo::exists(media_ + "/b.mp4"));
        QVERIFY(table->fileList().contains("b.mp4"));
        QCOMPARE(table->fileList()[table->markedRow()], QStringLiteral("b.mp4"));
        QVERIFY(app_->shownMessage().isEmpty());
    }

    // Letters, digits and "-", "_", ".", "~" stay as they are; the rest of a name is escaped byte
    // by byte in UTF-8, so "é" becomes "%C3%A9". In "100% #1?.mp4" the percent sign becomes %25,
    // the space %20, "#" %23 and "?" %3F.
    void mailRequest_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("encodedName");
        QTest::newRow("spaces") << "My clip.mp4"
                                << "My%20clip.mp4";
        QTest::newRow("many spaces") << "a  b   c.mp4"
                                     << "a%20%20b%20%20%20c.mp4";
        // A bare "&" would end the attachment field and start a second one with a recipient.
        // Escaped, it stays part of the file's name.
        QTest::newRow("ampersand") << "x&to=someone@example.com.mp4"
                                   << "x%26to%3Dsomeone%40example.com.mp4";
        QTest::newRow("query and fragment") << "100% #1?.mp4"
                                            << "100%25%20%231%3F.mp4";
        QTest::newRow("unicode") << QString::fromUtf8("Ré.mp4") << "R%C3%A9.mp4";
        QTest::newRow("plain") << "Cam-1_x~y.mp4"
                               << "Cam-1_x~y.mp4";
    }
    void mailRequest() {
        QFETCH(QString, name);
        QFETCH(QString, encodedName);
        QVERIFY(makeSparseFile(media_ + "/" + name, 10));
        FileTable* table = launch();
        tapRow(table, name);
        pressSheetButton(table, "Send by email");
        QVERIFY(!table->visibleSheet());
        QCOMPARE(int(app_->urls.size()), 1);
        const QUrl url = app_->urls[0];
        // The encoded bytes are compared, since the readable form of a URL may undo some of the
        // escapes. The slashes of the folder stay plain, and everything else in the path is
        // escaped.
        QCOMPARE(QString::fromLatin1(url.toEncoded()),
                 "mailto:?attachment=" + QString::fromLatin1(QUrl::toPercentEncoding(media_, "/")) +
                     "/" + encodedName);
        // One field only, and it names the whole file.
        const QUrlQuery query(url);
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 1);
        // Decoding gives back the exact path, including runs of several spaces, which must not be
        // shortened.
        QCOMPARE(query.queryItemValue("attachment", QUrl::FullyDecoded), media_ + "/" + name);
        // A "#" left plain would have cut the path short and put the rest of it here.
        QVERIFY(url.fragment().isEmpty());
        QVERIFY(app_->calls.empty());
        QVERIFY(app_->shownMessage().isEmpty());
    }

    // Without a mail program nothing happens but a message that says so.
    void noMailProgramIsSaid() {
        QVERIFY(makeSparseFile(media_ + "/a.mp4", 10));
        FileTable* table = launch();
        // Set after launch(), which makes the application, and before the press, so the request is
        // refused as if no mail program were installed.
        app_->acceptUrls = false;
        tapRow(table, "a.mp4");
        pressSheetButton(table, "Send by email");
        // The address was offered once and not tried again after the refusal.
        QCOMPARE(int(app_->urls.size()), 1);
        QCOMPARE(app_->shownMessage(),
                 QStringLiteral("No mail program took the movie: it was not sent."));
    }

    // Each of the 200 spaces grows to three bytes, so a name of 205 characters needs 605 in the
    // request. Nothing may be cut off, and the function is called directly, without a window or a
    // file.
    void mailRequestForLongPath() {
        const QString name = QString(" ").repeated(200) + QStringLiteral("x.mp4");
        const QByteArray request = FileTable::mailRequestFor("/m/" + name);
        QCOMPARE(request, "mailto:?attachment=/m/" + QByteArray("%20").repeated(200) + "x.mp4");
    }

  private:
    // Starts a new application on the present home and gives its table. The table belongs to app_
    // and is gone after cleanup(), so tests must not keep it. app_ is null before this call, so
    // its flags can be set only afterwards.
    FileTable* launch() {
        app_ = std::make_unique<RecordingMainApp>();
        app_->applicationDidFinishLaunching();
        return app_->getFileTable();
    }

    // A movie of one colour, made by the ffmpeg command line.
    static bool makeMovie(const QString& path, const QString& colour, int seconds) {
        // Gives false when ffmpeg is not installed, fails or takes more than a minute, so callers
        // can wrap it in QVERIFY. "-nostdin" keeps ffmpeg from reading the terminal the tests run
        // in.
        QProcess ffmpeg;
        ffmpeg.start(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("color=c=%1:size=320x240:rate=20").arg(colour), QStringLiteral("-t"),
             QString::number(seconds), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
             QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path});
        return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
    }

    // A photo of one colour, made by the ffmpeg command line.
    static bool makePhoto(const QString& path, const QString& colour, QSize size) {
        // One frame is written, and the extension of the path tells ffmpeg which kind of picture
        // to make. The size comes from the caller, so a test can ask for a portrait or a landscape
        // photo.
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("color=c=%1:size=%2x%3")
                          .arg(colour)
                          .arg(size.width())
                          .arg(size.height()),
                      QStringLiteral("-frames:v"), QStringLiteral("1"), path});
        return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
    }

    // A project as a recording leaves it: red pictures and `seconds` of silence.
    static bool makeRedProject(const QString& path, int seconds) {
        // Writes the project through the real store, so its files have the layout a recording
        // gives them. The pictures and the sound are made small to keep the test quick.
        const QByteArray folder = QFile::encodeName(path);
        constexpr int32_t w = 160, h = 120;
        const int32_t bytes = int32_t(CAVStorage_PictureBytes(w, h));
        CAVStorage* store = CAVStorage_Init(folder.constData(), w, h, bytes, 8000, 2, 0, 1);
        if (!store) return false;
        // BT.601 studio range red.
        std::vector<uint8_t> picture(size_t(bytes), 240);
        // The buffer starts filled with 240, and the planes follow one another. The first 160 *
        // 120 = 19200 bytes are brightness and become 81.
        std::fill(picture.begin(), picture.begin() + w * h, uint8_t(81));
        // The next 4800 bytes, a quarter of the brightness plane, are the first colour plane and
        // become 90. What follows keeps the 240 it was filled with, and together these make red.
        std::fill(picture.begin() + w * h, picture.begin() + w * h + w * h / 4, uint8_t(90));
        bool ok = true;
        // Four pictures at times 0, 500000, 1000000 and 1500000. Once one write comes back short,
        // `ok` turns false and the rest are not tried.
        for (int i = 0; i < 4; ++i)
            ok = ok && CAVStorage_WriteVideoData(store, int64_t(i) * 500000, bytes,
                                                 picture.data()) == bytes;
        const std::vector<int16_t> silence(size_t(8000 * seconds), 0);
        // The store counts bytes while the vector counts samples of two bytes each: two seconds
        // are 16000 samples and 32000 bytes.
        ok = ok && CAVStorage_PutAudioData(store, silence.data(), int32_t(silence.size() * 2),
                                           1000) == int32_t(silence.size() * 2);
        CAVStorage_SaveGain(store);
        // Reached after a failed write too, so the store is closed and its lock released in either
        // case. A project left locked would show as "In use".
        CAVStorage_Deinit(store);
        return ok;
    }

    // A text of the PNG's, as ImageMagick reads it.
    static QString pngText(const QString& path, const QString& key) {
        // An identify that is missing or hangs gives an empty text, which then fails the caller's
        // comparison with the expected URI.
        QProcess identify;
        identify.start(QStringLiteral("identify"),
                       {QStringLiteral("-format"), QStringLiteral("%[%1]").arg(key), path});
        return identify.waitForFinished(60000) ? QString::fromUtf8(identify.readAllStandardOutput())
                                               : QString();
    }

    // One row of each kind: a movie with a sheet, two movies without one, and a project. The
    // numbers 4000 and 16000 put the project at a quarter encoded. Tests count on exactly these
    // four, so a file added here changes their expected lists.
    void makeFixtureSet() {
        makeSparseFile(media_ + "/a.mp4", 3000);
        makeSparseFile(media_ + "/clip.mov", 10);
        makeSparseFile(media_ + "/x.m4v", 10);
        QDir().mkpath(media_ + "/P.proj");
        makeSparseFile(media_ + "/P.proj/audio.dat", 16000);
        writeBytes(media_ + "/P.proj/info.dat", infoBlock(4000));
    }

    // Builds the cell anew on each call, so the text reflects the present state of the file or
    // lock. A name that is not listed gives an empty text, and the caller's comparison then fails.
    static QString rowTitle(FileTable* table, const QString& name) {
        const int row = int(table->fileList().indexOf(name));
        return row < 0 ? QString() : table->cellForRow(row).title();
    }

    // A real tap on the row that shows `name`.
    static void tapRow(FileTable* table, const QString& name) {
        const int row = int(table->fileList().indexOf(name));
        QVERIFY2(row >= 0, qPrintable(name));
        const QModelIndex index = table->model()->index(row, 0);
        // Scrolled to first, because a row outside the visible part has a rectangle outside the
        // viewport, where a click would hit nothing.
        table->scrollTo(index);
        click(table->viewport(), table->visualRect(index).center());
    }

    static void pressSheetButton(FileTable* table, const QString& text) {
        // Looked up at each press and not passed in. Two presses of "Delete" in a row therefore
        // act first on the row's own sheet and then on the confirmation that took its place.
        ActionSheet* sheet = table->visibleSheet();
        QVERIFY2(sheet, qPrintable(text));
        QAbstractButton* button = findButton(sheet, text);
        QVERIFY2(button, qPrintable(text));
        click(button);
        // Sheets let go by the click are deleted now and not at some later return to the event
        // loop, so the next check does not come upon an old one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Declared before app_, so that it is also destroyed after it: members go in the reverse order
    // of their declaration.
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<RecordingMainApp> app_;
    // The media folder within the current home, without a slash at its end, so tests add "/" and a
    // name. init() sets it anew for each row.
    QString media_;
};

KESTREL_UI_TEST_MAIN(LibraryTest)
#include "tst_library.moc"
