// Shows the application on one screen with a test picture in the preview, for screenshots:
//   kestrel-screens-demo main|settings|about|capture|movie-sheet|project-sheet|rename-sheet|
//                        delete-sheet [WIDTHxHEIGHT]
// Uses the media folder of $HOME as it is.

#include <QAbstractButton>
#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <cstdio>

#include "app/main_app.h"
#include "platform/preview_image.h"
#include "ui/file_table.h"
#include "ui/navigation_bar.h"
#include "ui/settings_view.h"
#include "ui/thumbnailer.h"

namespace {

// Sky, ground, colour bars and a bright disc: easy to judge for position and colour.
void storeTestPicture(PreviewImage& preview) {
    // A new QImage holds undefined pixels, so the two gradient fills must cover it: the sky takes
    // rows 0 to 279 and the ground rows 280 to 459, both 320 wide.
    QImage image(PreviewImage::kWidth, PreviewImage::kHeight, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 280);
    sky.setColorAt(0, QColor(40, 90, 170));
    sky.setColorAt(1, QColor(160, 200, 235));
    p.fillRect(0, 0, 320, 280, sky);
    QLinearGradient ground(0, 280, 0, 460);
    ground.setColorAt(0, QColor(90, 140, 60));
    ground.setColorAt(1, QColor(40, 70, 30));
    p.fillRect(0, 280, 320, 180, ground);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(255, 230, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(240, 90), 34, 34);
    const QColor bars[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                           Qt::magenta, Qt::red,    Qt::blue, Qt::black};
    // Eight bars of 30 run from x = 40 to x = 280, which leaves 40 free on each side of a picture
    // 320 wide.
    for (int i = 0; i < 8; ++i) p.fillRect(40 + i * 30, 300, 30, 60, bars[i]);
    p.setPen(Qt::white);
    QFont font;
    font.setPixelSize(18);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 370, 320, 30), Qt::AlignCenter, QStringLiteral("00:00:07.35"));
    // The painter is finished before the pixels are read, so the copy below sees the whole
    // drawing.
    p.end();
    // QImage's RGB32 words are B, G, R, X bytes in memory on this machine.
    std::vector<uint8_t> bytes(size_t(PreviewImage::kWidth) * PreviewImage::kHeight * 4);
    // Copying row by row packs the rows at kWidth * 4 bytes each, whatever stride the image uses.
    for (int y = 0; y < PreviewImage::kHeight; ++y)
        std::memcpy(&bytes[size_t(y) * PreviewImage::kWidth * 4], image.constScanLine(y),
                    size_t(PreviewImage::kWidth) * 4);
    preview.store(bytes.data());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    const QString screen = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("main");
    MainApp app;
    // Stored before launch, so the picture is already there when a screen first shows the preview.
    storeTestPicture(app.camera().preview());
    app.applicationDidFinishLaunching();
    if (argc > 2) {
        // "1280x720" gives two parts and resizes the window; text that doesn't split into exactly
        // two leaves the size alone.
        const QStringList size = QString::fromUtf8(argv[2]).split(QLatin1Char('x'));
        if (size.size() == 2) app.mainWindow()->resize(size[0].toInt(), size[1].toInt());
    }
    // The about page is reached through settings, so both names open settings first. A name that
    // matches no branch stays on the screen shown after launch, as "main" does.
    if (screen == QLatin1String("settings") || screen == QLatin1String("about")) {
        app.mySettingsButtonPressed();
        if (screen == QLatin1String("about")) app.settingsView()->makeACoolMoveTo(1);
    } else if (screen == QLatin1String("capture")) {
        app.myStartButtonPressed();
    } else if (screen.endsWith(QLatin1String("-sheet"))) {
        // movie-sheet, project-sheet, rename-sheet, delete-sheet: the first row of the kind.
        const bool project = screen == QLatin1String("project-sheet");
        // Rename and delete also start from the first mp4 row. If no name has the wanted ending,
        // no row is selected.
        FileTable* table = app.getFileTable();
        for (int row = 0; row < table->numberOfRowsInTable(); ++row)
            if (table->fileList()[row].endsWith(QLatin1String(project ? "proj" : "mp4"))) {
                table->tableRowSelected(row);
                break;
            }
        // Null for the movie and project sheets, which stay open as they are.
        const char* next = screen == QLatin1String("rename-sheet")   ? "Rename"
                           : screen == QLatin1String("delete-sheet") ? "Delete"
                                                                     : nullptr;
        if (next && table->visibleSheet())
            for (QAbstractButton* b : table->visibleSheet()->findChildren<QAbstractButton*>())
                if (b->text() == QLatin1String(next)) {
                    // Leave the loop at once: the click may close this sheet, and the remaining
                    // button pointers belong to it.
                    b->click();
                    break;
                }
    }
    // Ready once the window has settled and the library's pictures have come.
    Thumbnailer* pictures = app.getFileTable()->thumbnailer();
    // The flush matters because the program keeps running: piped output would otherwise sit in the
    // buffer and a waiting script would not see it.
    auto sayReady = [pictures] {
        if (pictures->pending() > 0) return false;
        std::puts("ready");
        std::fflush(stdout);
        return true;
    };
    // If pictures are still pending after 1.5 seconds, each ready signal checks again. The watch
    // object carries that connection, so deleting it ends the checks.
    QTimer::singleShot(1500, pictures, [pictures, sayReady] {
        if (sayReady()) return;
        auto* watch = new QObject(pictures);
        QObject::connect(pictures, &Thumbnailer::ready, watch, [watch, sayReady] {
            if (sayReady()) watch->deleteLater();
        });
    });
    return QApplication::exec();
}
