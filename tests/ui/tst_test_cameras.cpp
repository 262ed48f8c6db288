// The window with GStreamer's cameras (as where Qt's GStreamer backend is asked for): the virtual
// ones of the tests' GStreamer device provider (tests/support/gst_test_cameras.c), which ctest
// makes GStreamer see. A camera mode on a camera that gives less than the mode records what it
// gives, scaled, and the window says so.

#include <QtTest>

#include "platform/devices.h"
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

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(TestCamerasTest)
#include "tst_test_cameras.moc"
