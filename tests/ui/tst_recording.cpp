// Recording through the application with the real engine on the test pattern and the test tone:
// Record, Stop, the finalising and encoding sheets, the live road, and quitting mid-recording.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "capture/photo.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/playback.h"
#include "platform/stop_signals.h"
#include "platform/window_settings.h"
#include "tests/support/mjpeg_server.h"
#include "ui/amptitude_view.h"
#include "ui/sound_meter.h"
#include "workflow_support.h"

namespace {

constexpr int kLongWaitMs = 60000;  // finalising and encoding on a loaded machine

// The project folder holds everything a recording leaves: sound, gain history, pictures, info.
void verifyCompleteProject(const QString& folder, double atLeastSeconds) {
    QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
    QCOMPARE(QFileInfo(folder + "/info.dat").size(), qint64(32));
    QVERIFY2(projectSeconds(folder) >= atLeastSeconds,
             qPrintable(QString::number(projectSeconds(folder))));
    QVERIFY(QFileInfo(folder + "/audio-gain.dat").size() > 0);
    QVERIFY(QFileInfo(folder + "/video-1.dat").size() > 0);
    QCOMPARE(projectResumePoint(folder), 0);
}

}  // namespace

class RecordingTest : public QObject {
    Q_OBJECT

  private:
    static constexpr int64_t kMB = 1000 * 1000;
    bool mounted_ = false;

    // A 320 MiB tmpfs as ~/Media.
    bool mountSmallMedia() {
        const QByteArray media = (home_->path() + "/Media").toUtf8();
        if (!QDir().mkpath(QString::fromUtf8(media))) return false;
        mounted_ = ::mount("tmpfs", media.constData(), "tmpfs", 0, "size=320m,mode=0755") == 0;
        return mounted_;
    }
    static bool occupy(const QString& path, int64_t bytes) {
        const int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool ok = ::posix_fallocate(fd, 0, off_t(bytes)) == 0;
        ::close(fd);
        return ok;
    }
    bool leaveFree(int64_t bytes) {
        struct statvfs st;
        const QByteArray media = (home_->path() + "/Media").toUtf8();
        if (::statvfs(media.constData(), &st) != 0) return false;
        const int64_t free = int64_t(st.f_bavail) * int64_t(st.f_frsize);
        return occupy(home_->path() + "/Media/filler", free - bytes);
    }

