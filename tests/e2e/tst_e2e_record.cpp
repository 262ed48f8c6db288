// The kestrel program in a real X window (Xvfb), used with the mouse through xdotool: Record,
// Stop on the capture screen's bar, and the movie that comes out, judged by ffprobe/ffmpeg for
// the sync of the test pattern's flashes with the test tone's beeps. A termination signal in the
// middle of a recording leaves a finalised project and a clean exit.

#include <csignal>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

#include "tests/support/movie_sync.h"

namespace {

QString g_kestrel;

// Where the window's buttons are, in window coordinates (the layout of the screens).
const QPoint kRecordButton(45, 58);      // main screen, navigation bar, left
const QPoint kStopButton(30, 438);       // capture screen, bottom bar, left
const QPoint kFirstRow(160, 110);        // library, first row
const QPoint kPlaybackButton(160, 206);  // the movie sheet's first button, of six

int countPixels(const QImage& image, const std::function<bool(QRgb)>& match) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (match(image.pixel(x, y))) ++n;
    return n;
}

QStringList entries(const QString& dir, const QString& suffix) {
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList matching;
    for (const QString& n : names)
        if (n.endsWith(suffix)) matching << n;
    return matching;
}

bool serveUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qSleep(50);
    }
    return true;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
        // Xvfb picks a free display and writes its number to the given descriptor.
        xvfb_.start(QStringLiteral("Xvfb"),
                    {"-displayfd", "1", "-screen", "0", "640x600x24", "-nolisten", "tcp"});
        QVERIFY(xvfb_.waitForStarted(10000));
        QVERIFY(serveUntil([&] { return xvfb_.canReadLine(); }, 20000));
        display_ = ":" + QString::fromUtf8(xvfb_.readLine()).trimmed();
        QVERIFY2(display_.size() > 1, "Xvfb gave no display number");
    }

    void cleanupTestCase() {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000)) xvfb_.kill();
    }

    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        media_ = home_->path() + "/Media/Kestrel";
    }
    void cleanup() {
        if (app_ && app_->state() != QProcess::NotRunning) {
            app_->kill();
            app_->waitForFinished(5000);
        }
        app_.reset();
        home_.reset();
    }

    // Record, Stop after some seconds, and the movie comes out in sync with no project left.
    void recordsAMovieInSync() {
        const QString window = launch();
        QVERIFY2(!window.isEmpty(), qPrintable(launchFailure_ + "\n" + log_));
        QVERIFY(clickAt(window, kRecordButton));
        QVERIFY2(waitForState("recording capture", 10000), qPrintable(log_));
        QCOMPARE(entries(media_, ".proj").size(), 1);
        QTest::qWait(5000);  // what is recorded
        QVERIFY(clickAt(window, kStopButton));

        // Finalising, encoding, then the main screen with no sheet, the movie in the list and
        // the project gone.
        QVERIFY2(waitForState("encoding main sheet \"Encoding ...\"", 60000), qPrintable(log_));
        QVERIFY2(waitForState("idle main", 120000), qPrintable(log_));
        QVERIFY(entries(media_, ".proj").isEmpty());
        QCOMPARE(entries(media_, ".mp4").size(), 1);
        const QString movie = media_ + "/" + entries(media_, ".mp4")[0];

        const synccheck::SyncReport sync = synccheck::measureSync(movie.toStdString());
        QVERIFY2(sync.error.empty(), sync.error.c_str());
        QString detail;
        for (size_t i = 0; i < sync.flashes.size(); ++i)
            detail += QStringLiteral(" flash %1").arg(sync.flashes[i], 0, 'f', 3);
        for (double b : sync.beeps) detail += QStringLiteral(" beep %1").arg(b, 0, 'f', 3);
        qInfo("worst offset %.3f s, mean %.3f s:%s", sync.worst, sync.mean, qPrintable(detail));
        QVERIFY2(sync.offsets.size() == sync.flashes.size(), qPrintable(detail));
        const std::string faults = synccheck::syncFaults(sync, 3);
        QVERIFY2(faults.empty(), qPrintable(QString::fromStdString(faults) + detail));

        // Playback from the library shows the movie's own colours over the window, then the
        // main screen comes back at its end.
        QVERIFY(clickAt(window, kFirstRow));
        QVERIFY2(waitForState("idle main sheet \"With this video\"", 10000), qPrintable(log_));
        QVERIFY(clickAt(window, kPlaybackButton));
        QVERIFY2(waitForState("playing main", 10000), qPrintable(log_));
        // The test pattern flashes white at every whole second, and the player may not have
        // drawn its first picture yet: the screen is looked at until the bars are seen.
        QVERIFY2(serveUntil(
                     [&] {
                         const QImage playing = screenshot();
                         const int red = countPixels(playing, [](QRgb c) {
                             return qRed(c) > 150 && qGreen(c) < 70 && qBlue(c) < 70;
                         });
                         const int blue = countPixels(playing, [](QRgb c) {
                             return qBlue(c) > 150 && qRed(c) < 70 && qGreen(c) < 70;
                         });
                         return red > 1000 && blue > 1000;
                     },
                     4000),
                 "the test pattern's red and blue bars were not on the screen");
        QVERIFY2(waitForState("idle main", 30000), qPrintable(log_));
        QRgb bar = 0;
        QVERIFY2(serveUntil(
                     [&] {
                         bar = screenshot().pixel(160, 30);  // the navigation bar
                         return qBlue(bar) > qRed(bar) && qRed(bar) > 60;
                     },
                     10000),
                 qPrintable(QStringLiteral("%1").arg(bar, 8, 16)));

        // The main screen is back: a second Record starts a second recording.
        QVERIFY(clickAt(window, kRecordButton));
        QVERIFY2(waitForState("recording capture", 10000), qPrintable(log_));
        QVERIFY(clickAt(window, kStopButton));
        QVERIFY2(waitForState("encoding main sheet \"Encoding ...\"", 60000), qPrintable(log_));
        QVERIFY2(waitForState("idle main", 120000), qPrintable(log_));
        QCOMPARE(entries(media_, ".mp4").size(), 2);
        QVERIFY(entries(media_, ".proj").isEmpty());

        // Nothing on standard output, and no engine or library chatter without --verbose.
        readOutput();
        QCOMPARE(out_, QString());
        for (const char* chatter : {">>>> listing codecs", "Audioqueue start", "Find format",
                                    "starting capturing", "Total_len"})
            QVERIFY2(!log_.contains(QLatin1String(chatter)), qPrintable(log_));
    }

    // Help and a wrong command line are answered without a display; without one the program
    // says so instead of aborting in the windowing library.
    void commandLineWithoutADisplay() {
        struct Case {
            QStringList args;
            int status;
            QString out, err;  // parts of standard output and standard error
        };
        const Case cases[] = {
            {{"--help"}, 0, "usage: kestrel", ""},
            {{"--verbose", "-h"}, 0, "--report-state", ""},
            {{"--speaker", "x"}, 2, "", "kestrel: unknown option --speaker"},
            {{"--camera"}, 2, "", "--camera needs a value"},
            {{}, 1, "", "there is no display"},
        };
        for (const Case& c : cases) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", home_->path());
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                env.remove(name);
            p.setProcessEnvironment(env);
            p.start(g_kestrel, c.args);
            QVERIFY(p.waitForFinished(30000));
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const QString err = QString::fromUtf8(p.readAllStandardError());
            const QString what = c.args.join(' ') + "\n" + out + err;
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QVERIFY2(p.exitCode() == c.status, qPrintable(what));
            QVERIFY2(out.contains(c.out) && err.contains(c.err), qPrintable(what));
            if (c.status != 0) QVERIFY2(out.isEmpty(), qPrintable(what));
        }
    }

    // --verbose shows the engine's own trace lines on standard error, still nothing on output.
    void verboseShowsTraceLines() {
        app_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_->path());
        env.insert("DISPLAY", display_);
        env.remove("QT_QPA_PLATFORM");
        app_->setProcessEnvironment(env);
        app_->start(g_kestrel,
                    {"--camera", "test", "--microphone", "tone", "--report-state", "--verbose"});
        QVERIFY2(waitForState("idle main", 30000), qPrintable(log_));
        ::kill(pid_t(app_->processId()), SIGTERM);
        QVERIFY(app_->waitForFinished(30000));
        readOutput();
        QVERIFY2(log_.contains("encoder: Setting av log callback\n"), qPrintable(log_));
        QCOMPARE(out_, QString());
    }

    // SIGTERM while recording: the program finishes the project, then exits by itself.
    void terminationSignalKeepsTheRecording() {
        const QString window = launch();
        QVERIFY2(!window.isEmpty(), qPrintable(launchFailure_ + "\n" + log_));
        QVERIFY(clickAt(window, kRecordButton));
        QVERIFY2(waitForState("recording capture", 10000), qPrintable(log_));
        QCOMPARE(entries(media_, ".proj").size(), 1);
        QTest::qWait(3000);  // what is recorded
        const QString project = media_ + "/" + entries(media_, ".proj")[0];
        ::kill(pid_t(app_->processId()), SIGTERM);
        QVERIFY2(app_->waitForFinished(60000), "kestrel did not exit after SIGTERM");
        QCOMPARE(app_->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_->exitCode(), 0);
        QVERIFY(entries(media_, ".mp4").isEmpty());
        QCOMPARE(QFileInfo(project + "/info.dat").size(), qint64(32));
        QVERIFY(QFileInfo(project + "/audio.dat").size() >= 2 * 16000);
        QVERIFY(QFileInfo(project + "/audio-gain.dat").size() > 0);
        QVERIFY(QFileInfo(project + "/video-1.dat").size() > 0);
    }

  private:
    // Starts the program and returns its window's id once it is mapped.
    QString launch(const QStringList& extra = {}) {
        app_ = std::make_unique<QProcess>();
        log_.clear();
        out_.clear();
        parsed_ = 0;
        states_.clear();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_->path());
        env.insert("DISPLAY", display_);
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        app_->setProcessEnvironment(env);
        app_->setProcessChannelMode(QProcess::SeparateChannels);
        app_->start(
            g_kestrel,
            QStringList{"--camera", "test", "--microphone", "tone", "--report-state"} + extra);
        launchFailure_.clear();
        if (!app_->waitForStarted(10000)) {
            launchFailure_ = QStringLiteral("kestrel did not start");
            return QString();
        }
        // The program says when its main screen is up; only then is its window looked for.
        if (!waitForState("idle main", 30000)) {
            launchFailure_ = QStringLiteral("no \"idle main\" state");
            return QString();
        }
        QString id, searched;
        serveUntil(
            [&] {
                QProcess search;
                QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
                x.insert("DISPLAY", display_);
                search.setProcessEnvironment(x);
                search.start("xdotool", {"search", "--onlyvisible", "--name", "^Kestrel$"});
                search.waitForFinished(5000);
                searched = QString::fromUtf8(search.readAllStandardError());
                id = QString::fromUtf8(search.readAllStandardOutput()).split('\n').value(0);
                return !id.isEmpty() || app_->state() == QProcess::NotRunning;
            },
            30000);
        if (id.isEmpty())
            launchFailure_ = QStringLiteral("no window named Kestrel on %1 (xdotool: %2)")
                                 .arg(display_, searched);
        return id;
    }

    // Reads what the program printed so far; its "state: " lines say what it shows and does.
    void readOutput() {
        if (!app_) return;
        out_ += QString::fromUtf8(app_->readAllStandardOutput());
        log_ += QString::fromUtf8(app_->readAllStandardError());
        qsizetype end;
        while ((end = log_.indexOf(QLatin1Char('\n'), parsed_)) >= 0) {
            const QString line = log_.mid(parsed_, end - parsed_);
            parsed_ = end + 1;
            if (line.startsWith(QLatin1String("state: "))) states_ << line.mid(7);
        }
    }

    // Waits until the program reports this state, passing over the ones it went through on the
    // way (a short encoding may be over before the test looks).
    bool waitForState(const QString& wanted, int timeoutMs) {
        return serveUntil(
            [&] {
                readOutput();
                while (!states_.isEmpty())
                    if (states_.takeFirst() == wanted) return true;
                return false;
            },
            timeoutMs);
    }

    bool clickAt(const QString& window, QPoint at) {
        QProcess xdotool;
        QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
        x.insert("DISPLAY", display_);
        xdotool.setProcessEnvironment(x);
        xdotool.start("xdotool", {"mousemove", "--window", window, QString::number(at.x()),
                                  QString::number(at.y()), "click", "1"});
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

    // The window's area of the X screen.
    QImage screenshot() {
        QProcess import;
        QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
        x.insert("DISPLAY", display_);
        import.setProcessEnvironment(x);
        import.start("import", {"-window", "root", "-crop", "320x460+0+0", "+repage", "png:-"});
        if (!import.waitForFinished(20000) || import.exitCode() != 0) return QImage();
        return QImage::fromData(import.readAllStandardOutput(), "PNG");
    }

    QProcess xvfb_;
    QString display_;
    QString launchFailure_;  // why launch() returned no window
    std::unique_ptr<QTemporaryDir> home_;
    QString media_;
    std::unique_ptr<QProcess> app_;
    QString log_;           // everything the program printed on standard error
    QString out_;           // and on standard output
    qsizetype parsed_ = 0;  // how much of it has been read for states
    QStringList states_;    // the states it reported that no wait has passed over yet
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tst_e2e_record PATH-TO-KESTREL [test options]\n");
        return 2;
    }
    g_kestrel = QString::fromLocal8Bit(argv[1]);
    for (const char* tool : {"Xvfb", "xdotool", "import", "ffprobe", "ffmpeg"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::printf("SKIP: %s is not installed\n", tool);
            return 77;
        }
    // Qt Test sees the arguments after the program's path.
    argv[1] = argv[0];
    EndToEndTest test;
    return QTest::qExec(&test, argc - 1, argv + 1);
}

#include "tst_e2e_record.moc"
