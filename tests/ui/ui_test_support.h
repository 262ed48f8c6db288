#pragma once
// What the screen tests share: a temporary HOME per test, fixtures on disk, finding and
// clicking buttons by their text, and an application that keeps the requests it is sent.

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/main_app.h"
#include "config/app_config.h"
#include "config/le.h"

// Points HOME at a fresh folder for its lifetime.
class TempHome {
  public:
    TempHome() : old_(qgetenv("HOME")) {
        ::umask(022);
        qputenv("HOME", dir_.path().toUtf8());
    }
    ~TempHome() { qputenv("HOME", old_); }
    QString path() const { return dir_.path(); }
    QString media() const { return dir_.path() + QStringLiteral("/Media/Kestrel"); }
    // Creates the media folder ahead of the application, for fixtures.
    QString makeMedia() const {
        QDir().mkpath(media());
        return media();
    }

  private:
    QTemporaryDir dir_;
    QByteArray old_;
};

// A file of `size` bytes that takes no disk space.
inline bool makeSparseFile(const QString& path, int64_t size) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.resize(size);
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An info block of 32 bytes with the encoding position at offset 24.
inline QByteArray infoBlock(int32_t audioReadPos) {
    QByteArray info(32, '\0');
    put_le32(reinterpret_cast<uint8_t*>(info.data()) + 24, uint32_t(audioReadPos));
    return info;
}

inline QByteArray configBytes(const AppConfig& c) {
    QByteArray bytes(32, '\0');
    encodeAppConfig(c, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// The visible button under `root` whose text is exactly `text`, or null.
inline QAbstractButton* findButton(QWidget* root, const QString& text) {
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisibleTo(root->window()) && b->isVisible()) return b;
    return nullptr;
}

inline QStringList visibleButtonTexts(QWidget* root) {
    QStringList texts;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && !b->text().isEmpty()) texts << b->text();
    return texts;
}

inline void click(QWidget* w, QPoint at = QPoint()) {
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at.isNull() ? w->rect().center() : at);
}

// A key as the user presses it: through the window, to whatever has the keyboard there.
inline void pressKey(const MainApp& app, Qt::Key key) {
    QTest::keyClick(app.mainWindow()->windowHandle(), key);
}

// The application with the desktop hand-off intercepted and the library's requests kept.
class RecordingMainApp : public MainApp {
  public:
    struct Call {
        QString op;
        QString path;
        int arg = -1;
    };
    using MainApp::MainApp;

    void playMovie(const QString& path) override {
        calls.push_back({QStringLiteral("playMovie"), path});
        MainApp::playMovie(path);
    }
    void encodingProj(const QString& path, int fromBeginning) override {
        calls.push_back({QStringLiteral("encodingProj"), path, fromBeginning});
        MainApp::encodingProj(path, fromBeginning);
    }
    void removeProj(const QString& path) override {
        calls.push_back({QStringLiteral("removeProj"), path});
        MainApp::removeProj(path);
    }
    bool openURL(const QUrl& url) override {
        urls.push_back(url);
        return acceptUrls;
    }
    void stopCapturing(int reason) override {
        calls.push_back({QStringLiteral("stopCapturing"), QString(), reason});
        MainApp::stopCapturing(reason);
    }

    std::vector<Call> calls;
    std::vector<QUrl> urls;
    bool acceptUrls = true;  // false: as if no program took the request
};

// Offscreen unless the caller chose a platform. Once the test and the application are gone
// the process ends without the libraries' exit handlers: Qt Multimedia's PulseAudio engine can
// abort in its own teardown at exit (two of its threads at once), after every test passed.
#define KESTREL_UI_TEST_MAIN(TestClass)                     \
    int main(int argc, char** argv) {                       \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) \
            qputenv("QT_QPA_PLATFORM", "offscreen");        \
        int result = 0;                                     \
        {                                                   \
            QApplication app(argc, argv);                   \
            TestClass test;                                 \
            result = QTest::qExec(&test, argc, argv);       \
        }                                                   \
        std::fflush(nullptr);                               \
        _exit(result);                                      \
    }
