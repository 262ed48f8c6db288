// Encoding jobs started from the library, their sheet and its "Stop", resuming, and deleting a
// project; the projects are recorded through the application on the test pattern and tone.

#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/wait.h>

#include "platform/host_clock.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "workflow_support.h"

namespace {

// Upper limit in milliseconds for one wait on a recording, an encoding or a child process. Waits
// end as soon as their condition holds, so a large value costs time only when a test fails.
constexpr int kLongWaitMs = 60000;
constexpr int kGateSteps = 4;                      // sound steps encoded before the job is held
// 4 steps of 4096 bytes give 16384. The sound is 8000 samples of two bytes a second, so a job
// stopped at the gate has encoded 16384 / 16000 = 1.024 s.
constexpr int32_t kGateBytes = kGateSteps * 4096;  // where a job stopped there resumes

// Copies the plain files directly inside `from`; subfolders are not followed. QFile::copy refuses
// to overwrite, so `to` must not already hold a file of the same name. A failure leaves the files
// copied so far in place.
bool copyFolder(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    for (const QString& name : QDir(from).entryList(QDir::Files))
        if (!QFile::copy(from + "/" + name, to + "/" + name)) return false;
    return true;
}

// A project of `seconds` written as a recording writes it: small pictures every 50 ms and quiet
// sound, so that an encoding of it takes a few seconds.
bool writeProject(const QString& folder, int seconds) {
    // The pictures are tiny so that a project of several minutes is quick to write and small on
    // disk.
    constexpr int32_t kSide = 16;
    const int32_t bytes = int32_t(CAVStorage_PictureBytes(kSide, kSide));
    CAVStorage* s =
        CAVStorage_Init(folder.toUtf8().constData(), kSide, kSide, bytes, 8000, 2, 0, 0);
    if (!s) return false;
    bool ok = true;
    std::vector<int16_t> sound(4096);
    // Only whole buffers of 4096 samples are written, so the sound falls a little short of
    // `seconds`: 300 s gives 2400000 / 4096 = 585 buffers, which is 299.52 s.
    for (int buffer = 0; buffer < seconds * 8000 / 4096; ++buffer) {
        // A low ramp from 0 to 996 that carries on across buffers, because the sample's position
        // in the whole sound is used and not its index in the buffer.
        for (size_t i = 0; i < sound.size(); ++i) sound[i] = int16_t((buffer * 4096 + i) % 997);
        // The 4096 samples are 8192 bytes, and anything less taken counts as failure. Once `ok` is
        // false the short circuit skips every later write, here and in the picture loop, but the
        // code still reaches the closing calls.
        ok = ok && CAVStorage_PutAudioData(s, sound.data(), 8192, 1000) == 8192;
    }
    std::vector<uint8_t> picture(size_t(bytes), 128);
    // Twenty pictures a second. The time stamps count units of 100 ns, so 500000 is 50 ms; picture
    // 20 is stamped 10000000, one second.
    for (int n = 0; n < seconds * 20; ++n) {
        // Changes one byte so that neighbouring pictures differ; the value wraps after 256
        // pictures, which does no harm here.
        picture[0] = uint8_t(n);
        ok =
            ok && CAVStorage_WriteVideoData(s, int64_t(n) * 500000, bytes, picture.data()) == bytes;
    }
    // Both calls run even after a failed write, so the handle is given back on every path once it
    // has been opened. The gain has to be saved while the handle is still open.
    CAVStorage_SaveGain(s);
    CAVStorage_Deinit(s);
    return ok;
}

// Counts the packets of the first video stream by having ffprobe read the whole movie, and returns
// -1 if ffprobe cannot be started, takes over a minute or reports an error. The output format
// leaves the bare number, which is why toInt can read it directly.
int videoPackets(const QString& movie) {
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                 "stream=nb_read_packets", "-of", "csv=p=0", movie});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) return -1;
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toInt();
}

