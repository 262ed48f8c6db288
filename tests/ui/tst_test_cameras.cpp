// The window with GStreamer's cameras (as where Qt's GStreamer backend is asked for): the virtual
// ones of the tests' GStreamer device provider (tests/support/gst_test_cameras.c), which ctest
// makes GStreamer see. A camera mode on a camera that gives less than the mode records what it
// gives, scaled, and the window says so.

#include <QtTest>

#include <algorithm>

#include "platform/devices.h"
#include "ui/preferences_table.h"
#include "ui/settings_view.h"
#include "workflow_support.h"

class TestCamerasTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() { home_.reset(); }

    void smallerCameraIsScaledAndSaid() {
        QString id;
        for (const DeviceInfo& device : listCameras())
            if (device.description == "Kestrel test camera SD")
                id = QString::fromStdString(device.id);
        if (id.isEmpty()) QSKIP("the GStreamer test cameras are not seen");
        writeSettings(*home_, VIDEO_MODE_CAMERA_HD, 1);
        LaunchOptions options = testDevices();
        options.camera = id;
        RecordingMainApp app(options);
        app.applicationDidFinishLaunching();

        const QString notice =
            QStringLiteral("The camera gives at most 640x480: the movie is scaled up to 1280x720.");
        QString shownWhileRecording;
        QTimer::singleShot(2500, [&] {
            shownWhileRecording = app.shownMessage();
            pressCaptureStop(app);
        });
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, 60000));
        QCOMPARE(shownWhileRecording, notice);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QCOMPARE(facts.videoCodec, QStringLiteral("h264"));
        QCOMPARE(facts.width, 1280);
        QCOMPARE(facts.height, 720);
    }

    // A camera plugged in while the settings are shown is in the list at once, and can be
    // chosen; unplugged, it leaves the list, and the default camera is used until it is back.
    void aCameraPluggedInJoinsTheSettings() {
        const auto pluggedRow = [](const QList<PreferencesCell*>& rows) {
            const auto at = std::find_if(rows.begin(), rows.end(), [](const PreferencesCell* c) {
                return c->title() == QLatin1String("Kestrel test camera plugged in");
            });
            return at == rows.end() ? nullptr : *at;
        };
        const auto plugged = [&](const QList<PreferencesCell*>& rows) {
            return pluggedRow(rows) != nullptr;
        };
        QTemporaryDir plugs;
        qputenv("KESTREL_TEST_CAMERAS_PLUG_DIR", plugs.path().toUtf8());
        MainApp app;
        app.applicationDidFinishLaunching();
        if (listCameras().size() < 2) QSKIP("the GStreamer test cameras are not seen");
        click(app.settingsButton());
        SettingsView* sv = app.settingsView();
        QVERIFY(!plugged(sv->cameraArray()));
        const std::string before = app.cameraId();

        QFile plug(plugs.filePath(QStringLiteral("plugged")));
        QVERIFY(plug.open(QIODevice::WriteOnly));
        plug.close();
        QTRY_VERIFY_WITH_TIMEOUT(plugged(sv->cameraArray()), 10000);
        PreferencesCell* row = pluggedRow(sv->cameraArray());
        sv->tableRowSelected(sv->table()->rowNumberOf(row));
        const std::string chosen = app.windowSettings().camera;
        QCOMPARE(app.cameraId(), chosen);
        QVERIFY(chosen != before);

        QVERIFY(plug.remove());
        QTRY_VERIFY_WITH_TIMEOUT(!plugged(sv->cameraArray()), 10000);
        QCOMPARE(sv->cameraArray().front()->isChecked(), true);
        QCOMPARE(app.cameraId(), before);
        // The choice stays, for when it is back.
        QCOMPARE(app.windowSettings().camera, chosen);
        QVERIFY(plug.open(QIODevice::WriteOnly));
        plug.close();
        QTRY_VERIFY_WITH_TIMEOUT(plugged(sv->cameraArray()), 10000);
        QCOMPARE(app.cameraId(), chosen);
        QVERIFY(pluggedRow(sv->cameraArray())->isChecked());
        qunsetenv("KESTREL_TEST_CAMERAS_PLUG_DIR");
    }

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(TestCamerasTest)
#include "tst_test_cameras.moc"
