// Playback from the library: the track walk, the full-window player turned for landscape movies,
// and the way back to the main screen at the end, on a tap or on Escape. The movies are written
// by the program's own encoder: left half white, right half black, with a tone.

#include <QStackedWidget>
#include <QtTest>

#include <cmath>
#include <vector>

#include "encoder/encoder.h"
#include "platform/playback.h"
#include "tests/support/log_capture.h"
#include "ui/main_view.h"
#include "ui/movie_player_view.h"
#include "workflow_support.h"

namespace {

constexpr int kLongWaitMs = 30000;

struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kWhite{235, 128, 128}, kBlack{16, 128, 128};
constexpr Yuv kRed{81, 90, 240}, kBlue{41, 240, 110};  // BT.601 studio range

// A movie of `seconds` at 20 pictures a second, every picture `left` on its left half and
// `right` on its right half.
bool writeMovie(const QString& path, int width, int height, double seconds, Yuv left = kWhite,
                Yuv right = kBlack) {
    EncoderSettings settings{};
    settings.frameRateIndex = fr_index;
    settings.audioChannels = 2;
    EncoderTarget target{};
    std::snprintf(target.fileName, sizeof target.fileName, "%s", path.toUtf8().constData());
    target.frameWidth = width;
    target.frameHeight = height;
    target.hasVideo = 1;
    target.hasAudio = 1;
    MovieEncoder enc;
    if (proc_1(enc, &settings, &target, 8000, 1, 600, 32, 0, 1) < 0) return false;

    std::vector<uint8_t> picture(size_t(width) * height * 3 / 2);
    uint8_t* u = picture.data() + width * height;
    uint8_t* v = u + width * height / 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Yuv& c = x < width / 2 ? left : right;
            picture[size_t(y) * width + x] = c.y;
            if (y % 2 == 0 && x % 2 == 0) {
                u[(y / 2) * (width / 2) + x / 2] = c.u;
                v[(y / 2) * (width / 2) + x / 2] = c.v;
            }
        }
    std::vector<int16_t> sound(400 * 2);  // one picture's worth, stereo
    const int frames = int(seconds * 20);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < 400; ++i)
            sound[2 * i] = sound[2 * i + 1] =
                int16_t(3000 * std::sin(2 * M_PI * 440 * (f * 400 + i) / 8000.0));
        proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
        proc_2(enc, picture.data(), f, 1, width, height, nullptr, 0);
    }
    return Encoder_Close(enc, 1) >= 0;
}

int luma(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y));
}

// Starts the application, plays `movie` and waits for its first `frames` pictures.
MoviePlayerView* startPlaying(RecordingMainApp& app, const QString& movie, int frames) {
    app.applicationDidFinishLaunching();
    app.playMovie(movie);
    MoviePlayerView* view = app.moviePlayerView();
    if (!QTest::qWaitFor([&] { return view->framesShown() >= frames; }, kLongWaitMs))
        return nullptr;
    return view;
}

bool isLineBlue(QRgb c) {
    return qBlue(c) > 180 && qRed(c) < 120;
}

}  // namespace

class PlaybackTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        home_ = std::make_unique<TempHome>();
        home_->makeMedia();
    }
    void cleanup() { home_.reset(); }

    // "Playback" from the movie sheet: the player fills the window and plays to the end, then
    // the main screen comes back with the library as it was.
    void playsToTheEndThenTheMainScreenReturns() {
        const QString movie = home_->media() + "/portrait.mp4";
        QVERIFY(writeMovie(movie, 240, 320, 2.0));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        FileTable* table = app.getFileTable();

        QVERIFY(tapLibraryRow(table, "portrait.mp4"));
        QString traced;
        {
            const LogCapture log;
            QVERIFY(pressButton(table->visibleSheet(), QStringLiteral("Playback")));
            traced = QString::fromStdString(log.text(LogLevel::Trace, "mp4"));
        }
        QVERIFY2(traced.contains(QStringLiteral("Total_len %1\n").arg(QFileInfo(movie).size())),
                 qPrintable(traced));
        QCOMPARE(app.activity(), MainApp::Activity::Playing);
        MoviePlayerView* view = app.moviePlayerView();
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->geometry(), QRect(0, 0, 320, 460));
        QVERIFY(!app.containerView()->isVisible());
        QVERIFY(!view->orientationIsRotated());
        QCOMPARE(app.moviePlayer()->hasSound(), audioOutputAvailable());
        // Nothing else starts while a movie plays.
        app.myStartButtonPressed();
        app.mySettingsButtonPressed();
        QCOMPARE(app.activity(), MainApp::Activity::Playing);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY2(clock.elapsed() > 1200, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(view->framesShown() >= 10, qPrintable(QString::number(view->framesShown())));
        QVERIFY(!view->isVisible());
        QVERIFY(app.containerView()->isVisible());
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app.mainView()->isVisible());
        QVERIFY(table->fileList().contains("portrait.mp4"));

        // And it plays again.
        app.playMovie(movie);
        QCOMPARE(app.activity(), MainApp::Activity::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() > 0, kLongWaitMs);
    }

    // A movie wider than high is turned a quarter clockwise (its left side on top); a movie
    // higher than wide is shown as it is. Both fill the window's width. The progress line runs
    // along the picture's bottom as the user holds it: the window's bottom for an upright movie,
    // its left edge (top to bottom) for a turned one; the played part is blue.
    void landscapeMoviesAreTurned_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("320x240") << 320 << 240 << true;
        QTest::newRow("240x320") << 240 << 320 << false;
        QTest::newRow("320x416") << 320 << 416 << false;
    }
    void landscapeMoviesAreTurned() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, rotated);
        const QString movie = home_->media() + "/m.mp4";
        QVERIFY(writeMovie(movie, width, height, 12.0));
        RecordingMainApp app(testDevices());
        MoviePlayerView* view = startPlaying(app, movie, 3);
        QVERIFY(view);
        QCOMPARE(view->orientationIsRotated(), rotated);

        const QImage shown = view->grab().toImage();
        const QRect r = view->pictureRect();
        const QSize upright = rotated ? QSize(height, width) : QSize(width, height);
        QCOMPARE(r.width(), 320);
        QVERIFY(qAbs(r.height() - 320.0 * upright.height() / upright.width()) < 1.0);
        QCOMPARE(r.top(), (460 - r.height()) / 2);
        const int top = r.top() + r.height() / 4, bottom = r.bottom() - r.height() / 4;
        const int left = r.left() + r.width() / 4, right = r.right() - r.width() / 4;
        if (rotated) {
            // Left half white -> top half white.
            QVERIFY(luma(shown, left, top) > 200 && luma(shown, right, top) > 200);
            QVERIFY(luma(shown, left, bottom) < 60 && luma(shown, right, bottom) < 60);
        } else {
            QVERIFY(luma(shown, left, top) > 200 && luma(shown, left, bottom) > 200);
            QVERIFY(luma(shown, right, top) < 60 && luma(shown, right, bottom) < 60);
        }
        QVERIFY(!isLineBlue(shown.pixel(1, 458)));

        const MoviePlayer* player = app.moviePlayer();
        pressKey(app, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(player->isPaused(), kLongWaitMs);
        pressKey(app, Qt::Key_Left);
        pressKey(app, Qt::Key_Right);
        QTRY_COMPARE_WITH_TIMEOUT(player->position(), qint64(5000), kLongWaitMs);
        QVERIFY(view->progressLineShown());
        const QImage withLine = view->grab().toImage();
        const double played = 5000.0 / double(player->duration());
        // Points along the line, as a fraction of its length from the picture's left.
        const auto along = [&](double fraction) {
            return rotated ? QPoint(1, int(fraction * 459)) : QPoint(int(fraction * 319), 458);
        };
        QVERIFY(isLineBlue(withLine.pixel(along(played * 0.5))));
        QVERIFY(!isLineBlue(withLine.pixel(along(played + (1 - played) * 0.5))));
        // Nothing of it on the other edges.
        QVERIFY(!isLineBlue(withLine.pixel(rotated ? QPoint(160, 458) : QPoint(1, 230))));
        QVERIFY(!isLineBlue(withLine.pixel(rotated ? QPoint(318, 20) : QPoint(20, 1))));
        app.moviePlayerDidFinishPlayback(true);
        QVERIFY(!view->orientationIsRotated());
    }

    // The window's shape decides the turn, not the movie's alone: a landscape movie is turned
    // only in a portrait window, and in any window the picture fills it in one direction,
    // centred. The player follows the window as it is resized.
    void windowShapeDecidesTheTurn_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("movie");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("landscape movie, wide window")
            << QSize(1280, 720) << QSize(320, 240) << false;
        QTest::newRow("portrait movie, wide window")
            << QSize(1280, 720) << QSize(240, 320) << false;
        QTest::newRow("landscape movie, tall window") << QSize(600, 900) << QSize(320, 240) << true;
        QTest::newRow("landscape movie, square window")
            << QSize(700, 700) << QSize(320, 240) << false;
    }
    void windowShapeDecidesTheTurn() {
        QFETCH(QSize, window);
        QFETCH(QSize, movie);
        QFETCH(bool, rotated);
        const QString path = home_->media() + "/m.mp4";
        QVERIFY(writeMovie(path, movie.width(), movie.height(), 12.0));
        RecordingMainApp app(testDevices());
        MoviePlayerView* view = startPlaying(app, path, 2);
        QVERIFY(view);
        app.mainWindow()->resize(window);
        QTRY_COMPARE_WITH_TIMEOUT(view->size(), window, kLongWaitMs);
        QCOMPARE(view->orientationIsRotated(), rotated);
        const QRect r = view->pictureRect();
        const QSize upright = rotated ? movie.transposed() : movie;
        QVERIFY2(r.width() == window.width() || r.height() == window.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(r.width()).arg(r.height())));
        QVERIFY(view->rect().contains(r));
        QVERIFY(qAbs(double(r.width()) / r.height() - double(upright.width()) / upright.height()) <
                0.02);
        QVERIFY(qAbs(r.center().x() - window.width() / 2) <= 1);
        QVERIFY(qAbs(r.center().y() - window.height() / 2) <= 1);
    }

    // F11 or a double-click gives the movie the whole screen and takes it back; leaving the
    // movie gives the window back as it was. A double-click is not a tap: the movie goes on.
    void fullScreenForTheMovie() {
        const QString movie = home_->media() + "/long.mp4";
        QVERIFY(writeMovie(movie, 320, 240, 20.0));
        RecordingMainApp app(testDevices());
        MoviePlayerView* view = startPlaying(app, movie, 2);
        QVERIFY(view);
        QWidget* window = app.mainWindow();
        QVERIFY(!window->isFullScreen());
        QTest::keyClick(view, Qt::Key_F11);
        QTRY_VERIFY_WITH_TIMEOUT(window->isFullScreen(), kLongWaitMs);
        QTest::keyClick(view, Qt::Key_F11);
        QTRY_VERIFY_WITH_TIMEOUT(!window->isFullScreen(), kLongWaitMs);

        QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(30, 200));
        QTRY_VERIFY_WITH_TIMEOUT(window->isFullScreen(), kLongWaitMs);
        // Well past the double-click's time: still playing.
        const int frames = view->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() > frames + 10, kLongWaitMs);
        QCOMPARE(app.activity(), MainApp::Activity::Playing);

        QTest::keyClick(view, Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(app.activity(), MainApp::Activity::Idle, kLongWaitMs);
        QVERIFY(!window->isFullScreen());

        // A window that had the whole screen before the movie keeps it after.
        window->showFullScreen();
        QTRY_VERIFY_WITH_TIMEOUT(window->isFullScreen(), kLongWaitMs);
        app.playMovie(movie);
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() > 0, kLongWaitMs);
        QTest::keyClick(view, Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(app.activity(), MainApp::Activity::Idle, kLongWaitMs);
        QVERIFY(window->isFullScreen());
    }

    // The pictures keep their colours on the way from the decoder to the window.
    void coloursArePainted() {
        const QString movie = home_->media() + "/colours.mp4";
        QVERIFY(writeMovie(movie, 240, 320, 3.0, kRed, kBlue));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        app.playMovie(movie);
        MoviePlayerView* view = app.moviePlayerView();
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() >= 3, kLongWaitMs);
        const QImage shown = view->grab().toImage();
        const QRect r = view->pictureRect();
        const QRgb left = shown.pixel(r.left() + r.width() / 4, r.center().y());
        const QRgb right = shown.pixel(r.right() - r.width() / 4, r.center().y());
        const auto near = [](QRgb c, int red, int green, int blue) {
            return qAbs(qRed(c) - red) < 30 && qAbs(qGreen(c) - green) < 30 &&
                   qAbs(qBlue(c) - blue) < 30;
        };
        QVERIFY2(near(left, 255, 0, 0), qPrintable(QString::number(left, 16)));
        QVERIFY2(near(right, 0, 0, 255), qPrintable(QString::number(right, 16)));
    }

    // The user leaves before the end: a tap anywhere, or Escape.
    void userLeavesThePlayer_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("tap") << false;
        QTest::newRow("escape") << true;
    }
    void userLeavesThePlayer() {
        QFETCH(bool, escape);
        const QString movie = home_->media() + "/long.mp4";
        QVERIFY(writeMovie(movie, 240, 320, 20.0));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        app.playMovie(movie);
        MoviePlayerView* view = app.moviePlayerView();
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() >= 2, kLongWaitMs);
        if (escape)
            QTest::keyClick(view, Qt::Key_Escape);
        else
            click(view, QPoint(30, 400));
        // A tap is known for one only once no second click has followed it.
        QTRY_COMPARE_WITH_TIMEOUT(app.activity(), MainApp::Activity::Idle, kLongWaitMs);
        QVERIFY(!view->isVisible());
        QVERIFY(app.containerView()->isVisible());
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(!app.moviePlayer()->isPlaying());
        // The player has stopped: no more pictures come.
        const int frames = app.moviePlayer()->framesShown();
        QTest::qWait(500);
        QCOMPARE(app.moviePlayer()->framesShown(), frames);
    }

    // Space pauses and resumes; Left and Right move by 5 s, never before the start. While
    // paused the movie stands still, and the line at the bottom shows where it is; it goes
    // once the keys rest.
    void keysPauseAndMove() {
        const QString movie = home_->media() + "/long.mp4";
        QVERIFY(writeMovie(movie, 240, 320, 16.0));
        RecordingMainApp app(testDevices());
        MoviePlayerView* view = startPlaying(app, movie, 2);
        QVERIFY(view);
        const MoviePlayer* player = app.moviePlayer();
        QTRY_VERIFY_WITH_TIMEOUT(player->duration() > 15000, kLongWaitMs);
        QVERIFY(!view->progressLineShown());

        QElapsedTimer sincePause;
        sincePause.start();
        pressKey(app, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(player->isPaused(), kLongWaitMs);
        QVERIFY(view->progressLineShown());
        QCOMPARE(app.activity(), MainApp::Activity::Playing);
        QCoreApplication::processEvents();
        const qint64 pausedAt = player->position();
        const int framesAtPause = view->framesShown();
        // The line goes after its time without keys; the movie has stood still meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(!view->progressLineShown(), kLongWaitMs);
        QVERIFY2(sincePause.elapsed() >= MoviePlayerView::kProgressLineMsecs * 9 / 10,
                 qPrintable(QString::number(sincePause.elapsed())));
        QCOMPARE(player->position(), pausedAt);
        QVERIFY2(
            view->framesShown() <= framesAtPause + 1,
            qPrintable(QStringLiteral("%1 -> %2").arg(framesAtPause).arg(view->framesShown())));
        QVERIFY(player->isPaused());

        // Moved while paused: exactly by the step, and the line shows it.
        pressKey(app, Qt::Key_Right);
        QVERIFY(view->progressLineShown());
        QTRY_COMPARE_WITH_TIMEOUT(player->position(), pausedAt + 5000, kLongWaitMs);
        QVERIFY(player->isPaused());
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(view->progressLinePlayedRect().width() -
                                      320.0 * player->position() / player->duration()) <= 1.0,
                                 kLongWaitMs);
        pressKey(app, Qt::Key_Left);
        QTRY_COMPARE_WITH_TIMEOUT(player->position(), pausedAt, kLongWaitMs);
        pressKey(app, Qt::Key_Left);
        pressKey(app, Qt::Key_Left);
        QTRY_COMPARE_WITH_TIMEOUT(player->position(), qint64(0), kLongWaitMs);
        QVERIFY(player->isPaused());

        // Space again: it plays on from there.
        pressKey(app, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPaused(), kLongWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > 300, kLongWaitMs);
        const int framesAtResume = view->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() > framesAtResume + 3, kLongWaitMs);

        // Right while playing: about 5 s on, then on from there.
        const qint64 before = player->position();
        pressKey(app, Qt::Key_Right);
        QTRY_VERIFY_WITH_TIMEOUT(player->position() >= before + 4500, kLongWaitMs);
        QVERIFY2(player->position() < before + 5000 + 3000,
                 qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(player->position())));
        QCOMPARE(app.activity(), MainApp::Activity::Playing);

        pressKey(app, Qt::Key_Escape);
        QCOMPARE(app.activity(), MainApp::Activity::Idle);
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app.containerView()->isVisible());
    }

    // A paused movie has not ended, however long it waits; played on, its end still brings the
    // main screen back. A moving mouse shows the line and changes nothing else.
    void pausedMovieWaitsAndTheEndStillReturns() {
        const QString movie = home_->media() + "/short.mp4";
        QVERIFY(writeMovie(movie, 240, 320, 1.5));
        RecordingMainApp app(testDevices());
        MoviePlayerView* view = startPlaying(app, movie, 1);
        QVERIFY(view);
        const MoviePlayer* player = app.moviePlayer();
        pressKey(app, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(player->isPaused(), kLongWaitMs);
        QElapsedTimer paused;
        paused.start();
        pressKey(app, Qt::Key_Left);
        QTRY_COMPARE_WITH_TIMEOUT(player->position(), qint64(0), kLongWaitMs);
        // Longer than the whole movie passes while the line is shown.
        QTRY_VERIFY_WITH_TIMEOUT(!view->progressLineShown(), kLongWaitMs);
        QVERIFY2(paused.elapsed() > 1500, qPrintable(QString::number(paused.elapsed())));
        QCOMPARE(app.activity(), MainApp::Activity::Playing);
        QVERIFY(view->isVisible());

        QTest::mouseMove(view, QPoint(100, 200));
        QTest::mouseMove(view, QPoint(120, 220));
        QVERIFY(view->progressLineShown());
        QCOMPARE(app.activity(), MainApp::Activity::Playing);
        QVERIFY(player->isPaused());
        QTRY_VERIFY_WITH_TIMEOUT(!view->progressLineShown(), kLongWaitMs);

        pressKey(app, Qt::Key_Space);
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QVERIFY(!view->isVisible());
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app.shownMessage().isEmpty());
    }

    // Files the walk cannot read play unturned; one the player cannot play ends at once.
    void unreadableFiles_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        QTest::newRow("71 bytes") << QByteArray(71, 'x') << "Total_len 71\n";
        // A file type box of 20 bytes, a free box of 8, a media data box of 16 at offset 28,
        // then another media data box where the movie box should be, to the end of the file.
        const char head[] =
            "\x00\x00\x00\x14"
            "ftypisom\x00\x00\x02\x00"
            "isom"
            "\x00\x00\x00\x08"
            "free"
            "\x00\x00\x00\x10"
            "mdat\x00\x00\x00\x00\x00\x00\x00\x00"
            "\x00\x00\x00\x20"
            "mdat";
        QByteArray mdat(76, '\0');
        mdat.replace(0, int(sizeof head - 1), QByteArray(head, int(sizeof head - 1)));
        QTest::newRow("mdat after mdat") << mdat << "read 6d 64 61 74\n";
    }
    void unreadableFiles() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        const QString movie = home_->media() + "/bad.mp4";
        QVERIFY(writeBytes(movie, bytes));
        RecordingMainApp app(testDevices());
        app.applicationDidFinishLaunching();
        QString output;
        {
            const LogCapture log;
            app.playMovie(movie);
            output = QString::fromStdString(log.text(LogLevel::Trace, "mp4"));
        }
        QVERIFY2(output.contains(line), qPrintable(output));
        QVERIFY(!app.moviePlayerView()->orientationIsRotated());
        QVERIFY(serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, kLongWaitMs));
        QCOMPARE(app.currentScreen(), int(SCREEN_MAIN));
        QVERIFY(app.containerView()->isVisible());
        QCOMPARE(app.shownMessage(), QStringLiteral("The movie could not be played."));
    }

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(PlaybackTest)
#include "tst_playback.moc"