// Finds what a step has produced when the test cannot know the file name beforehand. Entries that
// have vanished are not reported, and the order is that of `after`.
QStringList newEntries(const QStringList& before, const QStringList& after) {
    QStringList added;
    for (const QString& name : after)
        if (!before.contains(name)) added << name;
    return added;
}

}  // namespace

// One real recording is made before the first test and kept as a master copy that no test touches.
// Each test function, and each of its data rows, then works on its own copy in a fresh home
// folder, so tests may delete or damage the project and can run in any order or alone. A test's
// application is a local object, gone before cleanup() takes the home folder away.
class JobsTest : public QObject {
    Q_OBJECT

  private slots:
    // One recorded project of about four seconds, copied into each test's media folder.
    void initTestCase() {
        // The home lasts only as long as this function, so the project has to be copied to
        // `recorded_` before the end. It is declared before the application and therefore outlives
        // it.
        TempHome home;
        writeSettings(home, VIDEO_MODE_240X320, 0);  // auto-start off keeps the project
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QVERIFY(recordFor(app, 4, kLongWaitMs));
        const QString project = QString::fromStdString(app.lastProjectPath());
        QVERIFY(pressCaptureStop(app));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        // Idle alone would not show that auto-start stayed off; a job started here would use up
        // the project that is about to be copied.
        QVERIFY(!app.encodingJob());
        // The tests that stop at the gate use up about one second of sound and need a good part
        // left over to resume with.
        QVERIFY(projectSeconds(project) > 3.0);
        QVERIFY(copyFolder(project, recorded_.path() + "/P.proj"));
        // The measured length, not the four seconds asked for, is what the movies are later
        // compared with.
        recordedSeconds_ = projectSeconds(project);
    }

    // QtTest calls this before every test function and every data row, and skips the test if a
    // check in here fails.
    void init() {
        home_ = std::make_unique<TempHome>();
        writeSettings(*home_, VIDEO_MODE_240X320, 1);
        QVERIFY(copyFolder(recorded_.path() + "/P.proj", home_->media() + "/P.proj"));
        project_ = home_->media() + "/P.proj";
    }
    // Runs after a failed test too, so no home folder is carried over into the next one.
    void cleanup() { home_.reset(); }

