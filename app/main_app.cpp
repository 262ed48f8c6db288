#include "app/main_app.h"

#include <sys/stat.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QStackedWidget>
#include <QWidget>

#include <cstdio>

#include "config/shared_state.h"
#include "ui/capture_view.h"
#include "ui/file_table.h"
#include "ui/main_view.h"
#include "ui/navigation_bar.h"
#include "ui/settings_view.h"
#include "ui/transition.h"

namespace {

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 460;
constexpr int kFlipMsecs = 700;

}  // namespace

QString launchUsage() {
    return QStringLiteral(
        "usage: kestrel [--camera auto|test|ID] [--microphone auto|tone|silence|ID]\n"
        "  --camera      where the picture comes from: the first camera (auto), the test\n"
        "                pattern (test) or the camera with this id\n"
        "  --microphone  where the sound comes from: the default input (auto), a test tone\n"
        "                (tone), silence, or the input with this id\n");
}

ParseResult parseLaunchOptions(const QStringList& arguments, LaunchOptions* options,
                               QString* message) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        QString value;
        bool hasValue = false;
        if (name == QLatin1String("--help") || name == QLatin1String("-h"))
            return ParseResult::Help;
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            hasValue = true;
        }
        QString* target = nullptr;
        if (name == QLatin1String("--camera"))
            target = &options->camera;
        else if (name == QLatin1String("--microphone"))
            target = &options->microphone;
        if (!target) {
            *message = QStringLiteral("unknown option %1").arg(arguments[i]);
            return ParseResult::Error;
        }
        if (!hasValue) {
            if (i + 1 >= arguments.size()) {
                *message = QStringLiteral("%1 needs a value").arg(name);
                return ParseResult::Error;
            }
            value = arguments[++i];
        }
        if (value.isEmpty()) {
            *message = QStringLiteral("%1 needs a value").arg(name);
            return ParseResult::Error;
        }
        *target = value;
    }
    return ParseResult::Run;
}

MainApp::MainApp(LaunchOptions options) : options_(std::move(options)) {}

MainApp::~MainApp() {
    // Screens go before the record they point at.
    window_.reset();
}

void MainApp::applicationDidFinishLaunching() {
    isRecording = false;

    // An existing folder is the usual case; any other trouble shows where files are used.
    ::mkdir(mediaParentDirectory().c_str(), 0755);
    ::mkdir(mediaDirectory().c_str(), 0755);

    appConfig_ = std::make_unique<AppConfig>(defaultAppConfig());
    loadAppConfig(appConfig_.get(), settingsFilePath());
    appConfig_->spare1 = 2;

    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Kestrel"));
    window_->setFixedSize(kWindowWidth, kWindowHeight);

    const QRect r(0, 0, kWindowWidth, kWindowHeight);
    containerView_ = new QStackedWidget(window_.get());
    containerView_->setGeometry(r);
    mainView_ = new MainView(r);

    navBar_ = createNavBar(r);
    fileTable_ = createFileTable(r);
    fileTable_->setParent(mainView_);
    navBar_->setParent(mainView_);
    navBar_->raise();
    fileTable_->setParentApp(this);
    containerView_->addWidget(mainView_);

    settingsView_ = new SettingsView(r, this, appConfig_.get());
    containerView_->addWidget(settingsView_);
    containerView_->setCurrentWidget(mainView_);

    vbuf_.assign(kVbufSize, 0);
    computeCameraRect();

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationSuspended) applicationWillSuspend();
            });
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &MainApp::applicationWillTerminate);

    window_->show();
    window_->activateWindow();
}

NavigationBar* MainApp::createNavBar(const QRect& frame) {
    auto* bar = new NavigationBar;
    bar->setGeometry(frame.x(), frame.y(), frame.width(), 80);
    bar->setBarStyle(0);
    bar->setTitle(QStringLiteral("Kestrel"));

    myStartButton_ = bar->createButton(QStringLiteral("Record"), 3);
    myStartButton_->setGeometry(5, 42, 80, 32);
    connect(myStartButton_, &QPushButton::clicked, this, &MainApp::myStartButtonPressed);

    mySettingsButton_ = bar->createButton(QStringLiteral("Settings"), 0);
    mySettingsButton_->setGeometry(230, 42, 80, 32);
    connect(mySettingsButton_, &QPushButton::clicked, this, &MainApp::mySettingsButtonPressed);
    return bar;
}

