// The settings screen: rows, checkmarks, the slider and switch, saving, the about page.

#include <QTextBrowser>
#include <QtTest>

#include <QProcess>

#include "config/version.h"
#include "platform/devices.h"
#include "platform/window_settings.h"
#include "tests/support/small_disk.h"
#include "ui/about_view.h"
#include "ui/main_view.h"
#include "ui/navigation_bar.h"
#include "ui/settings_view.h"
#include "ui_test_support.h"

// Drives the settings screen through a real MainApp with clicks, key presses and slider moves,
// then compares the widgets, the AppConfig in memory and the bytes on disk. openSettings() builds
// and launches a fresh app inside the temporary home made by init(), so a file that the app should
// find at its start must be written before that call. Rows are tapped through tapRow(), whose
// numbers count group titles as well as cells. Many tests delete the settings file just before
// they act, so that its presence and content afterwards show what that one action wrote. Slots
// ending in _data supply the rows for the slot they are named after, and init() and cleanup() run
// around every such row.
class SettingsTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() {
        // The app goes first, so that it is torn down while its home folder still exists. Qt Test
        // calls this after a failed or skipped test too, so the next one starts with neither the
        // old app nor its files.
        app_.reset();
        home_.reset();
    }

    void firstShowingWithDefaults() {
        SettingsView* sv = openSettings();
        // Comparing the whole list of checked labels, not one cell, also catches a group with no
        // checkmark or with two.
        QCOMPARE(checkedLabels(sv->formatArray()),
                 QStringList{QStringLiteral("Best performance (240x320)")});
        QCOMPARE(checkedLabels(sv->vbArray()), QStringList{QStringLiteral("Better (default)")});
        QCOMPARE(checkedLabels(sv->bitrateArray()), QStringList{QStringLiteral("64k bps")});
        QCOMPARE(sv->gainControl()->value(), 2.0f);
        // The slider begins 70 pixels from the left of its row; tapRow() relies on that gap when
        // it taps at x = 20.
        QCOMPARE(sv->gainControl()->geometry(), QRect(70, 0, 220, 50));
        QCOMPARE(sv->cellGain()->title(), QStringLiteral("2.00"));
        QVERIFY(sv->switchHint()->isChecked());
        QCOMPARE(sv->cellHint()->title(), QStringLiteral("Auto-start encoding"));
        QCOMPARE(sv->navBar()->title(), QStringLiteral("Settings"));
        QCOMPARE(sv->navBar()->geometry(), QRect(0, 0, 320, 48));
        QCOMPARE(sv->navBar()->leftButton()->text(), QStringLiteral("About"));
        QCOMPARE(sv->navBar()->rightButton()->text(), QStringLiteral("Done"));
        QVERIFY(sv->settingsShown() && !sv->aboutShown());
    }

    void tableLayout() {
        SettingsView* sv = openSettings();
        // Compared letter for letter, blanks at the end included, so a change to a label on the
        // screen has to be repeated here.
        const QStringList titles = {QStringLiteral("Recording volumn amplifier "),
                                    QStringLiteral("Video mode"), QStringLiteral("Image quality"),
                                    QStringLiteral("Audio bitrate"),
                                    QStringLiteral("Encoding option ")};
        const QStringList rows = {QStringLiteral("Best performance (240x320)"),
                                  QStringLiteral("Best performance (320x240)"),
                                  QStringLiteral("Max picture size (320x416)"),
                                  QStringLiteral("On the fly (low frame rate)"),
                                  QStringLiteral("Camera SD (640x480)"),
                                  QStringLiteral("Camera HD (1280x720)"),
                                  QStringLiteral("Camera Full HD (1920x1080)"),
                                  QStringLiteral("Lowest (save disk space)"),
                                  QStringLiteral("Lower"),
                                  QStringLiteral("Better (default)"),
                                  QStringLiteral("Best "),
                                  QStringLiteral("32k bps"),
                                  QStringLiteral("64k bps"),
                                  QStringLiteral("128k bps")};
        // The record's five groups, then the window's own four.
        QCOMPARE(sv->numberOfGroupsInPreferencesTable(), 9);
        for (int g = 0; g < 5; ++g) QCOMPARE(sv->titleForGroup(g), titles[g]);
        const QStringList windowTitles = {QStringLiteral("Camera"), QStringLiteral("Microphone"),
                                          QStringLiteral("Countdown"), QStringLiteral("Preview")};
        for (int g = 5; g < 9; ++g) QCOMPARE(sv->titleForGroup(g), windowTitles[g - 5]);
        // Groups run from 0 to 8, so 9 is the first number past the end: the title falls back to
        // that of the record's last group, and there is no cell.
        QCOMPARE(sv->titleForGroup(9), QStringLiteral("Encoding option "));
        QCOMPARE(sv->cellForRow(0, 9), nullptr);

        // Row numbers count the group titles: 0, 2, 10, 15 and 19 are titles.
        PreferencesTable* table = sv->table();
        // Each device list: "Automatic" and what the system lists, the test pattern and tone
        // among them.
        const int cameraRows = int(listCameras().size()) + 1;
        // One more than the system lists, for the "Automatic" row. The counts come from the same
        // listing functions at run time, so the test holds on machines with different devices.
        const int microphoneRows = int(listMicrophones().size()) + 1;
        QCOMPARE(sv->cameraArray().size(), cameraRows);
        QCOMPARE(sv->microphoneArray().size(), microphoneRows);
        // The record's five groups fill rows 0 to 20, which makes 21. Then come the camera title
        // and its rows, the microphone title and its rows, the countdown title with three rows,
        // and the preview title with its one switch row. With 2 camera rows and 3 microphone rows
        // that is 21 + 1 + 2 + 1 + 3 + 1 + 3 + 2 = 34.
        QCOMPARE(table->numberOfRows(), 21 + 1 + cameraRows + 1 + microphoneRows + 1 + 3 + 2);
        QCOMPARE(sv->cameraArray().front()->title(), QStringLiteral("Automatic"));
        QCOMPARE(sv->cameraArray().back()->title(),
                 QStringLiteral("Test pattern: white flash at every whole second"));
        QCOMPARE(sv->microphoneArray().back()->title(),
                 QStringLiteral("Test tone: 1 kHz for 150 ms at every whole second"));
        QCOMPARE(checkedLabels(sv->cameraArray()), QStringList{QStringLiteral("Automatic")});
        QCOMPARE(checkedLabels(sv->microphoneArray()), QStringList{QStringLiteral("Automatic")});
        QCOMPARE(checkedLabels(sv->countdownArray()), QStringList{QStringLiteral("Off")});
        QVERIFY(sv->switchMirror()->isChecked());
        // Row numbers start at 0, so the last row is one less than the count. The device lists
        // vary in length, which is why this row cannot be given as a fixed number.
        QCOMPARE(table->widgetForRow(table->numberOfRows() - 1), sv->cellMirror());
        QCOMPARE(sv->cellMirror()->title(), QStringLiteral("Mirror preview"));
        QCOMPARE(table->widgetForRow(1), sv->cellGain());
        QCOMPARE(table->widgetForRow(20), sv->cellHint());
        int next = 0;
        // The option rows of the three checkmark groups; 10 and 15 are left out because they are
        // titles. The 14 numbers match the 14 labels in order, for instance row 11 with rows[7],
        // "Lowest (save disk space)".
        for (int n : {3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18}) {
            auto* cell = qobject_cast<PreferencesCell*>(table->widgetForRow(n));
            QVERIFY(cell);
            // QCOMPARE evaluates its arguments once, so next moves on by exactly one label per
            // row.
            QCOMPARE(cell->title(), rows[next++]);
            QCOMPARE(cell->height(), 48);
        }
        QCOMPARE(sv->cellGain()->height(), 60);
        QCOMPARE(sv->cellHint()->height(), 48);
    }

    void optionRowStoresAndSaves_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("offset");  // of the field in the record and the file
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("label");
        // The bit rate is the 32-bit field at byte 8 and holds half the number on the label: 32k
        // is 16, 64k is 32, 128k is 64. The second case taps the row that is already checked,
        // which must still write the file.
        QTest::newRow("32k bps") << 16 << 8 << 16 << "32k bps";
        QTest::newRow("64k bps again") << 17 << 8 << 32 << "64k bps";
        QTest::newRow("128k bps") << 18 << 8 << 64 << "128k bps";
        // The video mode is at byte 24. Its values do not follow the order of the rows: row 4
        // stores 2 while row 6, further down, stores 0, so the value cannot be worked out from the
        // row number.
        QTest::newRow("320x240") << 4 << 24 << 2 << "Best performance (320x240)";
        QTest::newRow("on the fly") << 6 << 24 << 0 << "On the fly (low frame rate)";
        QTest::newRow("camera SD") << 7 << 24 << 4 << "Camera SD (640x480)";
        QTest::newRow("camera full HD") << 9 << 24 << 6 << "Camera Full HD (1920x1080)";
        // The image quality is at byte 28 and does follow its rows: the value is the row number
        // less 11, so row 11 gives 0 and row 14 gives 3.
        QTest::newRow("lowest") << 11 << 28 << 0 << "Lowest (save disk space)";
        QTest::newRow("best") << 14 << 28 << 3 << "Best ";
    }
    void optionRowStoresAndSaves() {
        QFETCH(int, row);
        QFETCH(int, offset);
        QFETCH(int, value);
        QFETCH(QString, label);
        SettingsView* sv = openSettings();
        // The launch has already written a settings file. With that one gone, the file read below
        // can only come from the tap.
        QFile::remove(settingsFile());
        tapRow(sv, row);

        AppConfig* config = app_->getAppConfig();
        int32_t stored;
        // Reads the field by its place in the record, so the same offset serves for the memory and
        // for the file. Moving a field within AppConfig breaks these cases, as it would break
        // files already saved.
        std::memcpy(&stored, reinterpret_cast<const char*>(config) + offset, 4);
        QCOMPARE(stored, value);
        const QByteArray file = readBytes(settingsFile());
        QCOMPARE(file, configBytes(*config));
        // The file is read as little-endian whatever the machine's own byte order, which pins the
        // stored format and not merely a copy of the memory.
        QCOMPARE(int32_t(get_le32(reinterpret_cast<const uint8_t*>(file.constData()) + offset)),
                 value);
        // The offset also tells which group the row belongs to: 8 is the bit rate, 24 the video
        // mode, and the remaining one, 28, the image quality.
        const QList<PreferencesCell*>& group = offset == 8    ? sv->bitrateArray()
                                               : offset == 24 ? sv->formatArray()
                                                              : sv->vbArray();
        QCOMPARE(checkedLabels(group), QStringList{label});
    }

    // With this system's FFmpeg (libx264 in it) the camera modes can be chosen; on one without,
    // their three rows are greyed with the reason under their titles and take no taps, and the
    // other rows go on as before.
    void cameraRowsWithoutTheirEncoder() {
        SettingsView* sv = openSettings();
        for (const PreferencesCell* cell : sv->formatArray()) {
            QVERIFY(cell->isEnabled());
            QVERIFY(cell->unavailableReason().isEmpty());
        }
        const QString reason = QStringLiteral("Not available: this FFmpeg has no libx264");
        // Stands in for a system without the encoder: the view is told the reason directly, so the
        // test needs no second FFmpeg build.
        sv->setCameraModesUnavailable(reason);
        for (int i = 0; i < sv->formatArray().size(); ++i) {
            const PreferencesCell* cell = sv->formatArray()[i];
            // The title decides which rows are expected to be grey: three of the seven start with
            // "Camera", and the other four must stay enabled with an empty reason and tool tip.
            const bool camera = cell->title().startsWith(QLatin1String("Camera"));
            QCOMPARE(cell->isEnabled(), !camera);
            QCOMPARE(cell->unavailableReason(), camera ? reason : QString());
            QCOMPARE(cell->toolTip(), camera ? reason : QString());
        }
        // Drawn grey with the reason: the row differs from its available self.
        PreferencesCell* hd = sv->formatArray()[5];
        QCOMPARE(hd->title(), QStringLiteral("Camera HD (1280x720)"));
        sv->table()->ensureWidgetVisible(hd);
        const QImage greyed = hd->grab().toImage();
        // An empty reason makes the row available again, which gives the second picture to compare
        // with. The reason is put back afterwards because the tap further down needs the row
        // greyed.
        hd->setUnavailable(QString());
        QVERIFY(hd->grab().toImage() != greyed);
        hd->setUnavailable(reason);

        QFile::remove(settingsFile());
        // Row 8 is the "Camera HD" cell handled above: the group's cells start at row 3, and 3 + 5
        // = 8. The tap must leave the record, the file and the checkmark as they were.
        tapRow(sv, 8);
        QCOMPARE(app_->getAppConfig()->videoMode, int32_t(VIDEO_MODE_240X320));
        QVERIFY(!QFile::exists(settingsFile()));
        QCOMPARE(checkedLabels(sv->formatArray()),
                 QStringList{QStringLiteral("Best performance (240x320)")});
        // Row 4 is an ordinary mode in the same group, so this shows that greying the camera rows
        // has not stopped the group from taking taps.
        tapRow(sv, 4);
        QCOMPARE(app_->getAppConfig()->videoMode, int32_t(VIDEO_MODE_320X240));
    }

    void sliderSnapsNearOne_data() {
        QTest::addColumn<int>("step");  // slider position in thousandths
        QTest::addColumn<float>("stored");
        QTest::addColumn<QString>("title");
        // Positions 0.01 away from 1 are pulled onto it, while those 0.03 away keep their own
        // value: 1010 becomes 1.00, but 1030 stays 1.03. The cases do not fix where between the
        // two the pull ends.
        QTest::newRow("1.01") << 1010 << 1.0f << "1.00";
        QTest::newRow("0.99") << 990 << 1.0f << "1.00";
        QTest::newRow("0.97") << 970 << 0.97f << "0.97";
        QTest::newRow("1.03") << 1030 << 1.03f << "1.03";
        QTest::newRow("3.5") << 3500 << 3.5f << "3.50";
        QTest::newRow("10") << 10000 << 10.0f << "10.00";
    }
    void sliderSnapsNearOne() {
        QFETCH(int, step);
        QFETCH(float, stored);
        QFETCH(QString, title);
        SettingsView* sv = openSettings();
        QFile::remove(settingsFile());
        // The user's move: QSlider's own setter, as a drag or a key press changes it.
        sv->gainControl()->QSlider::setValue(step);

        // QCOMPARE allows floats a tiny relative difference, far smaller than the 0.01 between a
        // snapped and an unsnapped value. The byte comparison of the file below is exact.
        QCOMPARE(app_->getAppConfig()->recordingGain, stored);
        // The control itself must have moved to the snapped value too; otherwise the handle would
        // stand at 1.01 while the record says 1.00.
        QCOMPARE(sv->gainControl()->value(), stored);
        QCOMPARE(sv->cellGain()->title(), title);
        QCOMPARE(readBytes(settingsFile()), configBytes(*app_->getAppConfig()));
    }

    void sliderDragSavesEveryStep() {
        SettingsView* sv = openSettings();
        SliderControl* slider = sv->gainControl();
        QFile::remove(settingsFile());
        QTest::mousePress(slider, Qt::LeftButton, {}, handleCentre(slider));
        // Moves 60 pixels to the right of the handle's place before the drag. The release on the
        // next line calls handleCentre() again, so it lands on the handle where it is by then and
        // does not pull it back to the start.
        QTest::mouseMove(slider, handleCentre(slider) + QPoint(60, 0));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, handleCentre(slider));
        // The default gain is 2.0, so a larger value shows that the drag reached the record.
        QVERIFY(app_->getAppConfig()->recordingGain > 2.0f);
        QCOMPARE(readBytes(settingsFile()), configBytes(*app_->getAppConfig()));
    }

    void titlesAndSwitchRowSaveNothing_data() {
        QTest::addColumn<int>("row");
        // The five titles of the record's groups, and row 20, which holds the switch. A tap at the
        // left of row 20 misses the switch itself and must not flip it.
        for (int n : {0, 2, 10, 15, 19, 20}) QTest::newRow(qPrintable(QString::number(n))) << n;
    }
    void titlesAndSwitchRowSaveNothing() {
        QFETCH(int, row);
        SettingsView* sv = openSettings();
        const QByteArray before = configBytes(*app_->getAppConfig());
        QFile::remove(settingsFile());
        tapRow(sv, row);
        QVERIFY(!QFile::exists(settingsFile()));
        QCOMPARE(configBytes(*app_->getAppConfig()), before);
        QVERIFY(sv->switchHint()->isChecked());
    }

    void sliderRowCopiesWithoutSaving() {
        SettingsView* sv = openSettings();
        // SliderControl's own setValue takes the gain as a float, unlike QSlider::setValue, which
        // takes thousandths and counts as the user's move. That leaves the slider at 3.25 and the
        // record at 2.0, a difference the tap on the row can then be seen to close.
        sv->gainControl()->setValue(3.25f);  // from code: no event, nothing stored yet
        QCOMPARE(app_->getAppConfig()->recordingGain, 2.0f);
        QFile::remove(settingsFile());
        tapRow(sv, 1);
        QCOMPARE(app_->getAppConfig()->recordingGain, 3.25f);
        QCOMPARE(sv->cellGain()->title(), QStringLiteral("3.25"));
        QVERIFY(!QFile::exists(settingsFile()));
    }

    void switchStoresAndSaves() {
        SettingsView* sv = openSettings();
        QFile::remove(settingsFile());
        click(sv->switchHint());
        QCOMPARE(app_->getAppConfig()->autoStartEncoding, 0u);
        // The switch is the four bytes from byte 20 of the file, low byte first, so 1 is written
        // as 01 00 00 00.
        QCOMPARE(readBytes(settingsFile()).mid(20, 4), QByteArray::fromHex("00000000"));
        click(sv->switchHint());
        QCOMPARE(app_->getAppConfig()->autoStartEncoding, 1u);
        QCOMPARE(readBytes(settingsFile()).mid(20, 4), QByteArray::fromHex("01000000"));
    }

    void aboutAndBack() {
        SettingsView* sv = openSettings();
        click(sv->navBar()->leftButton());
        QVERIFY(sv->aboutShown() && !sv->settingsShown());
        QVERIFY(sv->aboutUI()->isVisible());
        // The page as it was written, with the build's version in its own line.
        const QString text = sv->aboutUI()->textView()->toPlainText();
        QVERIFY2(
            text.contains(QStringLiteral("\nVersion %1\n").arg(QLatin1String(kKestrelVersion))),
            qPrintable(text));
        QVERIFY(!text.contains(QLatin1Char('@')));
        QVERIFY(text.startsWith(QStringLiteral("Kestrel\n")));
        QVERIFY(text.contains(QStringLiteral("Kestrel uses the FFmpeg libraries and Qt.")));
        QCOMPARE(sv->navBar()->title(), QStringLiteral("About"));
        QCOMPARE(visibleButtonTexts(sv->navBar()), QStringList{QStringLiteral("Back")});
        QVERIFY(sv->navBar()->leftButton()->backStyle());
        // The about page has no right button at all, hence the null check in place of a test for
        // visibility.
        QVERIFY(!sv->navBar()->rightButton());

        click(findButton(sv->navBar(), QStringLiteral("Back")));
        QVERIFY(sv->settingsShown() && !sv->aboutShown());
        QVERIFY(sv->table()->isVisible());
        QCOMPARE(sv->navBar()->title(), QStringLiteral("Settings"));
        QStringList buttons = visibleButtonTexts(sv->navBar());
        // Sorted so that the comparison does not depend on the order in which the bar's buttons
        // are found.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("About"), QStringLiteral("Done")}));
        QVERIFY(!sv->navBar()->leftButton()->backStyle());
    }

    // Escape goes back as the bar's back button does, wherever the keyboard is on the page:
    // from the settings to the main screen, from the about page to the settings.
    void escapeGoesBack_data() {
        QTest::addColumn<bool>("about");
        QTest::addColumn<bool>("clickFirst");  // into the page, which takes the keyboard there
        QTest::newRow("settings") << false << false;
        QTest::newRow("settings, after a tap on a row") << false << true;
        QTest::newRow("about") << true << false;
        QTest::newRow("about, after a click into the text") << true << true;
    }
    void escapeGoesBack() {
        QFETCH(bool, about);
        QFETCH(bool, clickFirst);
        SettingsView* sv = openSettings();
        // Taken after the launch, which may itself write the file, so that the later comparison
        // covers just the keys and clicks of this test.
        const QByteArray saved = readBytes(settingsFile());
        if (about) click(sv->navBar()->leftButton());
        QVERIFY(sv->aboutShown() == about);
        if (clickFirst) {
            if (about)
                click(sv->aboutUI()->textView()->viewport());
            else
                tapRow(sv, 0);  // a group title: changes nothing
        }

        pressKey(*app_, Qt::Key_Escape);
        // From the about page it takes two presses: the first must stop at the settings, the
        // second goes on to the main screen.
        if (about) {
            QCOMPARE(app_->currentScreen(), int(SCREEN_SETTINGS));
            QVERIFY(sv->settingsShown() && !sv->aboutShown());
            QCOMPARE(sv->navBar()->title(), QStringLiteral("Settings"));
            pressKey(*app_, Qt::Key_Escape);
        }
        QCOMPARE(app_->currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app_->mainView()->isVisible());
        QCOMPARE(readBytes(settingsFile()), saved);

        // Escape on the main screen stays there; the settings come back on the settings page.
        pressKey(*app_, Qt::Key_Escape);
        QCOMPARE(app_->currentScreen(), int(SCREEN_MAIN));
        click(app_->settingsButton());
        QCOMPARE(app_->currentScreen(), int(SCREEN_SETTINGS));
        QVERIFY(sv->settingsShown());
        pressKey(*app_, Qt::Key_Escape);
        QCOMPARE(app_->currentScreen(), int(SCREEN_MAIN));
    }

    void aboutPageIsReadOnly() {
        SettingsView* sv = openSettings();
        click(sv->navBar()->leftButton());
        QTextBrowser* text = sv->aboutUI()->textView();
        QVERIFY(text->toPlainText().contains(QStringLiteral("Kestrel")));
        QCOMPARE(text->geometry(), QRect(0, 0, 320, 410));
        QCOMPARE(text->document()->defaultFont().pixelSize(), 16);
        // The HTML holds the formatting as well as the words, so a change to either would show in
        // the comparison after the typing.
        const QString before = text->toHtml();
        click(text->viewport());
        QTest::keyClicks(text->viewport(), QStringLiteral("typed"));
        QTest::keyClick(text->viewport(), Qt::Key_Backspace);
        QVERIFY(text->isReadOnly());
        QCOMPARE(text->toHtml(), before);
    }

    void doneKeepsChangesForTheNextShowing() {
        SettingsView* sv = openSettings();
        tapRow(sv, 18);
        click(sv->switchHint());
        click(findButton(sv->navBar(), QStringLiteral("Done")));
        QCOMPARE(app_->currentScreen(), int(SCREEN_MAIN));

        click(app_->settingsButton());
        QCOMPARE(app_->currentScreen(), int(SCREEN_SETTINGS));
        // Leaving and returning within one run must reuse the same view; the checks below go
        // through the old pointer and depend on that.
        QCOMPARE(app_->settingsView(), sv);
        QVERIFY(sv->settingsShown());
        QCOMPARE(checkedLabels(sv->bitrateArray()), QStringList{QStringLiteral("128k bps")});
        QVERIFY(!sv->switchHint()->isChecked());
    }

    // A bit rate outside the table (a damaged or foreign file) is the default in memory: the
    // movie would otherwise have no sound. The file keeps its bytes until the next change.
    // The window's own choices are kept in a file of their own: the record's file stays the
    // same 32 bytes, and the next start finds each choice again.
    void windowChoicesSaveToTheirOwnFile_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("camera") << "camera";
        QTest::newRow("microphone") << "microphone";
        QTest::newRow("countdown") << "countdown";
        QTest::newRow("mirror") << "mirror";
    }
    void windowChoicesSaveToTheirOwnFile() {
        QFETCH(QString, what);
        SettingsView* sv = openSettings();
        const QByteArray record = readBytes(settingsFile());
        // The launch has written the record at its full size, so the later comparison with these
        // bytes has something to compare.
        QCOMPARE(record.size(), 32);
        PreferencesTable* table = sv->table();
        const auto rowOf = [&](QWidget* w) { return table->rowNumberOf(w); };
        if (what == QLatin1String("camera")) {
            // The last row of each list is chosen because it exists on any machine: the test
            // pattern, the test tone and the longest-standing countdown entry do not depend on
            // connected devices. Its number is asked of the table, since the lists before it vary
            // in length.
            tapRow(sv, rowOf(sv->cameraArray().back()));
        } else if (what == QLatin1String("microphone")) {
            tapRow(sv, rowOf(sv->microphoneArray().back()));
        } else if (what == QLatin1String("countdown")) {
            tapRow(sv, rowOf(sv->countdownArray().back()));
        } else {
            click(sv->switchMirror());
        }
        const WindowSettings saved = loadWindowSettings(windowSettingsPath());
        // rfind with a start of 0 can match only at the beginning, so this asks whether the path
        // starts with the temporary home. It makes sure that the test does not write to the
        // settings of the person running it.
        QVERIFY(windowSettingsPath().rfind(home_->path().toStdString(), 0) == 0);
        // Each case changes one choice, and the other three must still have their defaults:
        // "auto", "auto", 0 seconds and the mirror on. A tap that also disturbed a neighbouring
        // choice would show here.
        QCOMPARE(saved.camera, std::string(what == QLatin1String("camera") ? "test" : "auto"));
        QCOMPARE(saved.microphone,
                 std::string(what == QLatin1String("microphone") ? "tone" : "auto"));
        QCOMPARE(saved.countdownSeconds, what == QLatin1String("countdown") ? 10 : 0);
        QCOMPARE(saved.mirrorPreview, what != QLatin1String("mirror"));
        QCOMPARE(readBytes(settingsFile()), record);
        // Used at once, and again at the next start.
        if (what == QLatin1String("camera")) QCOMPARE(app_->cameraId(), std::string("test"));
        if (what == QLatin1String("microphone"))
            QCOMPARE(app_->microphoneId(), std::string("tone"));
        // Builds a second app in the same home, which stands for the next start. The old view goes
        // with the old app, so sv is replaced, and table and rowOf, which still refer to the old
        // one, must not be used from here on.
        sv = openSettings();
        QCOMPARE(app_->windowSettings().camera, saved.camera);
        QCOMPARE(app_->windowSettings().microphone, saved.microphone);
        QCOMPARE(app_->windowSettings().countdownSeconds, saved.countdownSeconds);
        QCOMPARE(sv->switchMirror()->isChecked(), saved.mirrorPreview);
        QCOMPARE(checkedLabels(sv->countdownArray()).size(), 1);
        if (what == QLatin1String("camera")) {
            QCOMPARE(app_->cameraId(), std::string("test"));
            QCOMPARE(checkedLabels(sv->cameraArray()),
                     QStringList{sv->cameraArray().back()->title()});
        }
    }

    // A chosen device that is not there at the start gives way to the default, which the window
    // says; the choice stays for when the device is back. A damaged file is the defaults.
    void aChosenDeviceThatIsGoneFallsBack_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("said");
        QTest::newRow("camera gone")
            << QByteArray("[devices]\ncamera=/dev/video-not-here\n")
            << "The camera chosen in Settings (/dev/video-not-here) is not connected: the "
               "default camera is used.";
        QTest::newRow("microphone gone")
            << QByteArray("[devices]\nmicrophone=alsa_input.not-here\n")
            << "The microphone chosen in Settings (alsa_input.not-here) is not connected: the "
               "default microphone is used.";
        QTest::newRow("damaged") << QByteArray("\x00\xff[devices\ncamera\x01=\x02\n") << "";
    }
    void aChosenDeviceThatIsGoneFallsBack() {
        QFETCH(QByteArray, file);
        QFETCH(QString, said);
        const QString path = QString::fromStdString(windowSettingsPath());
        // The app has not run in this home yet, so the folder may be lacking, and QFile does not
        // create folders.
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file) == file.size());
        out.close();
        // Not openSettings(): the message has to be read straight after the launch, before a click
        // on the settings button.
        app_ = std::make_unique<MainApp>();
        app_->applicationDidFinishLaunching();
        QCOMPARE(app_->shownMessage(), said);
        // Nothing of this machine's: the defaults are the test pattern and, without a sound
        // server's inputs, silence or the first input.
        QCOMPARE(app_->cameraId(), resolveCamera("auto").id);
        QCOMPARE(app_->microphoneId(), resolveMicrophone("auto").id);
        // The fallback is for this run alone. If the launch wrote the default back, the choice
        // would be lost when the device returned.
        QCOMPARE(readBytes(path), file);
    }

    // An input that appears or goes is in the list, or out of it, the next time the settings
    // are shown, as the sound server has it.
    void theMicrophonesFollowTheSoundServer() {
        if (qEnvironmentVariableIsEmpty("KESTREL_TEST_AUDIO_SERVER"))
            QSKIP("needs the tests' sound server (scripts/test-audio-server)");
        SettingsView* sv = openSettings();
        const auto listed = [sv] {
            for (const PreferencesCell* c : sv->microphoneArray())
                if (c->title() == QLatin1String("KestrelPlugged")) return true;
            return false;
        };
        // Leaves the settings and enters them again, since the list is brought up to date when the
        // screen is shown. The QTRY checks return from this lambda only, so after a failure here
        // the test itself runs on.
        const auto showAgain = [this, sv] {
            sv->navigationBarButtonClicked(0);
            QTRY_COMPARE(app_->currentScreen(), int(SCREEN_MAIN));
            click(app_->settingsButton());
            QTRY_COMPARE(app_->currentScreen(), int(SCREEN_SETTINGS));
        };
        QVERIFY(!listed());
        QProcess pactl;
        // Adds an input to the running sound server by remapping the monitor of kestrel_null,
        // which that server must already have. The description given here is the title that
        // listed() looks for.
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                     QStringLiteral("source_name=kestrel_plugged"),
                     QStringLiteral("master=kestrel_null.monitor"),
                     QStringLiteral("source_properties=device.description=KestrelPlugged")});
        QVERIFY(pactl.waitForFinished(10000) && pactl.exitCode() == 0);
        // pactl prints the number of the module it loaded; unloading needs that number to remove
        // this module and no other.
        const QString module = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
        showAgain();
        // Kept and checked only after the module is unloaded. A failing QVERIFY returns at once,
        // and would leave the extra input in the server for later tests.
        const bool plugged = listed();
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module});
        QVERIFY(pactl.waitForFinished(10000) && pactl.exitCode() == 0);
        QVERIFY(plugged);
        showAgain();
        QVERIFY(!listed());
    }

    void unknownBitrateIsTheDefault() {
        AppConfig stored = defaultAppConfig();
        // The rows store 16, 32 or 64, so 48 matches none of them. Memory must then hold 32, shown
        // as 64k, while the file still has 48.
        stored.audioBitrate = 48;
        const QString file = home_->makeMedia() + "/.camera.d";
        writeBytes(file, configBytes(stored));
        // The file has to be in place before this call, because the record is read when the app
        // starts.
        SettingsView* sv = openSettings();
        QCOMPARE(checkedLabels(sv->bitrateArray()), QStringList{QStringLiteral("64k bps")});
        QCOMPARE(app_->getAppConfig()->audioBitrate, 32);
        QCOMPARE(readBytes(file), configBytes(stored));
        tapRow(sv, 17);
        QCOMPARE(checkedLabels(sv->bitrateArray()), QStringList{QStringLiteral("64k bps")});
        QCOMPARE(app_->getAppConfig()->audioBitrate, 32);
    }

    // On a disk that has become read-only, a change of setting holds in the window but cannot be
    // kept: that is said, with the file and the cause. Record then names the cause too, also
    // when the media folder has gone meanwhile and cannot be made again.
    void unsavableSettingsAndRecordingsAreSaid_data() {
        QTest::addColumn<bool>("folderGone");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("folder there") << false
                                      << QStringLiteral(
                                             "No recording can be made in %1 "
                                             "(Read-only file system).");
        QTest::newRow("folder gone")
            << true
            << QStringLiteral(
                   "No recording can be made: the folder %1 cannot be made "
                   "(Read-only file system).");
    }
    void unsavableSettingsAndRecordingsAreSaid() {
        QFETCH(bool, folderGone);
        QFETCH(QString, refusal);
        testsupport::SmallDisk disk(4 << 20);
        if (!disk.mounted()) QSKIP("mounting a small disk needs root");
        // Set before the app is built, so that its media folder and settings file are made on the
        // small disk.
        qputenv("HOME", QByteArray::fromStdString(disk.path()));  // TempHome puts it back
        const QString media = QString::fromStdString(disk.path()) + "/Media/Kestrel";
        SettingsView* sv = openSettings();
        QVERIFY(QFile::exists(media + "/.camera.d"));
        // The folder must be removed while the disk can still be written to; after makeReadOnly()
        // the removal would fail as well.
        if (folderGone)
            QVERIFY(QDir(QString::fromStdString(disk.path()) + "/Media").removeRecursively());
        QVERIFY(disk.makeReadOnly());

        tapRow(sv, 14);
        QCOMPARE(app_->getAppConfig()->imageQuality, 3);
        // With the folder there, writing the file fails and the system's error is the whole cause.
        // With it gone, the step before that fails, making the folder, so the cause names the
        // folder and puts the system's error in brackets.
        const QString cause =
            folderGone
                ? QStringLiteral("the folder %1 cannot be made (Read-only file system)").arg(media)
                : QStringLiteral("Read-only file system");
        QCOMPARE(app_->shownMessage(), QStringLiteral("The settings could not be saved to %1: %2.")
                                           .arg(media + "/.camera.d", cause));

        // Recording is started from the main screen, so the app is taken back there first.
        app_->makeACoolMoveFrom(SCREEN_SETTINGS, SCREEN_MAIN);
        app_->myStartButtonPressed();
        // Waits for the attempt to end, up to 30 seconds, before looking for the refusal. The
        // refusal must also replace the message about the settings, which was still showing.
        QTRY_COMPARE_WITH_TIMEOUT(app_->activity(), MainApp::Activity::Idle, 30000);
        QTRY_COMPARE(app_->shownMessage(), refusal.arg(media));
    }

  private:
    // Starts the app anew and opens its settings by the button. The new MainApp is constructed
    // before the assignment destroys the old one, and launched after that. The returned view
    // belongs to the app: it is good until the next call or cleanup(). This helper is outside the
    // slots, so Qt Test does not run it as a test.
    SettingsView* openSettings() {
        app_ = std::make_unique<MainApp>();
        app_->applicationDidFinishLaunching();
        click(app_->settingsButton());
        return app_->settingsView();
    }

    QString settingsFile() const { return home_->media() + "/.camera.d"; }

    // Returns the titles in row order, and an empty list when nothing is checked.
    static QStringList checkedLabels(const QList<PreferencesCell*>& cells) {
        QStringList labels;
        for (const PreferencesCell* c : cells)
            if (c->isChecked()) labels << c->title();
        return labels;
    }

    // A tap at the left of the row, where neither the slider nor the switch lies.
    static void tapRow(SettingsView* sv, int n) {
        QWidget* row = sv->table()->widgetForRow(n);
        // A failure here returns from this helper alone: it is recorded, but the calling test
        // carries on with its next line.
        QVERIFY(row);
        // The table scrolls, so a row far down must be brought into view before it can be clicked.
        sv->table()->ensureWidgetVisible(row);
        click(row, QPoint(20, row->height() / 2));
    }

    static QPoint handleCentre(SliderControl* slider) {
        // The qualified call gives the position in thousandths, in the same unit as minimum() and
        // maximum(); the control's own value() is the gain. t is the share of the range covered,
        // from 0 to 1.
        const double t = double(slider->QSlider::value() - slider->minimum()) /
                         double(slider->maximum() - slider->minimum());
        // The handle's centre travels between 12 pixels from either end. At a width of 220 that is
        // 196 pixels of travel: x is 12 at the minimum, 110 halfway and 208 at the maximum.
        return QPoint(12 + int(t * (slider->width() - 24)), slider->height() / 2);
    }

    // Declared before app_, so that when the test object is destroyed the app goes first, in the
    // same order as in cleanup().
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<MainApp> app_;
};

// Q_OBJECT is used in a source file here, so the code moc generates for it has to be included
// below; without that include the class would not link.
KESTREL_UI_TEST_MAIN(SettingsTest)
#include "tst_settings.moc"