    // "Re-encoding" stopped half-way keeps a project that resumes where it stopped; "Finish the
    // rest" writes the remainder; "Re-encoding" a copy starts again from the beginning.
    void stopResumeAndReencode() {
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        QStringList movies;

        {
            // The gate has to exist before the button starts the job, or the job could run past
            // the fourth step. The block ends its life before the later encodings, which must run
            // through unhindered.
            JobGate gate(app, kGateSteps);
            QVERIFY(tapLibraryRow(table, "P.proj"));
            QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Re-encoding")));
            QCOMPARE(app.activity(), MainApp::Activity::Encoding);
            ActionSheet* sheet = app.sheetEncoding();
            QVERIFY(sheet && sheet->isVisible());
            QCOMPARE(sheet->title(), QStringLiteral("Encoding ..."));
            QCOMPARE(sheet->buttonTitles(), QStringList{QStringLiteral("Stop")});
            QCOMPARE(sheet->destructiveButton(), 1);
            QCOMPARE(app.progressView()->size(), QSize(255, 20));
            // 1 for "Re-encoding", which ignores any resume point; "Finish the rest" further down
            // gives 0.
            QCOMPARE(app.lastJobRecord().fromBeginning, 1);
            QCOMPARE(app.lastJobRecord().width, 240);
            QCOMPARE(app.lastJobRecord().height, 320);
            QCOMPARE(app.lastJobRecord().audioChannels, 2);
            QCOMPARE(app.lastJobRecord().frameRate, 20);
            QCOMPARE(QString::fromUtf8(app.lastJobRecord().projectPath), project_);

            // With the job held at the gate its progress stands still, so the bar can be compared
            // with it without a race.
            QVERIFY(serveUntil([&] { return gate.reached(); }, kLongWaitMs));
            // The bar follows the job's progress at the next tick.
            QTRY_COMPARE_WITH_TIMEOUT(app.progressView()->ampFraction(),
                                      app.encodingJob()->progress() / 100.0f, 3000);
            // Rules out that the comparison above passed merely because both values were zero.
            QVERIFY(app.progressView()->ampFraction() > 0.0f);
            QVERIFY(pressButton(app.sheetEncoding(), QStringLiteral("Stop")));
            // "Stop" only leaves a request. The job is still held at the gate and cannot have
            // acted on it yet.
            QVERIFY(app.encodingJob()->stopRequested());
            // Runs the event loop for a while, so a sheet that was wrongly closed on the press
            // would be gone by the next check.
            QTest::qWait(700);
            QVERIFY(app.sheetEncoding());  // stays until the job has finished
            // Only now can the job go on, notice the request and end, which leaves the resume
            // point at exactly the gate's four steps.
            gate.release();
            QVERIFY(
                serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        }
        QVERIFY(!app.sheetEncoding());
        QVERIFY(QFileInfo(project_).isDir());
        QCOMPARE(projectResumePoint(project_), kGateBytes);
        const qint64 audioBytes = QFileInfo(project_ + "/audio.dat").size();
        const int row = int(table->fileList().indexOf("P.proj"));
        QVERIFY(row >= 0);
        // The row gives the share of the sound already encoded. With 64000 bytes of sound, for
        // instance, 16384 bytes would read 25.60%.
        QVERIFY(table->cellForRow(row).title().endsWith(QString::asprintf(
            "\n              Compressed data: %.2f%%", kGateBytes * 100.0 / double(audioBytes))));
        movies = mediaEntries(*home_, ".mp4");
        // The stopped job leaves a finished, playable movie of the part it did, not a fragment to
        // be continued.
        QCOMPARE(movies.size(), 1);
        const MovieFacts first = probeMovie(home_->media() + "/" + movies[0]);
        QCOMPARE(first.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(first.audioCodec, QStringLiteral("aac"));
        // 16384 / 16000 = 1.024 s is expected; the margin leaves room for the audio codec's
        // framing.
        QVERIFY2(qAbs(first.audioDuration - kGateBytes / 16000.0) < 0.2,
                 qPrintable(QString::number(first.audioDuration)));

        // The copy is taken while the project still has its resume point, and before finishing the
        // rest deletes the original. Re-encoding it later therefore shows that a stored resume
        // point is really ignored.
        QVERIFY(copyFolder(project_, home_->media() + "/Q.proj"));
        // The test made the copy itself, so the list is read again before its row is tapped.
        table->reloadData();

        QVERIFY(tapLibraryRow(table, "P.proj"));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Finish the rest")));
        QCOMPARE(app.sheetEncoding()->title(), QStringLiteral("Encoding ..."));
        QCOMPARE(app.lastJobRecord().fromBeginning, 0);
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        // A project encoded to its end is removed, unlike the stopped one above.
        QVERIFY(!QFileInfo(project_).exists());
        QVERIFY(!table->fileList().contains("P.proj"));
        QStringList added = newEntries(movies, mediaEntries(*home_, ".mp4"));
        QCOMPARE(added.size(), 1);
        const MovieFacts rest = probeMovie(home_->media() + "/" + added[0]);
        QCOMPARE(rest.videoCodec, QStringLiteral("mpeg4"));
        QCOMPARE(rest.width, 240);
        QCOMPARE(rest.height, 320);
        // The two parts must add up to the recording: for 4.0 s, 1.024 s and about 2.98 s. Sound
        // skipped or encoded twice at the join would show here once it exceeds the margin.
        QVERIFY2(qAbs(first.audioDuration + rest.audioDuration - recordedSeconds_) < 0.35,
                 qPrintable(QStringLiteral("%1 + %2 of %3")
                                .arg(first.audioDuration)
                                .arg(rest.audioDuration)
                                .arg(recordedSeconds_)));
        // Taken anew so that the next difference holds only the movie made from the copy.
        movies = mediaEntries(*home_, ".mp4");

        QVERIFY(tapLibraryRow(table, "Q.proj"));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Re-encoding")));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY(!QFileInfo(home_->media() + "/Q.proj").exists());
        added = newEntries(movies, mediaEntries(*home_, ".mp4"));
        QCOMPARE(added.size(), 1);
        const MovieFacts whole = probeMovie(home_->media() + "/" + added[0]);
        QCOMPARE(whole.audioCodec, QStringLiteral("aac"));
        // Had the job resumed instead, the movie would be about 1.02 s too short, well outside the
        // margin of 0.35 s.
        QVERIFY2(qAbs(whole.audioDuration - recordedSeconds_) < 0.35,
                 qPrintable(QString::number(whole.audioDuration)));
        // The stopped part, its remainder and the whole encoding of the copy.
        QCOMPARE(table->fileList().filter(".mp4").size(), 3);
    }

    // "Delete" on a project removes the files a project is made of, announcing three of them,
    // and the folder when nothing else is left in it.
    void deleteProject_data() {
        QTest::addColumn<bool>("otherFile");
        QTest::newRow("recorded project") << false;
        QTest::newRow("folder with a file of its own") << true;
    }
    void deleteProject() {
        QFETCH(bool, otherFile);
        // Added beside the recorded picture file to show that a high file number is removed as
        // well, though the log is expected to name only the three files that are not pictures.
        writeBytes(project_ + "/video-1001.dat", QByteArray(100, 'v'));
        if (otherFile) writeBytes(project_ + "/notes.txt", "keep me");
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();

        // No Trash can take it: it is deleted for good once the user says so again.
        QVERIFY(home_->blockTrash());
        QVERIFY(tapLibraryRow(table, "P.proj"));
        QString output;
        {
            // The capture covers just the deletion, and its text has to be read before the block
            // ends.
            const LogCapture log;
            pressButton(table->visibleSheet(), QStringLiteral("Delete"));
            QCOMPARE(table->visibleSheet()->title(), QStringLiteral("Please confirm"));
            // Each press replaces the sheet, so it is fetched anew every time: the first "Delete"
            // asks for confirmation, the second fails to reach the Trash and asks again, and the
            // third deletes.
            pressButton(table->visibleSheet(), QStringLiteral("Delete"));
            QVERIFY(table->visibleSheet());
            QVERIFY2(table->visibleSheet()->bodyText().endsWith("Delete it for good?"),
                     qPrintable(table->visibleSheet()->bodyText()));
            pressButton(table->visibleSheet(), QStringLiteral("Delete"));
            output = QString::fromStdString(log.text(LogLevel::Trace, "store"));
        }
        QStringList lines;
        for (const QString& line : output.split('\n'))
            if (line.startsWith("deleting ")) lines << line;
        // Compares the whole list, so an extra announcement, a missing one or a different order
        // fails.
        QCOMPARE(lines, (QStringList{"deleting " + project_ + "/info.dat",
                                     "deleting " + project_ + "/audio.dat",
                                     "deleting " + project_ + "/audio-gain.dat"}));
        QCOMPARE(app.calls.back().op, QStringLiteral("removeProj"));
        for (const char* name :
             {"info.dat", "audio.dat", "audio-gain.dat", "video-1.dat", "video-1001.dat"})
            QVERIFY2(!QFile::exists(project_ + "/" + name), name);
        // The folder and its row stay only when a file that is not part of the project is left
        // inside.
        QCOMPARE(QFileInfo(project_).isDir(), otherFile);
        QCOMPARE(QFile::exists(project_ + "/notes.txt"), otherFile);
        QCOMPARE(table->fileList().contains("P.proj"), otherFile);
        QVERIFY(!table->visibleSheet());
        QVERIFY(!app.sheetEncoding());
    }

    // A project that another recording or encoding holds is marked in the list and offers
    // neither encoding nor deleting; what is asked of it anyway is refused with a message and
    // changes nothing. Once it is let go, it is an ordinary project again.
    void projectInUseIsLeftAlone() {
        const QByteArray folder = project_.toUtf8();
        CAVStorageInfo info{};
        QVERIFY(CAVStorage_ReadInfo(folder.constData(), &info, nullptr));
        // The test itself plays the other user of the project, opening it with the dimensions read
        // from its own info block.
        CAVStorage* holder = CAVStorage_Init(folder.constData(), info.width, info.height,
                                             info.frameBytes, 8000, 2, 1, 1);
        QVERIFY(holder);
        // Read after the project was opened, so that only what the application does to the files
        // can make a difference.
        const QByteArray audioBefore = readBytes(project_ + "/audio.dat");
        const QByteArray infoBefore = readBytes(project_ + "/info.dat");

        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        const int row = int(table->fileList().indexOf("P.proj"));
        QVERIFY(row >= 0);
        QVERIFY(table->cellForRow(row).title().endsWith("In use by a recording or an encoding"));
        QVERIFY(!tapLibraryRow(table, "P.proj"));
        QVERIFY2(app.shownMessage().contains("being recorded or encoded"),
                 qPrintable(app.shownMessage()));

        // Calls the application directly, past the list that has just refused the tap, because the
        // refusal must not depend on the list alone.
        app.removeProj(project_);
        QVERIFY2(app.shownMessage().startsWith("The project could not be deleted"),
                 qPrintable(app.shownMessage()));
        app.encodingProj(project_, 1);
        // The message is read only after the application is idle, so that it belongs to a finished
        // attempt.
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY2(app.shownMessage().startsWith("The project cannot be encoded"),
                 qPrintable(app.shownMessage()));
        QCOMPARE(readBytes(project_ + "/audio.dat"), audioBefore);
        QCOMPARE(readBytes(project_ + "/info.dat"), infoBefore);
        // Neither a movie nor a partly written one may be left behind by the refused encoding.
        QVERIFY(QDir(home_->media()).entryList({"*.mp4", "*.part"}).isEmpty());

        CAVStorage_DeinitUnchanged(holder);
        table->reloadData();
        // The same row index still fits, since the refused requests left the project where it was.
        QVERIFY(!table->cellForRow(row).title().contains("In use"));
        QVERIFY(tapLibraryRow(table, "P.proj"));
    }

    // Closing the window while a job runs stops the job at a resume point, then lets go.
    void quittingDuringEncodingKeepsAResumePoint() {
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        // Connected before the window is closed, so a signal sent too early would be counted as
        // well.
        QSignalSpy ready(&app, &MainApp::readyToQuit);
        {
            JobGate gate(app, kGateSteps);
            app.encodingProj(project_, 1);
            QCOMPARE(app.activity(), MainApp::Activity::Encoding);
            QVERIFY(serveUntil([&] { return gate.reached(); }, kLongWaitMs));
            // close() returns false because the window turns the close event down while the job is
            // still running.
            QVERIFY(!app.mainWindow()->close());
            QVERIFY(app.quitPending());
            QVERIFY(app.encodingJob()->stopRequested());
            // The job is held at the gate, so permission to quit at this point would mean that
            // nobody waited for it.
            QCOMPARE(ready.count(), 0);
            gate.release();
            QVERIFY(serveUntil([&] { return ready.count() > 0; }, kLongWaitMs));
        }
        // The wait above ends at one signal or more; this requires exactly one.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QVERIFY(!app.sheetEncoding());
        QCOMPARE(projectResumePoint(project_), kGateBytes);
        // Nothing new starts once quitting.
        app.encodingProj(project_, 0);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
    }

    // What a kill in the first moments of a recording leaves, the info block alone: listed as
    // empty, refused when asked to encode, deleted as any project is.
    void emptyProjectIsRefusedAndDeleted() {
        // Cuts the recorded project down to its info block, which is kept byte for byte to be
        // compared after the refusal.
        for (const QString& name : QDir(project_).entryList(QDir::Files))
            if (name != QLatin1String("info.dat")) QVERIFY(QFile::remove(project_ + "/" + name));
        const QByteArray info = readBytes(project_ + "/info.dat");
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        const int row = int(table->fileList().indexOf("P.proj"));
        QVERIFY(row >= 0);
        QCOMPARE(table->cellForRow(row).title(),
                 QStringLiteral("P.proj\n              Empty: nothing was recorded"));

        QVERIFY(tapLibraryRow(table, "P.proj"));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Re-encoding")));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY2(app.shownMessage().startsWith("The project cannot be encoded") &&
                     app.shownMessage().contains("nothing to encode"),
                 qPrintable(app.shownMessage()));
        // The refused job must not have created any of the missing files.
        QCOMPARE(QDir(project_).entryList(QDir::Files), QStringList{"info.dat"});
        QCOMPARE(readBytes(project_ + "/info.dat"), info);
        QVERIFY(QDir(home_->media()).entryList({"*.mp4", "*.part"}).isEmpty());

        QVERIFY(tapLibraryRow(table, "P.proj"));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Delete")));
        QCOMPARE(table->visibleSheet()->title(), QStringLiteral("Please confirm"));
        // Two presses are enough here, since the Trash is not blocked as it is in deleteProject().
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Delete")));
        QVERIFY(!QFileInfo::exists(project_));
        QVERIFY(!table->fileList().contains("P.proj"));
    }

    // kestrel-cli encode killed (SIGKILL) once it has saved a resume point: the window's next
    // start keeps the movie up to that point and lists the project resuming there, and "Finish
    // the rest" makes the remainder; the two movies hold every picture once and all the sound.
    void killedEncodingIsKeptAtTheNextStart() {
        const QString project = home_->media() + "/K.proj";
        // Long enough for the encoder to be still at work when it is killed. It makes 6000
        // pictures and 299.52 s of sound.
        constexpr int kSeconds = 300;
        QVERIFY(writeProject(project, kSeconds));
        const double recorded = projectSeconds(project);
        const QByteArray folder = project.toUtf8();
        CAVStorageCheckpoint checkpoint;
        {
            const testsupport::Child cli = testsupport::spawnChild(
                {KESTREL_BINARY_DIR "/bin/kestrel-cli", "encode", folder.toStdString()},
                testsupport::environmentWith({"HOME=" + home_->path().toStdString()}),
                testsupport::kToPipe, "/dev/null");
            QVERIFY(cli.pid > 0);
            std::string out;
            bool killed = false;
            // At each progress line the resume point is looked for, and the child is killed at the
            // first one that can be read. `killed` then keeps lines still waiting in the pipe from
            // overwriting `checkpoint` with another read or sending the signal again.
            testsupport::readLines(cli.pipe, &out, [&](const std::string& line) {
                if (killed || line.rfind("progress ", 0) != 0 ||
                    CAVStorage_ReadCheckpoint(folder.constData(), &checkpoint) !=
                        CAVStorageCheckpointRead::Read)
                    return false;
                killed = ::kill(cli.pid, SIGKILL) == 0;
                return false;
            });
            ::close(cli.pipe);
            int status = 0;
            QCOMPARE(::waitpid(cli.pid, &status, 0), cli.pid);
            // kill() also succeeds on a child that has exited but has not been waited for, so only
            // WIFSIGNALED proves that the encoding was really cut short.
            QVERIFY2(killed && WIFSIGNALED(status), out.c_str());
        }
        // The killed process had no chance to finish its movie, which is still under its temporary
        // name.
        QCOMPARE(mediaEntries(*home_, ".part").size(), 1);

        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        // Launching alone has turned the partial file into a movie; nothing was pressed for it.
        QVERIFY(mediaEntries(*home_, ".part").isEmpty());
        const QStringList kept = mediaEntries(*home_, ".mp4");
        QCOMPARE(kept.size(), 1);
        QVERIFY(table->fileList().contains(kept[0]));
        QCOMPARE(projectResumePoint(project), checkpoint.audioReadPos);
        const int row = int(table->fileList().indexOf("K.proj"));
        QVERIFY(row >= 0);
        QCOMPARE(table->cellForRow(row).title(),
                 QString::asprintf("K.proj\n              Compressed data: %.2f%%",
                                   checkpoint.audioReadPos * 100.0 /
                                       double(QFileInfo(project + "/audio.dat").size())));
        const MovieFacts first = probeMovie(home_->media() + "/" + kept[0]);
        QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
        // The movie may hold more sound than the resume point promises, but not less. 40960
        // samples, for example, would require 5.12 s; the millisecond absorbs rounding.
        QVERIFY(first.audioDuration >= checkpoint.soundSamples / 8000.0 - 1e-3);

        QVERIFY(tapLibraryRow(table, "K.proj"));
        QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Finish the rest")));
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY(!QFileInfo::exists(project));
        const QStringList rest = newEntries(kept, mediaEntries(*home_, ".mp4"));
        QCOMPARE(rest.size(), 1);
        const MovieFacts second = probeMovie(home_->media() + "/" + rest[0]);
        QVERIFY2(qAbs(first.audioDuration + second.audioDuration - recorded) < 0.26,
                 qPrintable(
                     QStringLiteral("%1 + %2").arg(first.audioDuration).arg(second.audioDuration)));
        // Pictures are counted exactly because the durations have a margin in which one lost or
        // doubled picture would go unnoticed. The first movie must end at the resume point's
        // picture, and both together must hold 300 * 20 = 6000.
        QCOMPARE(videoPackets(home_->media() + "/" + kept[0]), checkpoint.videoReadFrames);
        QCOMPARE(videoPackets(home_->media() + "/" + kept[0]) +
                     videoPackets(home_->media() + "/" + rest[0]),
                 kSeconds * 20);
    }

    // kestrel-cli encode, another program, encodes the project while the window shows its sheet:
    // the list shows the movie, named after the project, without anything done in the window,
    // and what the sheet then asks of the project is answered with what happened to it.
    void projectEncodedElsewhere_data() {
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("Re-encoding") << QStringList{"Re-encoding"};
        QTest::newRow("Finish the rest") << QStringList{"Finish the rest"};
        // "Delete" appears twice because the second press answers the confirmation sheet.
        QTest::newRow("Delete") << QStringList{"Delete", "Delete"};
    }
    void projectEncodedElsewhere() {
        QFETCH(QStringList, buttons);
        const QString name = QStringLiteral("Cam-2026-12-15 18-28-31.proj");
        const QString movie = QStringLiteral("Cam-2026-12-15 18-28-31.mp4");
        const QString project = home_->media() + "/" + name;
        // Renamed so that the movie's name can be foretold: the project's own name with another
        // ending.
        QVERIFY(QDir().rename(project_, project));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        QCOMPARE(table->fileList(), QStringList{name});
        // The sheet is opened before the other program starts, so it outlives the project it was
        // opened for.
        QVERIFY(tapLibraryRow(table, name));

        const testsupport::Child cli = testsupport::spawnChild(
            {KESTREL_BINARY_DIR "/bin/kestrel-cli", "encode", project.toStdString()},
            testsupport::environmentWith({"HOME=" + home_->path().toStdString()}), "/dev/null",
            "/dev/null");
        QVERIFY(cli.pid > 0);
        // serveUntil keeps the event loop running, and the test never reloads the table, so the
        // change must have been noticed by the window itself.
        QVERIFY(serveUntil([&] { return table->fileList() == QStringList{movie}; }, kLongWaitMs));
        int status = 0;
        QCOMPARE(::waitpid(cli.pid, &status, 0), cli.pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY(table->cellForRow(0).title().startsWith(movie + "\n              size: "));
        QCOMPARE(table->markedRow(), 0);

        // The sheet was still up.
        for (const QString& button : buttons)
            QVERIFY2(pressButton(table->visibleSheet(), button), qPrintable(button));
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QVERIFY(!app.encodingJob());
        QCOMPARE(app.shownMessage(),
                 QStringLiteral("The project was encoded by another program: its movie is \"%1\".")
                     .arg(movie));
        // The movie has to survive even the "Delete" row, which was meant for the project and not
        // for what came of it.
        QCOMPARE(mediaEntries(*home_, ".mp4"), QStringList{movie});
        const MovieFacts facts = probeMovie(home_->media() + "/" + movie);
        QVERIFY2(facts.error.isEmpty(), qPrintable(facts.error));
        QVERIFY(qAbs(facts.audioDuration - recordedSeconds_) < 0.3);
    }

    // A recording of another program (kestrel-cli record) is listed as it starts, in use while
    // it records; once it lets its project go the row shows the project again, without anything
    // done in the window, and a tap offers to encode it.
    void recordingElsewhereIsFollowed() {
        // Replaces the setting made by init(), and has to be in place before the child starts,
        // because the child shares this home folder.
        writeSettings(*home_, VIDEO_MODE_240X320, 0);  // the project is kept
        // With the media folder empty, row 0 can only be the recording made by the child.
        QVERIFY(QDir(project_).removeRecursively());
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();
        QVERIFY(table->fileList().isEmpty());
        // Counts how often the list was read anew, which the wait for the end of the recording
        // relies on.
        QSignalSpy resets(table->model(), &QAbstractItemModel::modelReset);

        // The recording uses the test camera and tone, a sound server address that leads nowhere
        // and a platform without a display, so it needs no devices or desktop of the machine.
        const testsupport::Child cli = testsupport::spawnChild(
            {KESTREL_BINARY_DIR "/bin/kestrel-cli", "record", "--seconds", "3", "--mode", "240x320",
             "--camera", "test", "--microphone", "tone"},
            testsupport::environmentWith({"HOME=" + home_->path().toStdString(),
                                          "PULSE_SERVER=unix:/nonexistent/kestrel-no-server",
                                          "QT_QPA_PLATFORM=offscreen"}),
            "/dev/null", "/dev/null");
        QVERIFY(cli.pid > 0);
        const QString inUse = QStringLiteral("In use by a recording or an encoding");
        auto title = [table] { return table->cellForRow(0).title(); };
        QVERIFY(serveUntil([&] { return title().endsWith(inUse); }, kLongWaitMs));
        const QString name = table->fileList().value(0);
        QVERIFY(name.endsWith(".proj"));
        QVERIFY(!tapLibraryRow(table, name));
        QVERIFY(app.shownMessage().startsWith("This project is being recorded or encoded"));

        // Read again after the lock was let go, as the row was seen in use last.
        qsizetype readWhileInUse = resets.count();
        QVERIFY(serveUntil(
            [&] {
                // Remembers the count each time the row is seen in use. If it was 3 at the last
                // such look, the changed title is accepted only at 4 or more.
                if (title().endsWith(inUse)) readWhileInUse = resets.count();
                // 0.00% is a project with sound of which nothing has been encoded yet; an empty
                // one would have its own wording.
                return title() == name + "\n              Compressed data: 0.00%" &&
                       resets.count() > readWhileInUse;
            },
            kLongWaitMs));
        int status = 0;
        QCOMPARE(::waitpid(cli.pid, &status, 0), cli.pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(table->fileList(), QStringList{name});
        // The same tap was refused while the recording ran.
        QVERIFY(tapLibraryRow(table, name));
        QCOMPARE(table->visibleSheet()->title(), QStringLiteral("With this uncompleted video"));
    }

  private:
    // Holds the master copy and is deleted together with the test object, after the last test.
    QTemporaryDir recorded_;
    double recordedSeconds_ = 0;
    std::unique_ptr<TempHome> home_;
    // Path of the current test's copy; init() sets it again for each new home folder.
    QString project_;
};

// The class is declared in a source file, so its generated moc code has to be included after it.
KESTREL_UI_TEST_MAIN(JobsTest)
#include "tst_jobs.moc"
