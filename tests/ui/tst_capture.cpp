// The capture screen with its preview and Stop, and the progress gauge.

#include <QSignalSpy>
#include <QtTest>

#include <atomic>

#include "config/app_config.h"
#include "platform/camera.h"
#include "platform/preview_image.h"
#include "ui/amptitude_view.h"
#include "ui/capture_view.h"
#include "ui/message_banner.h"
#include "ui/navigation_bar.h"
#include "ui/sound_meter.h"
#include "ui_test_support.h"

namespace {

// A whole preview image of one colour, with a band of another across rows [y0, y1).
std::vector<uint8_t> previewPicture(QRgb fill, QRgb band, int y0, int y1) {
    std::vector<uint8_t> pixels(size_t(PreviewImage::kWidth) * PreviewImage::kHeight * 4);
    for (int y = 0; y < PreviewImage::kHeight; ++y)
        for (int x = 0; x < PreviewImage::kWidth; ++x) {
            // The band is half-open: 100 to 140 colours rows 100 to 139. With y0 equal to y1 there
            // is no band and the whole picture has the fill colour.
            const QRgb c = y >= y0 && y < y1 ? band : fill;
            // Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * 4. The
            // bytes are blue, green, red and an unused one, the order in which PreviewImage is
            // given its pictures.
            uint8_t* p = &pixels[(size_t(y) * PreviewImage::kWidth + x) * 4];
            p[0] = uint8_t(qBlue(c));
            p[1] = uint8_t(qGreen(c));
            p[2] = uint8_t(qRed(c));
            p[3] = 0;
        }
    return pixels;
}

// Counts the paint events of one widget by filtering them, so the widget under test needs no
// subclass. Qt drops the filter by itself when the counter is destroyed.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        // False lets the event go on to the widget; true would swallow it and the widget would not
        // paint or react at all.
        return false;
    }
};

// A preview all of one grey, and the capture rectangle of `mode` in the preview's points.
struct GreyPreview {
    static constexpr int kLevel = 200;
    PreviewImage image;
    GreyPreview() {
        const QRgb grey = qRgb(kLevel, kLevel, kLevel);
        std::vector<uint8_t> picture = previewPicture(grey, grey, 0, 0);
        image.store(picture.data());
    }
};

QRect captureRectOf(int mode) {
    const CaptureRect c = cameraRectForVideoMode(mode);
    return QRect(int(c.x), int(c.y), int(c.width), int(c.height));
}

}  // namespace

class CaptureTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls init() and cleanup() around each test function and each of its data rows, so
    // settings or media left by one do not reach the next.
    void init() { home_ = std::make_unique<TempHome>(); }
    void cleanup() { home_.reset(); }

    void gaugeAtHalf() {
        // Half of 255 columns is 127.5, so the edge falls inside column 127. Columns 0 to 126 must
        // be pure green, 128 to 254 pure grey, and column 127 a blend of the two.
        AmptitudeView gauge(QRect(15, 50, 255, 20));
        gauge.setAmpFraction(0.5f);
        const QImage image = gauge.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(255, 20));
        const QColor grey = AmptitudeView::backgroundColor();
        const QColor green = AmptitudeView::fillColor();
        for (int y = 0; y < image.height(); ++y) {
            // Green weight of each pixel, from its red channel: grey has red, green has none.
            double covered = 0;
            for (int x = 0; x < image.width(); ++x)
                covered += 1.0 - double(qRed(image.pixel(x, y))) / grey.red();
            // A green pixel adds 1, a grey one 0 and the blended one about a half, so a row sums
            // to 127 + 0.5. The tolerance takes up the rounding of the blend to an 8-bit channel,
            // but not a column drawn wholly in one colour.
            QVERIFY2(qAbs(covered - 127.5) < 0.05, qPrintable(QString::number(covered)));
            for (int x = 0; x < 127; ++x) QCOMPARE(image.pixel(x, y), green.rgb());
            for (int x = 128; x < 255; ++x) QCOMPARE(image.pixel(x, y), grey.rgb());
        }
    }

    void gaugeFractions_data() {
        QTest::addColumn<float>("fraction");
        QTest::addColumn<int>("greenColumns");
        // A negative fraction is this table's mark for a gauge whose setter is not called, which
        // tests the initial state; it is not passed to the gauge.
        QTest::newRow("never set") << -1.0f << 0;
        QTest::newRow("zero") << 0.0f << 0;
        QTest::newRow("full") << 1.0f << 255;
        QTest::newRow("beyond full is clipped") << 1.7f << 255;
        // 0.2 * 255 = 51, a whole number of columns, so no blended column disturbs the count of
        // exact green pixels.
        QTest::newRow("a fifth") << 0.2f << 51;
    }
    void gaugeFractions() {
        QFETCH(float, fraction);
        QFETCH(int, greenColumns);
        QWidget parent;
        parent.resize(320, 100);
        AmptitudeView gauge(QRect(15, 50, 255, 20), &parent);
        if (fraction >= 0) gauge.setAmpFraction(fraction);
        // The parent is grabbed rather than the gauge, so that paint spilling past the gauge's
        // edges would show. The gauge covers columns 15 to 269 of it, and row 60 crosses it, as it
        // spans rows 50 to 69.
        const QImage image = parent.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb green = AmptitudeView::fillColor().rgb();
        int columns = 0;
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, 60) == green) ++columns;
        QCOMPARE(columns, greenColumns);
        // Nothing is drawn outside the gauge.
        QVERIFY(image.pixel(14, 60) != green && image.pixel(270, 60) != green);
    }

    void captureScreenLayout() {
        MainApp app;
        app.applicationDidFinishLaunching();
        click(app.startButton());
        CaptureView* view = app.captureView();
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->geometry(), QRect(0, 0, 320, 460));
        QCOMPARE(view->cameraView()->geometry(), QRect(0, 0, 320, 460));
        QCOMPARE(view->bar()->geometry(), QRect(0, 416, 320, 44));
        QCOMPARE(view->cameraView()->captureRect(), app.cameraRect().toRect());
        QCOMPARE(view->bar()->barStyle(), 1);
        // Stop and the shutter; Pause comes once the recording runs.
        QCOMPARE(visibleButtonTexts(view),
                 (QStringList{QStringLiteral("Stop"), QStringLiteral("Photo")}));
        QVERIFY(view->bar()->leftButton());
        QCOMPARE(view->bar()->rightButton()->text(), QStringLiteral("Photo"));
        QVERIFY(!view->bar()->leftButton()->backStyle());
        QVERIFY(!view->pauseButton()->isVisible());
    }

    void stopSendsOneStopAndStopsThePreview() {
        RecordingMainApp app;
        app.applicationDidFinishLaunching();
        app.myStartButtonPressed();
        CaptureView* view = app.captureView();
        // Attached after the screen exists and before the click, so the count below holds what
        // this one click causes.
        QSignalSpy stops(view, &CaptureView::previewStopRequested);
        QVERIFY(view->cameraView()->isRunning());
        click(view->bar()->leftButton());
        // Exactly one call has to arrive; a Stop delivered twice, say by the button and again by
        // the view, would fail here.
        QCOMPARE(int(app.calls.size()), 1);
        QCOMPARE(app.calls[0].op, QStringLiteral("stopCapturing"));
        QCOMPARE(app.calls[0].arg, 1);
        QCOMPARE(stops.count(), 1);
        QVERIFY(!view->cameraView()->isRunning());
    }

    void otherBarButtonsDoNothing() {
        RecordingMainApp app;
        app.applicationDidFinishLaunching();
        app.myStartButtonPressed();
        for (int button : {-1, 2, 7}) app.captureView()->navigationBarButtonClicked(button);
        QVERIFY(app.calls.empty());
        QVERIFY(app.captureView()->cameraView()->isRunning());
    }

    void previewShowsItsImage() {
        const QRgb blue = qRgb(20, 40, 200), orange = qRgb(250, 140, 10), teal = qRgb(0, 128, 128);
        std::vector<uint8_t> picture = previewPicture(blue, orange, 100, 140);
        PreviewImage image;
        image.store(picture.data());

        CaptureView view(image, nullptr);
        view.show();
        // The window has to be on screen before painting is judged, since a widget that is not
        // exposed gets no paint events.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.startPreview();
        QImage shown = view.cameraView()->grab().toImage();
        // The three samples lie above, inside and below the band of rows 100 to 139, so a picture
        // that is shifted, flipped or has its red and blue swapped fails at least one.
        QCOMPARE(shown.pixel(10, 50), blue);
        QCOMPARE(shown.pixel(300, 120), orange);
        QCOMPARE(shown.pixel(160, 300), blue);

        // A new image is painted without anyone asking the view to repaint.
        QTest::qWait(100);
        // Counting starts after a pause that lets the paints of the first picture finish;
        // otherwise they would be taken for repaints without cause.
        PaintCounter paints(view.cameraView());
        QTest::qWait(150);
        QCOMPARE(paints.count, 0);  // nothing new, nothing painted
        // The band moves to rows 300 to 319 and the fill changes, so both points sampled below
        // have a different colour than before: (300, 120) goes from orange to teal, (160, 310)
        // from blue to orange.
        picture = previewPicture(teal, orange, 300, 320);
        image.store(picture.data());
        QTRY_VERIFY(paints.count > 0);
        shown = view.cameraView()->grab().toImage();
        QCOMPARE(shown.pixel(300, 120), teal);
        QCOMPARE(shown.pixel(160, 310), orange);
    }

    // A camera draws into the preview only while someone looks at it: the capture screen does
    // while its preview runs, and the camera's pictures come all the same before and after.
    void cameraDrawsThePreviewWhileTheScreenShowsIt() {
        PreviewImage image;
        CameraFeed feed;
        CaptureView view(image, nullptr);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!image.watched());
        auto camera = makeCameraSource("test", image, feed);
        QVERIFY(camera);
        // Atomic, so the count can be read here whichever thread the observer is called on.
        std::atomic<int> pictures{0};
        camera->setFrameObserver([&](uint64_t) { ++pictures; });
        QVERIFY(camera->start());
        // The generation is the measure of drawing. Five more pictures with the same generation
        // prove that the camera is running and yet leaves the preview alone; without the wait an
        // idle camera would pass too.
        const uint64_t before = image.generation();
        QTRY_VERIFY(pictures >= 5);
        QCOMPARE(image.generation(), before);

        view.startPreview();
        QVERIFY(image.watched());
        // Three new generations, not one, show that the drawing goes on for as long as the preview
        // is watched.
        QTRY_VERIFY(image.generation() >= before + 3);
        // The pattern's bars, not the black of an image never drawn.
        const QImage shown = view.cameraView()->grab().toImage();
        QVERIFY(shown.pixel(PreviewImage::kWidth / 2, 40) != qRgb(0, 0, 0));

        view.stopPreview();
        QVERIFY(!image.watched());
        // A picture may be half drawn at the moment the preview stops. Three further pictures let
        // it finish before the generation is noted; the next three then show that it stands still.
        const int seen = pictures;
        QTRY_VERIFY(pictures >= seen + 3);
        const uint64_t stopped = image.generation();
        const int after = pictures;
        QTRY_VERIFY(pictures >= after + 3);
        QCOMPARE(image.generation(), stopped);
        camera->stop();
    }

    // In every mode the preview shows what will be recorded: inside the capture rectangle the
    // picture as it is, outside it the same picture darkened (still there to frame by).
    void outsideTheCaptureIsDimmed_data() {
        QTest::addColumn<int>("mode");
        for (int mode = 0; mode < VIDEO_MODE_COUNT; ++mode) QTest::addRow("mode %d", mode) << mode;
    }
    void outsideTheCaptureIsDimmed() {
        QFETCH(int, mode);
        GreyPreview preview;
        const QRect inside = captureRectOf(mode);

        CaptureView view(preview.image, nullptr);
        view.cameraView()->setCaptureRect(inside);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.startPreview();
        const QImage shown = view.cameraView()->grab().toImage();
        const QRect whole(0, 0, PreviewImage::kWidth, PreviewImage::kHeight);
        int dimmed = 0;
        for (int y = 0; y < whole.height(); y += 4) {
            for (int x = 0; x < whole.width(); x += 4) {
                const int level = qGray(shown.pixel(x, y));
                if (inside.contains(x, y)) {
                    QVERIFY2(level == GreyPreview::kLevel,
                             qPrintable(QStringLiteral("%1,%2 inside").arg(x).arg(y)));
                } else {
                    QVERIFY2(
                        level > 30 && level < 120,
                        qPrintable(QStringLiteral("%1,%2 outside: %3").arg(x).arg(y).arg(level)));
                    ++dimmed;
                }
            }
        }
        // Modes whose rectangle leaves part of the preview out show that part dimmed.
        QCOMPARE(dimmed > 0, inside != whole);
    }

    // A mirrored preview shows the picture and the recorded part as a mirror does, in a window
    // of the narrow size and a wider one; the picture itself, which is what is recorded, stays
    // the right way round.
    void theMirroredPreviewTurnsOnlyWhatIsShown_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("narrow") << QSize(PreviewImage::kWidth, PreviewImage::kHeight);
        QTest::newRow("wide") << QSize(900, 460);
    }
    void theMirroredPreviewTurnsOnlyWhatIsShown() {
        QFETCH(QSize, size);
        const QRgb left = qRgb(220, 30, 30), right = qRgb(30, 30, 220);
        std::vector<uint8_t> pixels = previewPicture(left, left, 0, 0);
        for (int y = 0; y < PreviewImage::kHeight; ++y)
            for (int x = PreviewImage::kWidth / 2; x < PreviewImage::kWidth; ++x) {
                uint8_t* p = &pixels[(size_t(y) * PreviewImage::kWidth + x) * 4];
                p[0] = uint8_t(qBlue(right));
                p[1] = uint8_t(qGreen(right));
                p[2] = uint8_t(qRed(right));
            }
        PreviewImage image;
        image.store(pixels.data());
        CaptureView view(image, nullptr);
        // The recorded part at the picture's left edge, so that its mirror is elsewhere.
        const QRect recorded(0, 100, 100, 100);
        view.cameraView()->setCaptureRect(recorded);
        view.resize(size);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.startPreview();
        for (const bool mirrored : {false, true}) {
            view.cameraView()->setMirrored(mirrored);
            const QImage shown = view.cameraView()->grab().toImage();
            const QRect picture = view.cameraView()->pictureRect();
            const QRect lit = view.cameraView()->shownCaptureRect();
            const int quarter = picture.width() / 4;
            const QPoint atLeft(picture.x() + quarter, picture.y() + 20);
            const QPoint atRight(picture.right() - quarter, picture.y() + 20);
            // Outside the lit part the colours are dimmed: which of them shows is what counts.
            const auto reddish = [&](QPoint at) {
                return qRed(shown.pixel(at)) > qBlue(shown.pixel(at));
            };
            QCOMPARE(reddish(atLeft), !mirrored);
            QCOMPARE(reddish(atRight), mirrored);
            // The lit part is where the recorded part is shown: at the left, or mirrored.
            QCOMPARE(lit.x() == picture.x(), !mirrored);
            QCOMPARE(lit.right() == picture.right(), mirrored);
            // It shows the recorded part of the picture, which moved with it.
            QCOMPARE(shown.pixel(lit.center()), left);
            const QPoint otherSide(picture.x() + picture.right() - lit.center().x(),
                                   lit.center().y());
            QVERIFY(qRed(shown.pixel(otherSide)) < 150 && qBlue(shown.pixel(otherSide)) < 150);
        }
        // What the recording takes is the picture as the camera gave it.
        std::vector<uint8_t> kept;
        uint64_t generation = 0;
        image.snapshot(&kept, &generation);
        QVERIFY(kept == pixels);
    }

    // In a larger window the preview is fitted, its shape kept and centred; the recorded part
    // is lit where the picture shows it, the bar and the meter run along the bottom and stay
    // clear of it.
    void theCaptureScreenGrows_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("720p") << QSize(1280, 720);
        QTest::newRow("tall") << QSize(600, 1000);
    }
    void theCaptureScreenGrows() {
        QFETCH(QSize, size);
        GreyPreview preview;
        const QRect inside = captureRectOf(VIDEO_MODE_320X240);
        CaptureView view(preview.image, nullptr);
        view.cameraView()->setCaptureRect(inside);
        view.resize(size);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.startPreview();
        const int w = size.width(), h = size.height();
        QCOMPARE(view.cameraView()->geometry(), QRect(QPoint(0, 0), size));
        QCOMPARE(view.bar()->geometry(), QRect(0, h - 44, w, 44));
        QCOMPARE(view.meter()->geometry().bottom(), view.bar()->geometry().top() - 1);
        QCOMPARE(view.meter()->width(), w);

        const QRect fitted = view.cameraView()->pictureRect();
        QVERIFY(fitted.width() == w || fitted.height() == h);
        QVERIFY(qAbs(double(fitted.width()) / fitted.height() -
                     double(PreviewImage::kWidth) / PreviewImage::kHeight) < 0.01);
        const QRect lit = view.cameraView()->shownCaptureRect();
        QVERIFY(fitted.contains(lit));
        QVERIFY(lit.bottom() < view.bar()->geometry().top());
        const double scale = double(fitted.width()) / PreviewImage::kWidth;
        QVERIFY(qAbs(lit.width() - inside.width() * scale) <= 2);

        const QImage shown = view.cameraView()->grab().toImage();
        QCOMPARE(qGray(shown.pixel(lit.center())), GreyPreview::kLevel);
        const QPoint above(lit.center().x(), (fitted.top() + lit.top()) / 2);
        if (lit.top() - fitted.top() > 8) QVERIFY(qGray(shown.pixel(above)) < 120);
    }

    // A note to the user never lies over the recording's mark, time and level.
    void notesLeaveTheMeterClear() {
        MainApp app;
        app.applicationDidFinishLaunching();
        click(app.startButton());
        CaptureView* view = app.captureView();
        QVERIFY(view);
        view->showMeter(true);
        app.tellUser(QStringLiteral("No microphone was found: the movie will be silent."));
        const QWidget* note = app.mainWindow()->findChild<MessageBanner*>();
        QVERIFY(note && note->isVisible());
        const QRect meter(view->meter()->mapTo(app.mainWindow(), QPoint(0, 0)),
                          view->meter()->size());
        QVERIFY2(note->geometry().bottom() < meter.top(),
                 qPrintable(QStringLiteral("note ends at %1, meter starts at %2")
                                .arg(note->geometry().bottom())
                                .arg(meter.top())));
    }

  private:
    std::unique_ptr<TempHome> home_;
};

KESTREL_UI_TEST_MAIN(CaptureTest)
#include "tst_capture.moc"