FileTable* MainApp::createFileTable(const QRect& frame) {
    auto* table = new FileTable;
    table->setGeometry(frame.x(), frame.y() + 80, frame.width(), frame.height() - 80);
    table->setPath(QString::fromStdString(mediaDirectory()));
    table->setExtension(QStringLiteral("proj"));
    table->reloadData();
    return table;
}

void MainApp::computeCameraRect() {
    const qreal n = NavigationBar::kDefaultHeight;
    const QRectF b(0, 0, window_ ? window_->width() : kWindowWidth,
                   window_ ? window_->height() : kWindowHeight);
    switch (appConfig_ ? appConfig_->videoMode : VIDEO_MODE_240X320) {
        case VIDEO_MODE_MAX_PICTURE:
            cameraRect_ = QRectF(0, 0, b.width(), b.height() - n);
            break;
        case VIDEO_MODE_240X320:
            cameraRect_ = QRectF((b.width() - 240) / 2, (b.height() - n - 320) / 2, 240, 320);
            break;
        case VIDEO_MODE_ON_THE_FLY:
        case VIDEO_MODE_320X240:
        default:
            cameraRect_ = QRectF(0, (b.height() - n - 240) / 2, b.width(), 240);
            break;
    }
}

int MainApp::currentScreen() const {
    QWidget* shown = containerView_ ? containerView_->currentWidget() : nullptr;
    if (shown && shown == settingsView_) return SCREEN_SETTINGS;
    if (shown && shown == captureView_) return SCREEN_CAPTURE;
    return SCREEN_MAIN;
}

void MainApp::makeACoolMoveFrom(int from, int to) {
    if (!containerView_) return;
    if (from == SCREEN_MAIN && to == SCREEN_SETTINGS) {
        const QPixmap before = containerView_->isVisible() ? containerView_->grab() : QPixmap();
        settingsView_->loadUI();
        containerView_->setCurrentWidget(settingsView_);
        playTransition(containerView_, before, TransitionKind::FlipFromRight, kFlipMsecs);
    } else if (from == SCREEN_SETTINGS && to == SCREEN_MAIN) {
        const QPixmap before = containerView_->isVisible() ? containerView_->grab() : QPixmap();
        containerView_->setCurrentWidget(mainView_);
        playTransition(containerView_, before, TransitionKind::FlipFromLeft, kFlipMsecs);
    } else if (from == SCREEN_MAIN && to == SCREEN_CAPTURE) {
        if (captureView_) containerView_->setCurrentWidget(captureView_);
    } else if (from == SCREEN_CAPTURE && to == SCREEN_MAIN) {
        containerView_->setCurrentWidget(mainView_);
    }
}

void MainApp::mySettingsButtonPressed() {
    makeACoolMoveFrom(SCREEN_MAIN, SCREEN_SETTINGS);
}

void MainApp::myStartButtonPressed() {
    computeCameraRect();
    if (captureView_) {
        containerView_->removeWidget(captureView_);
        captureView_->deleteLater();
    }
    captureView_ = new CaptureView(this);
    containerView_->addWidget(captureView_);
    makeACoolMoveFrom(SCREEN_MAIN, SCREEN_CAPTURE);
    captureView_->startPreview();
}

void MainApp::stopCapturing(int reason) {
    // Until a recording runs behind the capture screen, Stop only brings the library back.
    (void)reason;
    if (currentScreen() != SCREEN_CAPTURE) return;
    makeACoolMoveFrom(SCREEN_CAPTURE, SCREEN_MAIN);
    containerView_->removeWidget(captureView_);
    captureView_->deleteLater();
    captureView_ = nullptr;
    fileTable_->reloadData();
}

void MainApp::applicationWillSuspend() {
    stopCapturing(2);
}

void MainApp::applicationWillTerminate() {}

void MainApp::saveConfig() {
    if (appConfig_) saveAppConfig(*appConfig_, settingsFilePath());
}

void MainApp::playMovie(const QString& path) {
    std::printf("playMovie: %s\n", path.toUtf8().constData());
    std::fflush(stdout);
}

void MainApp::encodingProj(const QString& path, int fromBeginning) {
    std::printf("encodingProj: %s fromBeginning %d\n", path.toUtf8().constData(), fromBeginning);
    std::fflush(stdout);
}

void MainApp::removeProj(const QString& path) {
    std::printf("removeProj: %s\n", path.toUtf8().constData());
    std::fflush(stdout);
}

bool MainApp::openURL(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}
