// Blanking and suspend held off through the application: the desktop (a stand-in on a D-Bus
// daemon of the test's own, which both buses name) holds one inhibition from Record until the
// movie is encoded, and none once the application is idle again.

#include <QtTest>

#include <cstdlib>

#include "tests/support/inhibit_fixture.h"
#include "workflow_support.h"

class InhibitTest : public QObject {
    Q_OBJECT

  public:
    // Before anything in the application asks for a bus.
    InhibitTest() {
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().toUtf8());
        desktop_ = std::make_unique<inhibittest::Desktop>(bus_);
    }

  private slots:
    void initTestCase() {
        QVERIFY2(!bus_.address().isEmpty(), "dbus-daemon did not start");
        QVERIFY(desktop_->ready());
    }

    void recordingAndItsEncodingHoldOffSleep() {
        TempHome home;
        writeSettings(home, VIDEO_MODE_240X320, 1);  // stored, then encoded at once
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QCOMPARE(desktop_->cookies(), QStringList());

        QVERIFY(pressRecord(app));
        QCOMPARE(app.activity(), MainApp::Activity::Recording);
        const QStringList recording{QStringLiteral("Kestrel\tRecording")};
        QCOMPARE(desktop_->cookies(), recording);
        QCOMPARE(desktop_->openInhibitors(),
                 QStringList{QStringLiteral("sleep:idle\tKestrel\tRecording\tblock")});

        // Held through the finalising and the encoding, looked at as each is published.
        StateLog log(app);
        QStringList whileFinalising, whileEncoding;
        log.onFirst(QStringLiteral("finalising"), [&] { whileFinalising = desktop_->cookies(); });
        log.onFirst(QStringLiteral("encoding"), [&] { whileEncoding = desktop_->cookies(); });
        const QString project = QString::fromStdString(app.lastProjectPath());
        QVERIFY(
            serveUntil([&] { return QFileInfo(project + "/audio.dat").size() > 16000; }, 60000));
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil(
            [&] {
                return app.activity() == MainApp::Activity::Idle &&
                       mediaEntries(home, ".mp4").size() == 1;
            },
            120000));
        QVERIFY(log.seen(QStringLiteral("encoding")));
        QCOMPARE(whileFinalising, recording);
        QCOMPARE(whileEncoding, recording);

        QCOMPARE(desktop_->cookies(), QStringList());
        QCOMPARE(desktop_->openInhibitors(), QStringList());
        const QStringList events = desktop_->events();
        QCOMPARE(events.filter(QRegularExpression(QStringLiteral("^inhibit "))).size(), 1);
        QVERIFY2(events.contains(QStringLiteral("uninhibit 41")), qPrintable(events.join('\n')));
    }

  private:
    inhibittest::PrivateBus bus_;
    std::unique_ptr<inhibittest::Desktop> desktop_;
};

KESTREL_UI_TEST_MAIN(InhibitTest)
#include "tst_inhibit.moc"