    static bool pactl(const QStringList& arguments) {
        QProcess p;
        p.start(QStringLiteral("pactl"), arguments);
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }
    // The index of this process's recording stream on the sound server; empty while none.
    static QString ourSourceOutput() {
        QProcess p;
        p.start(QStringLiteral("pactl"), {"list", "source-outputs"});
        if (!p.waitForFinished(10000)) return {};
        QString index;
        const QString pid = QString::number(QCoreApplication::applicationPid());
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
            const QString l = line.trimmed();
            if (l.startsWith(QLatin1String("Source Output #"))) index = l.mid(15);
            if (l == QStringLiteral("application.process.id = \"%1\"").arg(pid)) return index;
        }
        return {};
    }

  private slots:
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() {
        if (mounted_) ::umount2((home_->path() + "/Media").toUtf8().constData(), MNT_DETACH);
        mounted_ = false;
        home_.reset();
    }

    // The window on a nearly full disk (a real small one: a tmpfs in place of ~/Media): Record is
    // refused with a message and nothing starts.
    void almostFullDiskRefusesRecord() {
        QVERIFY(mountSmallMedia());
        QVERIFY(leaveFree(150 * kMB));
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        click(app.startButton());
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QVERIFY2(app.shownMessage().startsWith("The disk is almost full ("),
                 qPrintable(app.shownMessage()));
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
    }

    // The disk runs low during a recording: it stops as Stop would, the window says when, and
    // what was recorded becomes a movie.
    void diskRunningLowStopsTheRecording() {
        QVERIFY(mountSmallMedia());
        QVERIFY(leaveFree(260 * kMB));
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(pressRecord(app));
        QCOMPARE(app.activity(), MainApp::Activity::Recording);
        QTest::qWait(2000);  // what is recorded
        QVERIFY(occupy(home_->path() + "/Media/filler2", 70 * kMB));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY2(app.shownMessage().startsWith("The disk is almost full: the recording was stopped "
                                               "at 0:"),
                 qPrintable(app.shownMessage()));
        QCOMPARE(mediaEntries(*home_, ".mp4").size(), 1);
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
    }

    // A microphone that cannot start: nothing is recorded, so the recording ends without a Stop
    // press, no empty movie or project is left, and the window says so.
    void microphoneThatCannotStart() {
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        LaunchOptions devices = testDevices();
        devices.microphone = QStringLiteral("no_such_microphone");
        RecordingMainApp app(devices);
        app.applicationDidFinishLaunching();
        click(app.startButton());
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QCOMPARE(app.shownMessage(),
                 QStringLiteral("The microphone could not start: nothing was recorded."));
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
    }

    // A camera the user named that cannot start: nothing is recorded, the window says so and
    // goes back to the library; the test pattern is never put in its place.
    void cameraThatCannotStart() {
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        LaunchOptions devices = testDevices();
        devices.camera = QStringLiteral("no_such_camera");
        RecordingMainApp app(devices);
        app.applicationDidFinishLaunching();
        click(app.startButton());
        QVERIFY(serveUntil(
            [&] {
                return app.activity() == MainApp::Activity::Idle &&
                       app.currentScreen() == int(SCREEN_MAIN);
            },
            kLongWaitMs));
        QCOMPARE(
            app.shownMessage(),
            QStringLiteral("The camera no_such_camera could not start: nothing was recorded."));
        QVERIFY(!app.camera().isPreviewing());
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
    }

    // Mode 3 with auto-start: capture screen, Stop after 3 s, the finalising sheet as soon as
    // both threads have ended, encoding, the sheet gone at 101, and the movie in the library.
    void storeRoadRecordsFinalisesAndEncodes() {
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QCOMPARE(app.microphoneId(), std::string("tone"));
        QCOMPARE(app.cameraId(), std::string("test"));
        // The job, which follows the recording from its start, is held in its first sound step
        // until the refusals below have been tried: a short project's job could otherwise be
        // done, its folder gone, before they are, while its end is still on its way to the
        // window.
        JobGate gate(app, 1);

        QVERIFY(pressRecord(app));
        QCOMPARE(app.currentScreen(), int(SCREEN_CAPTURE));
        QCOMPARE(app.activity(), MainApp::Activity::Recording);
        QVERIFY(app.captureView()->cameraView()->isRunning());
        QVERIFY(app.camera().isPreviewing());
        const QString project = QString::fromStdString(app.lastProjectPath());
        QVERIFY2(project.startsWith(home_->media() + "/Cam-") && project.endsWith(".proj"),
                 qPrintable(project));
        // A second Record while one runs changes nothing.
        app.myStartButtonPressed();
        QCOMPARE(QString::fromStdString(app.lastProjectPath()), project);

        QTest::qWait(3000);
        QVERIFY(QFileInfo(project + "/audio.dat").size() > 16000);  // sound goes to disk meanwhile
        // What the finalising sheet shows is looked at the moment it is published: the store
        // may close, and the job start, right after.
        StateLog log(app);
        bool finalisingChecked = false;
        log.onFirst(QStringLiteral("finalising main sheet \"Finalizing buffer ...\""), [&] {
            ActionSheet* sheet = app.sheetEncoding();
            QVERIFY(sheet && sheet->isVisible());
            QCOMPARE(sheet->title(), QStringLiteral("Finalizing buffer ..."));
            QCOMPARE(sheet->buttonTitles(), QStringList{QStringLiteral("Stop")});
            QCOMPARE(sheet->destructiveButton(), 1);
            QVERIFY(app.progressView());
            QCOMPARE(app.progressView()->size(), QSize(255, 20));
            // Both threads have ended: what is left is the pictures still waiting.
            QVERIFY(app.progressView()->ampFraction() >= 0.5f);
            QVERIFY(app.progressView()->ampFraction() <= 1.0f);
            QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
            QVERIFY(!app.captureView());
            QVERIFY(!app.camera().isPreviewing());
            finalisingChecked = true;
        });
        QVERIFY(pressCaptureStop(app));
        QCOMPARE(app.calls.back().op, QStringLiteral("stopCapturing"));

        QElapsedTimer clock;
        clock.start();
        qint64 threadsEnded = -1, sheetShown = -1;
        bool captureLeftEarly = false;
        QVERIFY(serveUntil(
            [&] {
                const bool ended = app.recorder()->threadsDone();
                if (ended && threadsEnded < 0) threadsEnded = clock.elapsed();
                if (app.sheetEncoding()) {
                    sheetShown = clock.elapsed();
                    return true;
                }
                if (!ended && app.currentScreen() != SCREEN_CAPTURE) captureLeftEarly = true;
                return false;
            },
            kLongWaitMs, 5));
        QVERIFY(!captureLeftEarly);
        QVERIFY2(threadsEnded >= 0, "the sheet came before both threads had ended");
        // The sheet follows the threads' end as an event, not at a timer's next tick.
        QVERIFY2(sheetShown - threadsEnded <= 250,
                 qPrintable(QStringLiteral("sheet %1 ms after the threads ended")
                                .arg(sheetShown - threadsEnded)));
        QVERIFY2(finalisingChecked, qPrintable(log.states.join(QLatin1Char('\n'))));

        // The sound after a stored recording, where there is an output to play it on.
        QVERIFY(app.soundAfterRecording());
        QCOMPARE(app.soundAfterRecording()->started(), audioOutputAvailable());
        if (audioOutputAvailable()) QTRY_VERIFY(app.soundAfterRecording()->hasPlayed());

        // The sheet is modal: taps land on it, and Record, Settings and the library are refused.
        if (app.sheetEncoding()) {
            const QPoint record =
                app.startButton()->mapTo(app.mainWindow(), app.startButton()->rect().center());
            QWidget* under = app.mainWindow()->childAt(record);
            QVERIFY(under &&
                    (under == app.sheetEncoding() || app.sheetEncoding()->isAncestorOf(under)));
            app.myStartButtonPressed();
            app.mySettingsButtonPressed();
            QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
            const size_t calls = app.calls.size();
            app.encodingProj(project, 1);
            app.removeProj(project);
            QVERIFY(QFileInfo(project).isDir());
            QCOMPARE(app.activity() == MainApp::Activity::Finalising ||
                         app.activity() == MainApp::Activity::Encoding,
                     true);
            QCOMPARE(app.calls.size(), calls + 2);  // heard, and refused
        }
        gate.release();

        std::vector<float> fractions;  // the encoding's
        QVERIFY(serveUntil(
            [&] {
                if (log.seen(QStringLiteral("idle main"))) return true;
                if (app.sheetEncoding() && app.sheetEncoding()->title() == "Encoding ..." &&
                    app.progressView())
                    fractions.push_back(app.progressView()->ampFraction());
                return false;
            },
            kLongWaitMs));
        QVERIFY(!app.sheetEncoding());
        QVERIFY2(log.seen(QStringLiteral("encoding main sheet \"Encoding ...\"")),
                 qPrintable(log.states.join('\n')));
        QCOMPARE(app.encodingJob()->progress(), 101);
        for (size_t i = 0; i < fractions.size(); ++i) {
            QVERIFY(fractions[i] >= 0.0f && fractions[i] <= 1.0f);
            if (i) QVERIFY(fractions[i] >= fractions[i - 1]);
        }
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(app.lastJobRecord().fromBeginning, 1);
        QCOMPARE(QString::fromUtf8(app.lastJobRecord().projectPath), project);

        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        QVERIFY(app.getFileTable()->fileList().contains(movies[0]));
        QVERIFY(app.getFileTable()->fileList().filter(".proj").isEmpty());
        // The new movie is the row marked for the user.
        QCOMPARE(app.getFileTable()->fileList().value(app.getFileTable()->markedRow()), movies[0]);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QCOMPARE(facts.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(facts.audioCodec, QStringLiteral("aac"));
        QCOMPARE(facts.width, 240);
        QCOMPARE(facts.height, 320);
        QVERIFY2(facts.audioDuration > 2.4 && facts.audioDuration < 4.5,
                 qPrintable(QString::number(facts.audioDuration)));

        // Record works again afterwards, with a project of its own.
        QVERIFY(pressRecord(app));
        QCOMPARE(app.activity(), MainApp::Activity::Recording);
        QVERIFY(QString::fromStdString(app.lastProjectPath()) != project);
        QVERIFY(!app.soundAfterRecording());  // the last one's player is let go
        QVERIFY(pressCaptureStop(app));
    }

    // Auto-start off starts no job, Stop on the finalising sheet or not; on, the job starts
    // (and, told to stop, stops at once with the project kept).
    void finalisingStopAndAutoStart_data() {
        QTest::addColumn<int>("autoStart");
        QTest::addColumn<bool>("pressStop");
        QTest::addColumn<bool>("jobStarts");
        QTest::addColumn<bool>("projectKept");
        QTest::newRow("auto-start off, Stop while finalising") << 0 << true << false << true;
        QTest::newRow("auto-start off, no Stop") << 0 << false << false << true;
        QTest::newRow("auto-start on, Stop while finalising") << 1 << true << true << true;
        QTest::newRow("auto-start on, no Stop") << 1 << false << true << false;
    }
    void finalisingStopAndAutoStart() {
        QFETCH(int, autoStart);
        QFETCH(bool, pressStop);
        QFETCH(bool, jobStarts);
        QFETCH(bool, projectKept);
        writeSettings(*home_, VIDEO_MODE_240X320, autoStart);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();

        QVERIFY(pressRecord(app));
        const QString project = QString::fromStdString(app.lastProjectPath());
        QTest::qWait(2000);
        // The user presses the sheet's Stop as soon as "Finalizing buffer ..." shows.
        StateLog log(app);
        bool pressed = false;
        log.onFirst(QStringLiteral("finalising main sheet \"Finalizing buffer ...\""), [&] {
            QCOMPARE(app.activity(), MainApp::Activity::Finalising);
            if (!pressStop) return;
            QVERIFY(pressButton(app.sheetEncoding(), QStringLiteral("Stop")));
            QVERIFY(app.finalisingStopped());
            QVERIFY(app.sheetEncoding());  // it stays until the store is closed
            pressed = true;
        });
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return log.seen(QStringLiteral("Finalizing buffer ...")); },
                           kLongWaitMs, 5));
        QCOMPARE(pressed, pressStop);

        QVERIFY(serveUntil([&] { return log.seen(QStringLiteral("idle main")); }, kLongWaitMs));
        QVERIFY(!app.sheetEncoding());
        QCOMPARE(log.seen(QStringLiteral("encoding main sheet \"Encoding ...\"")), jobStarts);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(QFileInfo(project).isDir(), projectKept);
        const QString name = QFileInfo(project).fileName();
        QCOMPARE(app.getFileTable()->fileList().contains(name), projectKept);
        if (projectKept) {
            verifyCompleteProject(project, 1.5);
            const int row = int(app.getFileTable()->fileList().indexOf(name));
            QVERIFY(app.getFileTable()->cellForRow(row).title().endsWith(
                "\n              Compressed data: 0.00%"));
        }
        if (!jobStarts) QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
        // The newest of what the recording left is the row marked for the user: the movie
        // (whole, or as far as a stopped job got), else the project.
        const QStringList made = mediaEntries(*home_, ".mp4");
        QCOMPARE(app.getFileTable()->fileList().value(app.getFileTable()->markedRow()),
                 made.isEmpty() ? name : made[0]);
        if (jobStarts && !projectKept) {
            const QStringList movies = mediaEntries(*home_, ".mp4");
            QCOMPARE(movies.size(), 1);
            const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
            QCOMPARE(facts.videoCodec, QStringLiteral("mpeg4"));
            QCOMPARE(facts.audioCodec, QStringLiteral("aac"));
            QVERIFY(facts.audioDuration > 1.4);
        }
    }

    // With auto-start off a recording stays a project: listed as one and not in use, with no
    // movie made; its row encodes it as ever.
    void autoStartOffKeepsTheProject() {
        writeSettings(*home_, VIDEO_MODE_240X320, 0);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(recordFor(app, 2, kLongWaitMs));
        const QString project = QString::fromStdString(app.lastProjectPath());
        StateLog log(app);
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return log.seen(QStringLiteral("idle main")); }, kLongWaitMs));
        QVERIFY2(log.seen(QStringLiteral("Finalizing buffer ...")),
                 qPrintable(log.states.join('|')));
        QVERIFY2(!log.seen(QStringLiteral("Encoding ...")), qPrintable(log.states.join('|')));
        QVERIFY(!app.encodingJob());
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
        verifyCompleteProject(project, 1.5);

        FileTable* table = app.getFileTable();
        const QString name = QFileInfo(project).fileName();
        QCOMPARE(table->fileList(), QStringList{name});
        QCOMPARE(table->cellForRow(0).title(),
                 name + QStringLiteral("\n              Compressed data: 0.00%"));
        QVERIFY(tapLibraryRow(table, name));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Re-encoding")));
        QCOMPARE(app.activity(), MainApp::Activity::Encoding);
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QCOMPARE(app.lastJobResult().outcome, Outcome::Completed);
        QVERIFY(!QFileInfo::exists(project));
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        QCOMPARE(table->fileList(), movies);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QVERIFY(facts.audioDuration > 1.4);
    }

    // While recording, the capture screen shows the recording mark counting and the level of
    // the tone: loud in its beeps (half of full scale, amplified), nothing between them.
    void meterFollowsTheSound() {
        writeSettings(*home_, VIDEO_MODE_MAX_PICTURE, 0);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(pressRecord(app));
        QVERIFY(app.captureView());
        SoundMeter* meter = app.captureView()->meter();
        QVERIFY(meter->isVisible());
        float loudest = SoundMeter::kFloorDb, quietest = 0.0f, held = SoundMeter::kFloorDb;
        QStringList times;
        bool warned = false;
        QVERIFY(serveUntil(
            [&] {
                loudest = std::max(loudest, meter->levelDb());
                quietest = std::min(quietest, meter->levelDb());
                held = std::max(held, meter->heldDb());
                if (times.isEmpty() || times.back() != meter->elapsed()) times << meter->elapsed();
                warned |= app.captureView()->silenceWarningShown();
                return times.contains(QStringLiteral("0:03"));
            },
            kLongWaitMs, 20));
        // Half of full scale, as the recording's gain amplifies it.
        const float expected =
            SoundMeter::toDb(std::min(1.0f, 0.5f * app.getAppConfig()->recordingGain));
        QVERIFY2(std::abs(loudest - expected) <= 1.0f,
                 qPrintable(QStringLiteral("%1 dB, expected %2").arg(loudest).arg(expected)));
        QCOMPARE(quietest, SoundMeter::kFloorDb);
        QVERIFY(held >= loudest - 0.01f);
        QCOMPARE(times.mid(0, 4), (QStringList{"0:00", "0:01", "0:02", "0:03"}));
        QVERIFY(!warned);
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
    }

    // A microphone that gives only silence is said over the preview once 3 s of it have
    // passed, and not before.
    void silentMicrophoneIsSaid() {
        writeSettings(*home_, VIDEO_MODE_MAX_PICTURE, 0);
        LaunchOptions options = testDevices();
        options.microphone = QStringLiteral("silence");
        RecordingMainApp app(options);
        app.applicationDidFinishLaunching();
        QVERIFY(pressRecord(app));
        QVERIFY(app.captureView());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(serveUntil([&] { return app.captureView()->silenceWarningShown(); }, 10000, 20));
        QVERIFY2(clock.elapsed() >= 2900, qPrintable(QString::number(clock.elapsed())));
        bool shown = false;
        for (const QLabel* label : app.captureView()->findChildren<QLabel*>())
            shown |= label->isVisible() && label->text() == "No sound from the microphone";
        QVERIFY(shown);
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
    }

    // A network camera that stalls during a live recording (its server stopped, the connection
    // left open): after 3 s without a picture, and not before, the capture screen says so over
    // the preview, and the recording goes on, the last picture standing for every 1.024 s of
    // sound until Stop.
    void stalledCameraIsSaid() {
        writeSettings(*home_, VIDEO_MODE_ON_THE_FLY, 1);
        const int port = testsupport::freePort();
        testsupport::MjpegServer server(port, "color=c=red:s=320x240:r=20",
                                        (home_->path() + "/server.log").toStdString());
        QVERIFY(server.listening());
        LaunchOptions options = testDevices();
        options.camera = QString::fromStdString(testsupport::streamUrl(port));
        RecordingMainApp app(options);
        app.applicationDidFinishLaunching();

        QElapsedTimer sinceStall;
        qint64 shownAfter = -1;
        bool shownEarly = false, said = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            CaptureView* view = app.captureView();
            const uint64_t origin = app.recorder()->timeZero();
            if (!view || origin == 0) return;
            if (!sinceStall.isValid()) {
                shownEarly |= view->cameraWarningShown();
                if (hostTime100ns() >= origin + 2 * kHostTicksPerSecond) {
                    server.stall();
                    sinceStall.start();
                }
            } else if (shownAfter < 0 && view->cameraWarningShown()) {
                shownAfter = sinceStall.elapsed();
                for (const QLabel* label : view->findChildren<QLabel*>())
                    said |= label->isVisible() && label->text() == "No picture from the camera";
                pressCaptureStop(app);
            }
        });
        watch.start(20);
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        watch.stop();
        QVERIFY(!shownEarly);
        QVERIFY2(shownAfter >= 2900, qPrintable(QString::number(shownAfter)));
        QVERIFY(said);

        const QString movie = QString::fromStdString(app.lastLiveMoviePath());
        const MovieFacts facts = probeMovie(movie);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QVERIFY2(facts.audioDuration > 4.5, qPrintable(QString::number(facts.audioDuration)));
        QVERIFY2(std::abs(facts.videoDuration - facts.audioDuration) <= 0.025 + 1e-6,
                 qPrintable(QStringLiteral("pictures %1 s, sound %2 s")
                                .arg(facts.videoDuration)
                                .arg(facts.audioDuration)));
        // Every picture the red of the stream, the last one standing over the stall.
        QProcess decode;
        decode.start(QStringLiteral("ffmpeg"),
                     {"-nostdin", "-v", "error", "-i", movie, "-fps_mode", "passthrough", "-vf",
                      "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        QVERIFY(decode.waitForFinished(60000));
        const QByteArray centres = decode.readAllStandardOutput();
        QCOMPARE(centres.size(), 3 * int(std::ceil(facts.audioDuration / 1.024 - 1e-6)));
        for (int i = 0; i + 2 < centres.size(); i += 3)
            QVERIFY2(uint8_t(centres[i]) > 200 && uint8_t(centres[i + 1]) < 60 &&
                         uint8_t(centres[i + 2]) < 60,
                     qPrintable(QStringLiteral("picture %1 is not red").arg(i / 3)));
    }

    // The warning goes as soon as sound comes: the test sound server's microphone, this
    // recording's stream muted on the server (digital silence) and then let through.
    void warningGoesWhenSoundComes() {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("no test sound server (scripts/test-audio-server start)");
        writeSettings(*home_, VIDEO_MODE_MAX_PICTURE, 0);
        LaunchOptions options = testDevices();
        options.microphone = QStringLiteral("kestrel_mic");
        RecordingMainApp app(options);
        app.applicationDidFinishLaunching();
        QVERIFY(pressRecord(app));
        QVERIFY(app.captureView());
        QString stream;
        QVERIFY(serveUntil([&] { return !(stream = ourSourceOutput()).isEmpty(); }, 10000, 50));
        QVERIFY(pactl({"set-source-output-mute", stream, "1"}));
        QVERIFY(serveUntil([&] { return app.captureView()->silenceWarningShown(); }, 10000, 20));
        QVERIFY(pactl({"set-source-output-mute", stream, "0"}));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(serveUntil([&] { return !app.captureView()->silenceWarningShown(); }, 5000, 20));
        QVERIFY(app.captureView()->meter()->levelDb() > -20.0f);
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
    }

    // Mode 0 records on the main thread straight into the movie while the capture screen is up
    // (no project, no sheet afterwards); Stop still works because the wait serves events.
    void liveRoadWritesTheMovieWhileRecording() {
        writeSettings(*home_, VIDEO_MODE_ON_THE_FLY, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();

        QStringList moviesMeanwhile, projectsMeanwhile;
        qint64 sizeMeanwhile = -1, stoppedAt = -1;
        double soundMeanwhile = -1;
        bool captureShown = false, recording = false;
        QElapsedTimer clock;
        clock.start();
        QTimer::singleShot(2500, [&] {
            moviesMeanwhile = mediaEntries(*home_, ".mp4");
            projectsMeanwhile = mediaEntries(*home_, ".proj");
            if (moviesMeanwhile.size() == 1) {
                const QString path = home_->media() + "/" + moviesMeanwhile[0];
                sizeMeanwhile = QFileInfo(path).size();
                soundMeanwhile = probeMovie(path).audioDuration;
            }
            captureShown = app.currentScreen() == SCREEN_CAPTURE;
            recording = app.activity() == MainApp::Activity::Recording;
        });
        QTimer::singleShot(3000, [&] {
            stoppedAt = clock.elapsed();
            pressCaptureStop(app);
        });
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QVERIFY(stoppedAt > 0);
        QVERIFY2(
            clock.elapsed() >= stoppedAt,
            qPrintable(
                QStringLiteral("%1 ms, stopped at %2 ms").arg(clock.elapsed()).arg(stoppedAt)));
        QVERIFY(captureShown);
        QVERIFY(recording);
        // The movie is open, header written, while the recording runs; there is no project.
        QCOMPARE(moviesMeanwhile.size(), 1);
        QVERIFY(sizeMeanwhile > 0);
        QVERIFY2(soundMeanwhile > 0.5, qPrintable(QString::number(soundMeanwhile)));
        QVERIFY(projectsMeanwhile.isEmpty());

        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QVERIFY(!app.sheetEncoding());
        QVERIFY(!app.soundAfterRecording());
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies, moviesMeanwhile);
        // More sound than then (its size may not tell: the rewrite drops the fragments' boxes,
        // and while in fragments the last picture already lasts to the next one's time).
        QVERIFY2(probeMovie(home_->media() + "/" + movies[0]).audioDuration > soundMeanwhile,
                 qPrintable(QString::number(soundMeanwhile)));
        QCOMPARE(QString::fromStdString(app.lastLiveMoviePath()), home_->media() + "/" + movies[0]);
        QVERIFY(app.getFileTable()->fileList().contains(movies[0]));
        QCOMPARE(app.getFileTable()->fileList().value(app.getFileTable()->markedRow()), movies[0]);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QCOMPARE(facts.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(facts.audioCodec, QStringLiteral("aac"));
        QCOMPARE(facts.width, 320);
        QCOMPARE(facts.height, 240);
        QVERIFY2(facts.audioDuration > 2.0 && facts.audioDuration < 5.5,
                 qPrintable(QString::number(facts.audioDuration)));
        // The last picture lasts to the end of the sound, and the movie no longer.
        QVERIFY2(std::abs(facts.videoDuration - facts.audioDuration) <= 0.025 + 1e-6 &&
                     facts.duration <= facts.audioDuration + 0.025 + 1e-6,
                 qPrintable(QStringLiteral("movie %1 s, pictures %2 s, sound %3 s")
                                .arg(facts.duration)
                                .arg(facts.videoDuration)
                                .arg(facts.audioDuration)));
    }

    // A camera mode writes its movie while recording too; after Stop its index goes to the
    // front under the "Finalizing buffer ..." sheet, over the main screen, and the finished
    // movie is listed when the sheet goes.
    void cameraModeFinishesTheMovieUnderTheSheet() {
        writeSettings(*home_, VIDEO_MODE_CAMERA_HD, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        StateLog log(app);
        bool sheetChecked = false;
        log.onFirst(QStringLiteral("finalising main sheet \"Finalizing buffer ...\""), [&] {
            ActionSheet* sheet = app.sheetEncoding();
            QVERIFY(sheet && sheet->isVisible());
            QCOMPARE(sheet->buttonTitles(), QStringList{QStringLiteral("Stop")});
            QVERIFY(app.progressView());
            QVERIFY(app.progressView()->ampFraction() >= 0.0f);
            QVERIFY(app.progressView()->ampFraction() <= 1.0f);
            QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
            QVERIFY(!app.captureView());
            // Being finished under its own name, and listed as the folder holds it.
            QVERIFY(app.getFileTable()->fileList().size() <= 1);
            sheetChecked = true;
        });
        QTimer::singleShot(2500, [&] { pressCaptureStop(app); });
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QVERIFY(sheetChecked);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QVERIFY(!app.sheetEncoding());
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        QCOMPARE(app.getFileTable()->fileList().value(app.getFileTable()->markedRow()), movies[0]);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QCOMPARE(facts.videoCodec, QStringLiteral("h264"));
        QCOMPARE(facts.width, 1280);
        QCOMPARE(facts.height, 720);
        QVERIFY2(facts.audioDuration > 2.0 && facts.audioDuration < 5.5,
                 qPrintable(QString::number(facts.audioDuration)));
    }

    // Stop before the preview has settled: nothing is recorded and the main screen comes back.
    void stopWhileThePreviewSettles() {
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QTimer::singleShot(50, [&] { pressCaptureStop(app); });
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(!app.captureView());
        QVERIFY(mediaEntries(*home_, ".proj").isEmpty());
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
    }

    // With a countdown set, Record shows the seconds large over the running preview, one a
    // second, and the recording begins once they have run out; Escape or Stop while counting
    // ends it with nothing recorded.
    void theCountdownComesFirst_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("counted out") << "";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("Stop") << "stop";
    }
    void theCountdownComesFirst() {
        QFETCH(QString, end);
        writeSettings(*home_, VIDEO_MODE_ON_THE_FLY, 1);
        WindowSettings chosen;
        chosen.countdownSeconds = 3;
        QVERIFY(saveWindowSettings(chosen, windowSettingsPath()));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        StateLog log(app);
        QElapsedTimer clock;
        clock.start();
        click(app.startButton());
        QVERIFY(serveUntil([&] { return log.seen("countdown 3"); }, kLongWaitMs));
        QVERIFY(app.captureView()->cameraView()->isRunning());
        QCOMPARE(app.captureView()->countdownShown(), QStringLiteral("3"));
        if (!end.isEmpty()) {
            if (end == QLatin1String("escape"))
                QTest::keyClick(app.captureView(), Qt::Key_Escape);
            else
                QVERIFY(pressCaptureStop(app));
            QVERIFY(serveUntilIdle(app, kLongWaitMs));
            QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
            QVERIFY(!app.captureView());
            QVERIFY(!log.seen("countdown 2"));
            QVERIFY(!log.seen("recording"));
            QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
            return;
        }
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Recording; },
                           kLongWaitMs));
        // A second a step (to the millisecond the clocks round to) before the first picture.
        QVERIFY2(clock.elapsed() >= 2990, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(log.seen("countdown 2") && log.seen("countdown 1"));
        QCOMPARE(app.captureView()->countdownShown(), QString());
        QVERIFY(serveUntil([&] { return app.recorder()->timeZero() != 0; }, kLongWaitMs));
        const uint64_t end1 = app.recorder()->timeZero() + 2 * kHostTicksPerSecond;
        QVERIFY(serveUntil([&] { return hostTime100ns() >= end1; }, kLongWaitMs));
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies.front());
        QVERIFY2(facts.duration > 1.5, qPrintable(QString::number(facts.duration)));
    }

    // Pause, shown once the recording runs, stops the clock and shows the pause; Resume (or P)
    // goes on; the movie holds the time recorded, the pause left out, on either road.
    void pauseAndResumeInTheWindow_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("live road") << int(VIDEO_MODE_ON_THE_FLY);
        QTest::newRow("store road") << int(VIDEO_MODE_320X240);
    }
    void pauseAndResumeInTheWindow() {
        QFETCH(int, mode);
        writeSettings(*home_, mode, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(!app.captureView());
        QVERIFY(recordFor(app, 2, kLongWaitMs));
        CaptureView* view = app.captureView();
        QVERIFY(view->pauseButton()->isVisible());
        QCOMPARE(view->pauseButton()->text(), QStringLiteral("Pause"));
        click(view->pauseButton());
        QVERIFY(app.recorder()->paused());
        QVERIFY(app.stateDescription().contains(QStringLiteral(" paused")));
        QCOMPARE(view->pauseButton()->text(), QStringLiteral("Resume"));
        QVERIFY(view->meter()->isPaused());
        const uint64_t atPause = app.recorder()->recordedTime();
        // Two seconds paused: the clock stands.
        const uint64_t until = hostTime100ns() + 2 * kHostTicksPerSecond;
        QVERIFY(serveUntil([&] { return hostTime100ns() >= until; }, kLongWaitMs));
        QVERIFY(app.recorder()->recordedTime() - atPause < kHostTicksPerSecond / 5);
        const QString shownPaused = view->meter()->elapsed();
        QTest::keyClick(view, Qt::Key_P);
        QVERIFY(!app.recorder()->paused());
        QVERIFY(!view->meter()->isPaused());
        QCOMPARE(view->pauseButton()->text(), QStringLiteral("Pause"));
        QVERIFY(!app.stateDescription().contains(QStringLiteral(" paused")));
        const uint64_t resumedAt = app.recorder()->recordedTime();
        QVERIFY(serveUntil(
            [&] { return app.recorder()->recordedTime() >= resumedAt + 2 * kHostTicksPerSecond; },
            kLongWaitMs));
        QVERIFY(view->meter()->elapsed() != shownPaused);
        const double recorded = double(app.recorder()->recordedTime()) / kHostTicksPerSecond;
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies.front());
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        // The pause left out: the time recorded, and what the sound takes in after the press to
        // the end of its buffer (1.024 s on the live road, 0.512 s on the store road) and its
        // last frame; 2 s more had the pause been kept.
        const double buffer = mode == VIDEO_MODE_ON_THE_FLY ? 1.024 : 0.512;
        QVERIFY2(
            facts.duration > recorded - 0.1 && facts.duration < recorded + buffer + 0.2,
            qPrintable(
                QStringLiteral("%1 s of movie, %2 s recorded").arg(facts.duration).arg(recorded)));
    }

    // "Photo" opens the capture screen for photos: the camera at its largest picture, nothing
    // dimmed; the shutter flashes and makes a JPEG of the camera's whole picture beside the
    // movies, listed at once; with a countdown it comes after it, which Escape cancels without
    // leaving; Back (or Escape) goes back to the main screen.
    void photosFromTheMainScreen_data() {
        QTest::addColumn<int>("countdown");
        QTest::newRow("at once") << 0;
        QTest::newRow("after a countdown") << 3;
    }
    void photosFromTheMainScreen() {
        QFETCH(int, countdown);
        WindowSettings chosen;
        chosen.countdownSeconds = countdown;
        chosen.mirrorPreview = false;
        QVERIFY(saveWindowSettings(chosen, windowSettingsPath()));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        StateLog log(app);
        click(app.photoButton());
        QCOMPARE(app.activity(), MainApp::Activity::Photos);
        CaptureView* view = app.captureView();
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->mode(), CaptureView::Mode::Photos);
        QCOMPARE(visibleButtonTexts(view), (QStringList{"Back", "Photo"}));
        QVERIFY(view->cameraView()->captureRect().isEmpty());
        QVERIFY(!view->cameraView()->isMirrored());
        QVERIFY(app.camera().isPreviewing());
        if (countdown > 0) {
            // Cancelled, the screen stays for the next try.
            click(view->bar()->rightButton());
            QVERIFY(serveUntil([&] { return log.seen("countdown 3"); }, kLongWaitMs));
            QTest::keyClick(view, Qt::Key_Escape);
            QCOMPARE(app.activity(), MainApp::Activity::Photos);
            QCOMPARE(view->countdownShown(), QString());
            QVERIFY(!app.takingPhoto());
            QVERIFY(view->cameraView()->isRunning());
        }
        QElapsedTimer clock;
        clock.start();
        click(view->bar()->rightButton());
        QVERIFY(serveUntil([&] { return app.takingPhoto(); }, kLongWaitMs));
        QVERIFY(clock.elapsed() >= countdown * 1000 - 10);
        QVERIFY(view->flashShown());
        // The shutter's sound, where there is an output to play it on.
        QVERIFY(app.shutterSound());
        QCOMPARE(app.shutterSound()->started(), audioOutputAvailable());
        if (audioOutputAvailable()) QTRY_VERIFY(app.shutterSound()->hasPlayed());
        QVERIFY(serveUntil([&] { return !app.takingPhoto(); }, kLongWaitMs));
        const WorkResult& result = app.lastPhotoResult();
        QCOMPARE(int(result.outcome), int(Outcome::Completed));
        const QString kept = QString::fromStdString(result.kept);
        QVERIFY2(QFileInfo(kept).fileName().startsWith("Cam-") && kept.endsWith(".jpg"),
                 qPrintable(kept));
        QCOMPARE(QFileInfo(kept).path(), home_->media());
        const MovieFacts facts = probeMovie(kept);
        QCOMPARE(facts.videoCodec, QStringLiteral("mjpeg"));
        QCOMPARE(facts.width, 1920);
        QCOMPARE(facts.height, 1080);
        QVERIFY(app.getFileTable()->fileList().contains(QFileInfo(kept).fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(!view->flashShown(), 5000);

        click(view->bar()->leftButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(!app.camera().isPreviewing());
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());
    }

    // A photo taken while a camera mode records is the recording camera's picture at its size,
    // and the movie goes on whole: its pictures keep coming at the camera's rate.
    void aPhotoWhileRecording() {
        writeSettings(*home_, VIDEO_MODE_CAMERA_SD, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(recordFor(app, 1, kLongWaitMs));
        click(app.captureView()->bar()->rightButton());
        QVERIFY(app.takingPhoto());
        QVERIFY(serveUntil([&] { return !app.takingPhoto(); }, kLongWaitMs));
        QCOMPARE(app.activity(), MainApp::Activity::Recording);
        const uint64_t end = app.recorder()->timeZero() + 3 * kHostTicksPerSecond;
        QVERIFY(serveUntil([&] { return hostTime100ns() >= end; }, kLongWaitMs));
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QCOMPARE(int(app.lastPhotoResult().outcome), int(Outcome::Completed));
        const MovieFacts photo = probeMovie(QString::fromStdString(app.lastPhotoResult().kept));
        QCOMPARE(photo.width, 640);
        QCOMPARE(photo.height, 480);
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const QString movie = home_->media() + "/" + movies.front();
        const MovieFacts facts = probeMovie(movie);
        QProcess count;
        count.start(QStringLiteral("ffprobe"),
                    {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_packets", "-of", "csv=p=0", movie});
        QVERIFY(count.waitForFinished(60000));
        const int pictures = QString::fromUtf8(count.readAllStandardOutput()).trimmed().toInt();
        // 30 a second all through, the moment of the photo included.
        QVERIFY2(std::abs(pictures - facts.videoDuration * 30) <= 2,
                 qPrintable(
                     QStringLiteral("%1 pictures in %2 s").arg(pictures).arg(facts.videoDuration)));
    }

    // Closing the window, a termination signal, or the application going away mid-recording:
    // the recording ends as by Stop and its project is finalised, not encoded, before the quit;
    // it can be encoded at the next start.
    void quittingDuringARecordingKeepsTheProject_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("window closed") << "close";
        QTest::newRow("termination signal") << "signal";
        QTest::newRow("application ends") << "destroy";
    }
    void quittingDuringARecordingKeepsTheProject() {
        QFETCH(QString, how);
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        StopSignals stopSignals;  // outlives the application that reads it
        auto app = std::make_unique<RecordingMainApp>(testDevices());
        app->applicationDidFinishLaunching();
        app->quitOnTerminationSignals(stopSignals);
        QSignalSpy ready(app.get(), &MainApp::readyToQuit);

        QVERIFY(pressRecord(*app));
        const QString project = QString::fromStdString(app->lastProjectPath());
        QTest::qWait(2000);
        if (how == "close") {
            QVERIFY(!app->mainWindow()->close());  // refused for now
            QVERIFY(app->mainWindow()->isVisible());
            QVERIFY(app->quitPending());
            QCOMPARE(app->shownMessage(),
                     QStringLiteral("Saving the recording before closing ..."));
        } else if (how == "signal") {
            // To this thread: the test's other threads started before the signals were blocked
            // (kestrel blocks them first thing; tst_e2e_record sends its process one).
            ::pthread_kill(::pthread_self(), SIGTERM);
            QTRY_VERIFY(app->quitPending());
        }
        if (how == "destroy") {
            app.reset();
        } else {
            QVERIFY(serveUntil([&] { return ready.count() > 0; }, kLongWaitMs));
            QCOMPARE(ready.count(), 1);
            QCOMPARE(app->activity(), MainApp::Activity::Idle);
            QVERIFY(!app->sheetEncoding());
            QVERIFY(app->mainWindow()->isVisible());  // the caller quits; nothing was torn down
            // Nothing new starts once quitting.
            app->myStartButtonPressed();
            QCOMPARE(app->activity(), MainApp::Activity::Idle);
            app.reset();
        }
        QVERIFY(mediaEntries(*home_, ".mp4").isEmpty());  // no job ran
        verifyCompleteProject(project, 1.5);

        // The next start encodes it.
        RecordingMainApp next(testDevices());
        next.applicationDidFinishLaunching();
        const QString name = QFileInfo(project).fileName();
        QVERIFY(tapLibraryRow(next.getFileTable(), name));
        QVERIFY(pressButton(next.getFileTable()->visibleSheet(), QStringLiteral("Re-encoding")));
        QVERIFY(
            serveUntil([&] { return next.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY2(!QFileInfo(project).exists(), qPrintable(next.shownMessage()));
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QCOMPARE(facts.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(facts.audioCodec, QStringLiteral("aac"));
        QVERIFY2(facts.audioDuration > 1.5, qPrintable(QString::number(facts.audioDuration)));
    }

    // Closing the window during a live recording ends it as Stop does: the movie is complete
    // before the application says it may quit.
    void quittingDuringALiveRecording() {
        writeSettings(*home_, VIDEO_MODE_ON_THE_FLY, 1);
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QSignalSpy ready(&app, &MainApp::readyToQuit);
        bool refused = false;
        int readyWhileRecording = -1;
        QTimer::singleShot(2500, [&] {
            refused = !app.mainWindow()->close();
            readyWhileRecording = int(ready.count());
        });
        click(app.startButton());
        QVERIFY(serveUntilIdle(app, kLongWaitMs));
        QVERIFY(refused);
        QCOMPARE(readyWhileRecording, 0);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(app.calls.back().op, QStringLiteral("stopCapturing"));
        QCOMPARE(app.calls.back().arg, 2);
        const QStringList movies = mediaEntries(*home_, ".mp4");
        QCOMPARE(movies.size(), 1);
        const MovieFacts facts = probeMovie(home_->media() + "/" + movies[0]);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QCOMPARE(facts.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(facts.audioCodec, QStringLiteral("aac"));
        QVERIFY2(facts.audioDuration > 1.5, qPrintable(QString::number(facts.audioDuration)));
    }

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(RecordingTest)
#include "tst_recording.moc"
