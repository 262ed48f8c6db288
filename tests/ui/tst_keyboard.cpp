// The window from the keyboard: R records and stops, Ctrl+Q closes as the close button does,
// Tab reaches the bar's buttons and the list, and on the list Return opens a row's sheet and
// Delete asks to delete it.

#include <QtTest>

#include "app/main_app.h"
#include "ui/action_sheet.h"
#include "ui/capture_view.h"
#include "ui/file_table.h"
#include "ui/main_view.h"
#include "ui/navigation_bar.h"
#include "ui/settings_view.h"
#include "workflow_support.h"

namespace {
constexpr int kLongWaitMs = 60000;  // a recording's end on a loaded machine
}

class KeyboardTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() { home_.reset(); }

    // R on the main screen is Record, R on the capture screen is Stop; a live recording's
    // movie is then in the library.
    void recordKeyRecordsAndStops() {
        writeSettings(*home_, VIDEO_MODE_ON_THE_FLY, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(app.mainWindow()));
        pressKey(app, Qt::Key_R);
        QCOMPARE(app.currentScreen(), int(SCREEN_CAPTURE));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Recording; },
                           kLongWaitMs));
        pressKey(app, Qt::Key_R);
        QVERIFY(!app.calls.empty());
        QCOMPARE(app.calls.back().op, QStringLiteral("stopCapturing"));
        QCOMPARE(app.calls.back().arg, 1);
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QCOMPARE(mediaEntries(*home_, ".mp4").size(), 1);
    }

    // With a sheet open or on the settings screen, R is not Record.
    void recordKeyWaitsForTheMainScreen() {
        const QString movie = home_->makeMedia() + "/Cam-2026-01-02 03-04-05.mp4";
        writeBytes(movie, QByteArray(64, 'm'));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(tapLibraryRow(app.getFileTable(), "Cam-2026-01-02 03-04-05.mp4"));
        QVERIFY(app.getFileTable()->visibleSheet());
        pressKey(app, Qt::Key_R);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        app.getFileTable()->visibleSheet()->dismiss();
        QTRY_VERIFY(!app.getFileTable()->visibleSheet());

        app.mySettingsButtonPressed();
        QTRY_VERIFY(app.settingsView()->isVisible());
        pressKey(app, Qt::Key_R);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
    }

    // Ctrl+Q closes an idle window at once.
    void quitKeyClosesTheWindow() {
        MainApp app;
        app.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(app.mainWindow()));
        QTest::keyClick(app.mainWindow()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!app.mainWindow()->isVisible());
    }

    // Tab goes Record, Settings, the list; a click leaves no focus on a button. On the list,
    // Down moves to the next row, Return opens its sheet, Delete asks to delete it and the
    // sheet's Delete deletes that file and no other.
    void tabAndTheListsKeys() {
        const QString media = home_->makeMedia();
        const QString older = media + "/Cam-2026-01-02 03-04-05.mp4";
        const QString newer = media + "/Cam-2026-01-03 03-04-05.mp4";
        for (const QString& path : {older, newer}) writeBytes(path, QByteArray(64, 'm'));
        MainApp app;
        app.applicationDidFinishLaunching();
        QWidget* window = app.mainWindow();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        click(app.settingsButton());
        QVERIFY(!app.settingsButton()->hasFocus());
        app.makeACoolMoveFrom(SCREEN_SETTINGS, SCREEN_MAIN);
        QTRY_VERIFY(app.mainView()->isVisible());
        if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();

        FileTable* table = app.getFileTable();
        const QImage unfocused = app.startButton()->grab().toImage();
        QStringList order;
        for (int i = 0; i < 4; ++i) {
            pressKey(app, Qt::Key_Tab);
            // Where Tab went is seen.
            if (i == 0) QVERIFY(app.startButton()->grab().toImage() != unfocused);
            QWidget* focus = QApplication::focusWidget();
            order << (focus == app.startButton()      ? QStringLiteral("Record")
                      : focus == app.photoButton()    ? QStringLiteral("Photo")
                      : focus == app.settingsButton() ? QStringLiteral("Settings")
                      : focus == table                ? QStringLiteral("list")
                                                      : QStringLiteral("other"));
        }
        QCOMPARE(order, (QStringList{QStringLiteral("Record"), QStringLiteral("Photo"),
                                     QStringLiteral("Settings"), QStringLiteral("list")}));
        QCOMPARE(table->currentIndex().row(), 0);  // newest first
        pressKey(app, Qt::Key_Down);
        QCOMPARE(table->currentIndex().row(), 1);

        pressKey(app, Qt::Key_Return);
        QVERIFY(table->visibleSheet() && table->visibleSheet() == table->sheetContent());
        table->visibleSheet()->dismiss();
        QTRY_VERIFY(!table->visibleSheet());

        table->setFocus();
        pressKey(app, Qt::Key_Delete);
        QVERIFY(table->visibleSheet() && table->visibleSheet() == table->sheetDelete());
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Delete")));
        QTRY_VERIFY(!QFile::exists(older));
        QVERIFY(QFile::exists(newer));
    }

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
