// Start-up, the main screen's layout, the capture rectangle and the moves between screens.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStackedWidget>
#include <QtTest>

#include "capture/audio_engine.h"
#include "tests/support/movie_test_util.h"
#include "ui/capture_view.h"
#include "ui/file_table.h"
#include "ui/main_view.h"
#include "ui/navigation_bar.h"
#include "ui/settings_view.h"
#include "ui_test_support.h"

// Runs the whole application object in-process against a temporary home folder and checks what it
// leaves on disk, where its widgets sit and which screen shows. Most tests follow one pattern: put
// files in the home first, start a local app with applicationDidFinishLaunching(), then drive it
// by clicks or direct calls and read state back through its getters. Files must be in place before
// that start, because settings loading and leftover clean-up happen there. Functions ending in
// _data supply the rows for the test of the same name, which runs once per row.
class StartupTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls init() and cleanup() around every test function and every data row, so no row
    // sees files left by another. Each app is a local of its test and is destroyed before
    // cleanup() drops the home it uses.
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() { home_.reset(); }

    void emptyHomeGetsFoldersAndDefaultSettings() {
        MainApp app;
        app.applicationDidFinishLaunching();

        // Both levels are checked because the home starts without them: start-up has to create the
        // parent as well as the media folder inside it.
        for (const QString& dir : {home_->path() + "/Media", home_->media()}) {
            struct stat st;
            QVERIFY2(::stat(dir.toUtf8().constData(), &st) == 0, qPrintable(dir));
            QVERIFY(S_ISDIR(st.st_mode));
            // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the
            // mode has to be exactly 0755, with nothing extra set.
            QCOMPARE(st.st_mode & 07777, mode_t(0755));
        }
        // Comparing raw bytes pins the settings file's layout as well as its defaults: a field
        // that is moved, resized or given another default fails here, even if the app could still
        // read back its own file.
        const QByteArray expected =
            QByteArray::fromHex("0100000002000000200000000000004000000000010000000300000002000000");
        QCOMPARE(readBytes(home_->media() + "/.camera.d"), expected);
        QCOMPARE(app.getAppConfig()->spare1, 2);
        QCOMPARE(app.vbufSize(), size_t(307200));
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
    }

    void mainScreenLayout() {
        MainApp app;
        app.applicationDidFinishLaunching();
        QWidget* window = app.mainWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(320, 460));
        // Its first size is its smallest; it can grow and be maximised.
        QCOMPARE(window->minimumSize(), QSize(320, 460));
        // A window of fixed size would have a maximum equal to its minimum; a limit beyond
        // 1920x1080 shows that it can still fill a common display.
        QVERIFY(window->maximumSize().width() > 1920 && window->maximumSize().height() > 1080);

        QCOMPARE(app.navBar()->title(), QStringLiteral("Kestrel"));
        QCOMPARE(app.navBar()->geometry(), QRect(0, 0, 320, 80));
        QCOMPARE(app.startButton()->text(), QStringLiteral("Record"));
        QCOMPARE(app.startButton()->geometry(), QRect(5, 42, 80, 32));
        QCOMPARE(app.settingsButton()->text(), QStringLiteral("Settings"));
        QCOMPARE(app.settingsButton()->geometry(), QRect(230, 42, 80, 32));

        FileTable* table = app.getFileTable();
        // The list starts where the 80-pixel bar ends and takes the rest of the window: 460 - 80 =
        // 380.
        QCOMPARE(table->geometry(), QRect(0, 80, 320, 380));
        QCOMPARE(table->parentWidget(), app.mainView());
        QCOMPARE(table->path(), home_->media());
        QVERIFY(app.mainView()->isVisible());
        QVERIFY(!app.settingsView()->isVisible());
    }

    // Resized, the main screen gives the bar the window's width with Record at its left end and
    // Settings at its right, and the list the rest; the settings screen and the capture screen
    // do the same, the capture's preview fitted and its recorded part still the mode's.
    void screensFollowTheWindowsSize_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << QSize(320, 460);
        QTest::newRow("720p") << QSize(1280, 720);
        QTest::newRow("tall") << QSize(600, 1000);
    }
    void screensFollowTheWindowsSize() {
        QFETCH(QSize, size);
        MainApp app;
        app.applicationDidFinishLaunching();
        QWidget* window = app.mainWindow();
        window->resize(size);
        // A resize may reach the window, and then its layout, only after events are processed, so
        // the size and the first geometry are polled. Once the bar has its new width, the other
        // widgets are compared directly.
        QTRY_COMPARE(window->size(), size);
        const int w = size.width(), h = size.height();
        QTRY_COMPARE(app.navBar()->geometry(), QRect(0, 0, w, 80));
        QCOMPARE(app.startButton()->geometry(), QRect(5, 42, 80, 32));
        // The button keeps its 80-pixel width and a 10-pixel gap on the right, so its left edge is
        // w - 90: 230 at width 320 and 1190 at 1280.
        QCOMPARE(app.settingsButton()->geometry(), QRect(w - 90, 42, 80, 32));
        QCOMPARE(app.getFileTable()->geometry(), QRect(0, 80, w, h - 80));

        app.mySettingsButtonPressed();
        SettingsView* settings = app.settingsView();
        QTRY_VERIFY(settings->isVisible());
        QCOMPARE(settings->size(), size);
        QCOMPARE(settings->navBar()->geometry(), QRect(0, 0, w, 48));
        // QRect::right() is left + width - 1, the last column covered, so a strict "less than the
        // cell's width" means the control ends inside its cell.
        QVERIFY(settings->gainControl()->geometry().right() < settings->cellGain()->width());
        QVERIFY(settings->switchHint()->geometry().right() < settings->cellHint()->width());
        // Lying inside the cell is not enough: the switch must also start in the right half, so
        // one left at a fixed x would fail in the wider windows.
        QVERIFY(settings->switchHint()->geometry().left() > settings->cellHint()->width() / 2);
    }

    // A movie left half-written by a crash is no movie: it goes at the next start. One that a
    // job (of another program) is still writing, which holds it locked, stays.
    void halfWrittenMoviesAreRemovedAtStart() {
        const QString media = home_->makeMedia();
        const QString left = media + "/Cam-2026-01-02 03-04-05.mp4.part";
        const QString writing = media + "/Cam-2026-01-02 03-04-06.mp4.part";
        const QString movie = media + "/Cam-2026-01-02 03-04-07.mp4";
        // All three files hold the same 64 filler bytes, so only the name and the lock can decide
        // what goes. The .mp4 stays although its content is no real movie.
        for (const QString& path : {left, writing, movie}) writeBytes(path, QByteArray(64, 'm'));
        // flock() locks belong to the open file description, not to the process. This descriptor
        // therefore conflicts with one the app opens itself, and the test can stand in for another
        // program. Read-only access is enough to take the exclusive lock.
        const int held = ::open(QFile::encodeName(writing).constData(), O_RDONLY);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);

        MainApp app;
        app.applicationDidFinishLaunching();
        QVERIFY(!QFile::exists(left));
        QVERIFY(QFile::exists(writing));
        QVERIFY(QFile::exists(movie));
        // The locked .part file is still on disk but is not listed; the list shows the finished
        // movie alone.
        QCOMPARE(app.getFileTable()->fileList(), QStringList{QFileInfo(movie).fileName()});
        ::close(held);
    }

    // What a live recording killed before anything reached its movie leaves (the movie's header
    // alone, or not even that) goes at the next start; a movie that holds something, an empty
    // one of another name and one a recording holds stay.
    void emptyLiveMoviesAreRemovedAtStart() {
        const QString media = home_->makeMedia();
        const QString empty = media + "/Cam-2026-01-02 03-04-05.mp4";
        const QString noBytes = media + "/Cam-2026-01-02 03-04-05-1.mp4";
        const QString otherName = media + "/holiday.mp4";
        const QString held = media + "/Cam-2026-01-02 03-04-06.mp4";
        const QString movie = media + "/Cam-2026-01-02 03-04-07.mp4";
        QVERIFY(movietest::writeHeaderOnlyMovie(empty.toStdString(), kLiveFragmentMicroseconds));
        // The copies have the same bytes as the file that must go, so one is spared purely for its
        // name and the other purely for its lock.
        for (const QString& copy : {otherName, held}) QVERIFY(QFile::copy(empty, copy));
        // A file of zero bytes covers a recording killed before even the header was written; the
        // -1 in its name shows that numbered names are cleaned up too.
        writeBytes(noBytes, QByteArray());
        // The counterexample is made by the real encoder, fed and then closed properly, so it has
        // the same style of name as the removed files but holds content.
        MovieEncoder enc;
        QCOMPARE(movietest::openMovie(enc, movie.toStdString()), ENCODER_OK);
        movietest::feed(enc, 1.0);
        QCOMPARE(Encoder_Close(enc, 1), ENCODER_OK);
        const int lock = ::open(QFile::encodeName(held).constData(), O_RDONLY);
        QVERIFY(lock >= 0);
        QCOMPARE(::flock(lock, LOCK_EX), 0);

        // The lock has to be held throughout start-up, where the clean-up runs; it can be released
        // straight afterwards, before the checks.
        MainApp app;
        app.applicationDidFinishLaunching();
        ::close(lock);
        QVERIFY(!QFile::exists(empty));
        QVERIFY(!QFile::exists(noBytes));
        for (const QString& kept : {otherName, held, movie})
            QVERIFY2(QFile::exists(kept), qPrintable(kept));
        QVERIFY(!app.getFileTable()->fileList().contains(QFileInfo(empty).fileName()));
    }

    void existingSettingsAreReadNotRewritten() {
        AppConfig stored = defaultAppConfig();
        // Three values that can be told apart afterwards: spare1 is replaced on loading, while
        // reserved and audioBitrate must come through unchanged.
        stored.spare1 = 7;
        stored.reserved = 5;
        stored.audioBitrate = 64;
        writeBytes(home_->makeMedia() + "/.camera.d", configBytes(stored));

        MainApp app;
        app.applicationDidFinishLaunching();
        QCOMPARE(app.getAppConfig()->spare1, 2);
        QCOMPARE(app.getAppConfig()->audioBitrate, 64);
        // Start-up reads the file only; the next save writes the 2 and keeps `reserved`.
        QCOMPARE(readBytes(home_->media() + "/.camera.d"), configBytes(stored));
        app.saveConfig();
        // The expected file is the stored one with spare1 alone changed from 7 to 2, so a save
        // that reset reserved from 5 or audioBitrate from 64 would fail the comparison.
        AppConfig saved = stored;
        saved.spare1 = 2;
        QCOMPARE(readBytes(home_->media() + "/.camera.d"), configBytes(saved));
    }

    void cameraRectForEachMode_data() {
        QTest::addColumn<int>("videoMode");
        QTest::addColumn<QRectF>("rect");
        // Each rectangle is centred in a 320x416 area. For 320x240 the top is (416 - 240) / 2 =
        // 88; for 240x320 the left is (320 - 240) / 2 = 40 and the top (416 - 320) / 2 = 48. Modes
        // 0 and 2 give the same rectangle.
        QTest::newRow("on the fly") << 0 << QRectF(0, 88, 320, 240);
        QTest::newRow("max picture") << 1 << QRectF(0, 0, 320, 416);
        QTest::newRow("320x240") << 2 << QRectF(0, 88, 320, 240);
        QTest::newRow("240x320") << 3 << QRectF(40, 48, 240, 320);
    }
    void cameraRectForEachMode() {
        QFETCH(int, videoMode);
        QFETCH(QRectF, rect);
        AppConfig stored = defaultAppConfig();
        stored.videoMode = videoMode;
        // The mode is set through the settings file, so the rectangle checked is the one worked
        // out during start-up.
        writeBytes(home_->makeMedia() + "/.camera.d", configBytes(stored));

        MainApp app;
        app.applicationDidFinishLaunching();
        QCOMPARE(app.cameraRect(), rect);
        // Every rectangle lies inside the preview above the capture screen's bottom bar.
        QVERIFY(QRectF(0, 0, 320, 460 - NavigationBar::kDefaultHeight).contains(rect));
    }

    void videoModeChangeTakesEffectAtRecord() {
        MainApp app;
        app.applicationDidFinishLaunching();
        QCOMPARE(app.cameraRect(), QRectF(40, 48, 240, 320));
        app.mySettingsButtonPressed();
        app.settingsView()->tableRowSelected(5);  // "Max picture size (320x416)"
        QCOMPARE(app.getAppConfig()->videoMode, int(VIDEO_MODE_MAX_PICTURE));
        // The setting has already changed, but the rectangle is still the one from start-up. It is
        // worked out again when Record is pressed, so the two may differ in between.
        QCOMPARE(app.cameraRect(), QRectF(40, 48, 240, 320));
        app.makeACoolMoveFrom(SCREEN_SETTINGS, SCREEN_MAIN);
        click(app.startButton());
        QCOMPARE(app.cameraRect(), QRectF(0, 0, 320, 416));
    }

    void settingsScreenSharesTheRecord() {
        MainApp app;
        app.applicationDidFinishLaunching();
        click(app.settingsButton());
        // The value goes in through the settings screen and is read back through the app, which
        // shows that both work on one record. The label reads 32k, while the stored field is 16.
        app.settingsView()->tableRowSelected(16);  // "32k bps"
        QCOMPARE(app.getAppConfig()->audioBitrate, 16);
    }

    // Moves between screens: only the four named pairs change the screen shown.
    void screenMoves_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("shown");
        // Screens are numbered 0 for main, 1 for settings and 2 for capture. In every row the move
        // starts from the screen actually showing, so a refused move, such as 1 to 2 or 0 to the
        // unknown 7, must leave shown equal to start.
        QTest::newRow("main to settings") << 0 << 0 << 1 << 1;
        QTest::newRow("settings to main") << 1 << 1 << 0 << 0;
        QTest::newRow("main to capture") << 0 << 0 << 2 << 2;
        QTest::newRow("capture to main") << 2 << 2 << 0 << 0;
        QTest::newRow("settings to capture") << 1 << 1 << 2 << 1;
        QTest::newRow("capture to settings") << 2 << 2 << 1 << 2;
        QTest::newRow("main to main") << 0 << 0 << 0 << 0;
        QTest::newRow("unknown screen") << 0 << 0 << 7 << 0;
    }
    void screenMoves() {
        QFETCH(int, start);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, shown);
        MainApp app;
        app.applicationDidFinishLaunching();
        // Every screen exists, as while a recording runs (the capture screen lives as long as
        // its recording; a second Record is refused meanwhile).
        app.myStartButtonPressed();
        // Pressing Record brought up the capture screen; going back to main without stopping gives
        // every row the same starting point, from which the next two lines reach the row's own
        // start screen.
        app.makeACoolMoveFrom(SCREEN_CAPTURE, SCREEN_MAIN);
        if (start == SCREEN_SETTINGS) app.mySettingsButtonPressed();
        if (start == SCREEN_CAPTURE) app.makeACoolMoveFrom(SCREEN_MAIN, SCREEN_CAPTURE);
        QCOMPARE(app.currentScreen(), start);

        app.makeACoolMoveFrom(from, to);
        QCOMPARE(app.currentScreen(), shown);
        // Exactly one screen is visible in the window.
        int visible = 0;
        // currentScreen() is only the app's own record, so the widgets are counted too: a move
        // that showed the new screen without hiding the old one would give 2. A null view counts
        // as not shown.
        for (QWidget* w :
             {static_cast<QWidget*>(app.mainView()), static_cast<QWidget*>(app.settingsView()),
              static_cast<QWidget*>(app.captureView())})
            if (w && w->isVisible()) ++visible;
        QCOMPARE(visible, 1);
    }

    void buttonsReachTheirScreens() {
        RecordingMainApp app;
        app.applicationDidFinishLaunching();
        click(app.settingsButton());
        QCOMPARE(app.currentScreen(), int(SCREEN_SETTINGS));
        QAbstractButton* done = findButton(app.mainWindow(), QStringLiteral("Done"));
        QVERIFY(done);
        click(done);
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));

        click(app.startButton());
        QCOMPARE(app.currentScreen(), int(SCREEN_CAPTURE));
        QVERIFY(app.captureView()->cameraView()->isRunning());
        QAbstractButton* stop = findButton(app.mainWindow(), QStringLiteral("Stop"));
        QVERIFY(stop);
        click(stop);
        QCOMPARE(int(app.calls.size()), 1);
        QCOMPARE(app.calls[0].op, QStringLiteral("stopCapturing"));
        // The argument tells the ways of ending apart: the Stop button passes 1, while suspending
        // the app passes 2.
        QCOMPARE(app.calls[0].arg, 1);
        // The capture screen goes once the recording's threads have ended.
        QTRY_COMPARE_WITH_TIMEOUT(app.currentScreen(), int(SCREEN_MAIN), 10000);
        // Checked again after the screen has closed, because finishing the recording must not ask
        // for a second stop.
        QCOMPARE(int(app.calls.size()), 1);
    }

    // Suspending ends the recording without any button being pressed, yet takes the same road
    // back: one stop request, then the main screen once the recording has wound down.
    void suspendEndsCaptureAsStop() {
        RecordingMainApp app;
        app.applicationDidFinishLaunching();
        app.myStartButtonPressed();
        app.applicationWillSuspend();
        QCOMPARE(int(app.calls.size()), 1);
        QCOMPARE(app.calls[0].arg, 2);
        QTRY_COMPARE_WITH_TIMEOUT(app.currentScreen(), int(SCREEN_MAIN), 10000);
    }

    void launchOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("camera");
        QTest::addColumn<QString>("microphone");
        // The columns are declared as int, so the enum values are converted here and the parser's
        // result is converted in the test before they are compared.
        const int run = int(ParseResult::Run), err = int(ParseResult::Error);
        QTest::newRow("none") << QStringList{} << run << "auto"
                              << "auto";
        QTest::newRow("both") << QStringList{"--camera", "test", "--microphone", "tone"} << run
                              << "test"
                              << "tone";
        QTest::newRow("equals") << QStringList{"--camera=/dev/video2", "--microphone=silence"}
                                << run << "/dev/video2"
                                << "silence";
        // A name that is not one of the built-in words is passed through unchanged as a device id;
        // the parser does not check that such a device exists.
        QTest::newRow("device id")
            << QStringList{"--microphone", "alsa_input.usb-1"} << run << "auto"
            << "alsa_input.usb-1";
        // On an error both options keep their default of auto. An option with nothing after it and
        // one with an empty value after the equals sign are refused alike.
        QTest::newRow("missing value") << QStringList{"--camera"} << err << "auto"
                                       << "auto";
        QTest::newRow("empty value") << QStringList{"--camera="} << err << "auto"
                                     << "auto";
        QTest::newRow("unknown") << QStringList{"--speaker", "x"} << err << "auto"
                                 << "auto";
        QTest::newRow("help") << QStringList{"--help"} << int(ParseResult::Help) << "auto"
                              << "auto";
    }
    void launchOptions() {
        QFETCH(QStringList, args);
        QFETCH(int, result);
        QFETCH(QString, camera);
        QFETCH(QString, microphone);
        LaunchOptions options;
        QString message;
        // The argument list starts with the first option, without the program's name. A message is
        // required for errors only; asking for help is a result of its own.
        QCOMPARE(int(parseLaunchOptions(args, &options, &message)), result);
        if (result == int(ParseResult::Error)) QVERIFY(!message.isEmpty());
        QCOMPARE(options.camera, camera);
        QCOMPARE(options.microphone, microphone);
        // The app is built but not launched: this only checks that the parsed options reach it,
        // without opening a device.
        MainApp app(options);
        QCOMPARE(app.options().camera, camera);
    }

  private:
    std::unique_ptr<TempHome> home_;
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included after the class
// definition; without it the test's meta-object code would be missing at link time.
KESTREL_UI_TEST_MAIN(StartupTest)
#include "tst_startup.moc"
