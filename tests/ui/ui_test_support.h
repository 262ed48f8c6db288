#pragma once
// What the screen tests share: a temporary HOME per test, fixtures on disk, finding and
// clicking buttons by their text, and an application that keeps the requests it is sent.

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Points HOME at a fresh folder for its lifetime, with the desktop's folders in it (the Trash,
// the thumbnail cache).
class TempHome {
  public:
    TempHome()
        : old_(qgetenv("HOME")),
          oldData_(qgetenv("XDG_DATA_HOME")),
          oldCache_(qgetenv("XDG_CACHE_HOME")),
          oldConfig_(qgetenv("XDG_CONFIG_HOME")) {
        ::umask(022);
        qputenv("HOME", dir_.path().toUtf8());
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    ~TempHome() {
        qputenv("HOME", old_);
        restore("XDG_DATA_HOME", oldData_);
        restore("XDG_CACHE_HOME", oldCache_);
        restore("XDG_CONFIG_HOME", oldConfig_);
    }
    QString path() const { return dir_.path(); }
    QString media() const { return dir_.path() + QStringLiteral("/Media/Kestrel"); }
    // The home Trash, where deleted movies and projects go.
    QString trash() const { return dir_.path() + QStringLiteral("/.local/share/Trash"); }
    // A file where the home Trash belongs, so that nothing can be moved there.
    bool blockTrash() const {
        QDir().mkpath(QFileInfo(trash()).path());
        QFile f(trash());
        return f.open(QIODevice::WriteOnly) && f.write("not a folder") > 0;
    }
    // Creates the media folder ahead of the application, for fixtures.
    QString makeMedia() const {
        QDir().mkpath(media());
        return media();
    }

  private:
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QTemporaryDir dir_;
    QByteArray old_, oldData_, oldCache_, oldConfig_;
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
    void viewPhoto(const QString& path) override {
        calls.push_back({QStringLiteral("viewPhoto"), path});
        MainApp::viewPhoto(path);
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
    void showInFolder(const QString& path) override {
        calls.push_back({QStringLiteral("showInFolder"), path});
        MainApp::showInFolder(path);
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
