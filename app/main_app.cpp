/*
 * Runs the camcorder's window as a state machine: activity_ says what is going on, and button
 * presses, timer ticks and queued calls from worker threads move it on. A recording passes through
 * Starting and Recording, then either ends at once on the live road or goes through Finalising and
 * perhaps Encoding before Idle. The recorder, the encoding job and the photo report by queueing a
 * method on this object, so widgets are touched on the window's own thread.
 * applicationDidFinishLaunching has to come before use, since it makes the settings, the screens
 * and the recorder. A quit during work waits in quitPending_ until the activity is Idle again.
 */
#include "app/main_app.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "app/termination_signals.h"
#include "capture/audio_engine.h"
#include "capture/photo.h"
#include "capture/recording_controller.h"
#include "config/log.h"
#include "config/regular_file.h"
#include "encoder/encoder.h"
#include "encoder/movie_writer.h"
#include "encoder/mp4_walk.h"
#include "platform/camera.h"
#include "platform/camera_format.h"
#include "platform/device_watch.h"
#include "platform/devices.h"
#include "platform/file_manager.h"
#include "platform/playback.h"
#include "platform/stop_signals.h"
#include "platform/stream_camera.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"
#include "ui/action_sheet.h"
#include "ui/amptitude_view.h"
#include "ui/capture_view.h"
#include "ui/file_table.h"
#include "ui/main_view.h"
#include "ui/message_banner.h"
#include "ui/movie_player_view.h"
#include "ui/navigation_bar.h"
#include "ui/photo_view.h"
#include "ui/settings_view.h"
#include "ui/sound_meter.h"
#include "ui/transition.h"

namespace {

// Shared by both directions of the turn between the main screen and Settings, so going and coming
// back take the same time.
constexpr int kFlipMsecs = 700;

}  // namespace

// The text is just returned: the caller prints it, to standard output for help and to standard
// error after a usage fault.
QString launchUsage() {
    return QStringLiteral(
        "usage: kestrel [--camera auto|test|ID|URL|FILE] [--microphone auto|tone|silence|ID]\n"
        "               [--report-state] [--verbose]\n"
        "       kestrel --version\n"
        "  --camera        where the picture comes from: the first camera (auto), the test\n"
        "                  pattern (test), the camera with this id, an FFmpeg input URL\n"
        "                  (http://HOST:PORT/PATH for an MJPEG stream, rtsp://...) or a movie\n"
        "                  file played in a loop; without it (or with auto), the camera chosen\n"
        "                  in Settings\n"
        "  --microphone    where the sound comes from: the default input (auto), a test tone\n"
        "                  (tone; tone:ppm=N for one whose clock is N millionths off),\n"
        "                  silence, or the input with this id; without it (or with auto), the\n"
        "                  microphone chosen in Settings\n"
        "  --report-state  print \"state: ACTIVITY SCREEN [sheet \"TITLE\"] [countdown N]\" on\n"
        "                  standard error whenever it changes (for scripts)\n"
        "  --verbose       also the engine's and the media libraries' own diagnostic lines\n"
        "  --version       print the version and exit\n");
}

// Stops at the first help word or fault. What was read before that is already in *options, so a
// caller that parses a second time starts from a fresh LaunchOptions. An option given twice keeps
// its last value.
ParseResult parseLaunchOptions(const QStringList& arguments, LaunchOptions* options,
                               QString* message) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        QString value;
        bool hasValue = false;
        if (name == QLatin1String("--help") || name == QLatin1String("-h"))
            return ParseResult::Help;
        if (name == QLatin1String("--report-state")) {
            options->reportState = true;
            continue;
        }
        if (name == QLatin1String("--verbose")) {
            options->verbose = true;
            continue;
        }
        // The split is at the first '=', so "--microphone=tone:ppm=50" gives the name
        // "--microphone" and the value "tone:ppm=50". A word that begins with '=' is left whole
        // and refused below as unknown.
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            hasValue = true;
        }
        // Both options with a value share the reading of it below; a target still null means the
        // name is neither of them.
        QString* target = nullptr;
        if (name == QLatin1String("--camera"))
            target = &options->camera;
        else if (name == QLatin1String("--microphone"))
            target = &options->microphone;
        // Tested before a value is looked for, so that a mistyped last word is called unknown
        // rather than lacking a value.
        if (!target) {
            *message = QStringLiteral("unknown option %1").arg(arguments[i]);
            return ParseResult::Error;
        }
        if (!hasValue) {
            if (i + 1 >= arguments.size()) {
                *message = QStringLiteral("%1 needs a value").arg(name);
                return ParseResult::Error;
            }
            // The value is the next word, and the increment keeps the loop from reading it again
            // as an option: "--camera test" uses up two words.
            value = arguments[++i];
        }
        // Catches "--camera=" as well as an empty word after "--camera", so a stored device name
        // is not empty.
        if (value.isEmpty()) {
            *message = QStringLiteral("%1 needs a value").arg(name);
            return ParseResult::Error;
        }
        *target = value;
    }
    return ParseResult::Run;
}

// Sets the timers up without starting them; the settings, the window and the recorder wait for
// applicationDidFinishLaunching.
MainApp::MainApp(LaunchOptions options) : options_(std::move(options)) {
    preferFfmpegMediaBackend();
    for (QTimer* t : {&timer2_, &timer_}) t->setInterval(kTimerMsecs);
    connect(&timer2_, &QTimer::timeout, this, &MainApp::handleTimer2);
    connect(&timer_, &QTimer::timeout, this, &MainApp::handleTimer);
    meterTimer_.setInterval(kMeterMsecs);
    connect(&meterTimer_, &QTimer::timeout, this, &MainApp::updateMeter);
    countdownTimer_.setInterval(1000);
    // Seconds a person counts along with: never early, as a coarse timer may be.
    countdownTimer_.setTimerType(Qt::PreciseTimer);
    connect(&countdownTimer_, &QTimer::timeout, this, &MainApp::countDown);
}

// Work is ended first, because the recorder, the job and the photo hold callbacks that use this
// object. The player goes before the window, whose child is the view that its signals are
// connected to.
MainApp::~MainApp() {
    applicationWillTerminate();
    moviePlayer_.reset();
    // Screens go before the record they point at.
    window_.reset();
}

// The order matters: the settings are loaded before the screens that take pointers to them, and
// the stale files are dealt with before the file table is made.
void MainApp::applicationDidFinishLaunching() {
    Encoder_SetTrace();

    appConfig_ = std::make_unique<AppConfig>(defaultAppConfig());
    loadSettingsAtStartUp(appConfig_.get());
    windowSettings_ = loadWindowSettings(windowSettingsPath());

    // Movies left half-written by a crash; their projects are still there.
    EncodeJob_RemoveStaleMovies(mediaDirectory());
    // Both clean-ups run before createFileTable reads the folder, so the first listing already
    // shows what they left.
    settleKilledMovies(mediaDirectory());

    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Kestrel"));
    // The narrowest layout is the one every screen was drawn for; larger, they use the space.
    window_->setMinimumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

    const QRect r(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    containerView_ = new QStackedWidget(window_.get());
    // The screens and the player take the whole window, one at a time.
    windowLayout_ = new QVBoxLayout(window_.get());
    windowLayout_->setContentsMargins(0, 0, 0, 0);
    windowLayout_->setSpacing(0);
    windowLayout_->addWidget(containerView_);
    // The screens are made without a parent; addWidget gives them to containerView_, which belongs
    // to window_, so these raw pointers are not deleted by hand.
    mainView_ = new MainView(r);

    navBar_ = createNavBar();
    fileTable_ = createFileTable();
    mainView_->setParts(navBar_, fileTable_);
    containerView_->addWidget(mainView_);

    // The view changes appConfig_ and windowSettings_ in place through these pointers. Its signals
    // carry no values: they say that the records are ready to be written to disk.
    settingsView_ = new SettingsView(r, appConfig_.get());
    settingsView_->setWindowSettings(&windowSettings_);
    connect(settingsView_, &SettingsView::settingsChanged, this, [this] { saveConfig(); });
    connect(settingsView_, &SettingsView::windowSettingsChanged, this,
            [this] { saveWindowSettings(); });
    // A recording keeps the devices it began with; the next one takes the new choice.
    connect(settingsView_, &SettingsView::deviceChosen, this, [this] {
        // With false, a chosen device that is missing gives way to the default without a message.
        if (activity_ == Activity::Idle) chooseDevices(false);
    });
    connect(settingsView_, &SettingsView::screenChangeAsked, this,
            [this](int from, int to) { makeACoolMoveFrom(from, to); });
    if (std::string why; !movieWriterAvailable(&why))
        settingsView_->setCameraModesUnavailable(
            QStringLiteral("Not available: %1").arg(QString::fromStdString(why)));
    containerView_->addWidget(settingsView_);
    containerView_->setCurrentWidget(mainView_);

    messageBanner_ = new MessageBanner(window_.get());

    vbuf_.assign(kVbufBytes, 0);
    // The saved settings are in by now, so the rectangle fits the chosen video mode.
    computeCameraRect();

    // Has to exist before chooseDevices, which hands it the microphone. The banner is made earlier
    // still, so that a message about a missing device has somewhere to appear.
    recorder_ = std::make_unique<RecordingController>(this, camera_);
    chooseDevices(true);
    deviceWatch_ = std::make_unique<DeviceWatch>();
    connect(deviceWatch_.get(), &DeviceWatch::changed, this, &MainApp::devicesChanged);
    // The screens follow the recording's threads the moment they end.
    recorder_->setOnChange([this] {
        // Queued, since the news can come from a recording thread and followRecording works on
        // widgets. It carries no details: followRecording asks the recorder afresh, so several
        // calls in a row do no harm.
        QMetaObject::invokeMethod(this, &MainApp::followRecording, Qt::QueuedConnection);
    });

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationSuspended) applicationWillSuspend();
            });
    // Covers an end of the application that did not go through requestQuit. The destructor calls
    // the same method again, and terminated_ makes that second call do nothing.
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &MainApp::applicationWillTerminate);
    connect(containerView_, &QStackedWidget::currentChanged, this, &MainApp::scheduleStatePublish);
    // Sheets come and go from several screens: their showing and hiding is seen here.
    qApp->installEventFilter(this);

    installShortcuts();
    window_->show();
    window_->activateWindow();
    scheduleStatePublish();
}

void MainApp::installShortcuts() {
    auto* record = new QShortcut(QKeySequence(Qt::Key_R), window_.get());
    connect(record, &QShortcut::activated, this, &MainApp::recordKeyPressed);
    // Closing is what the window's close button does: a recording is saved first.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_.get());
    connect(quit, &QShortcut::activated, window_.get(), &QWidget::close);
}

// One key for both directions: it stops what is starting or recording on the capture screen, and
// otherwise acts as the Record button if the main screen is free of sheets.
void MainApp::recordKeyPressed() {
    if (activity_ == Activity::Recording || activity_ == Activity::Starting) {
        if (currentScreen() == SCREEN_CAPTURE) stopCapturing(1);
        return;
    }
    // A sheet over the file table may be waiting for an answer, so the key does not start a
    // recording behind it.
    if (currentScreen() == SCREEN_MAIN && !fileTable_->visibleSheet()) myStartButtonPressed();
}

// Both are placed by the main screen (MainView::setParts).
NavigationBar* MainApp::createNavBar() {
    auto* bar = new NavigationBar;
    bar->setBarStyle(0);
    bar->setTitle(QStringLiteral("Kestrel"));

    myStartButton_ = bar->createButton(QStringLiteral("Record"), 3, Qt::AlignLeft);
    connect(myStartButton_, &QPushButton::clicked, this, &MainApp::myStartButtonPressed);
    myPhotoButton_ = bar->createButton(QStringLiteral("Photo"), 0, Qt::AlignLeft);
    connect(myPhotoButton_, &QPushButton::clicked, this, &MainApp::myPhotoButtonPressed);

    mySettingsButton_ = bar->createButton(QStringLiteral("Settings"), 0, Qt::AlignRight);
    connect(mySettingsButton_, &QPushButton::clicked, this, &MainApp::mySettingsButtonPressed);
    return bar;
}

// The table decides nothing about the files itself: its signals are requests, and the methods they
// lead to check activity_ before they act.
FileTable* MainApp::createFileTable() {
    auto* table = new FileTable;
    table->setPath(QString::fromStdString(mediaDirectory()));
    table->setExtension(QStringLiteral("proj"));
    // Before the first listing: it asks which projects are in use.
    table->setBusyCheck([this](const QString& path) { return projectIsBusy(path); });
    table->setUrlOpener([this](const QUrl& url) { return openURL(url); });
    connect(table, &FileTable::playMovieAsked, this, [this](const QString& p) { playMovie(p); });
    connect(table, &FileTable::viewPhotoAsked, this, [this](const QString& p) { viewPhoto(p); });
    connect(table, &FileTable::showInFolderAsked, this,
            [this](const QString& p) { showInFolder(p); });
    connect(table, &FileTable::encodingAsked, this,
            [this](const QString& p, int fromBeginning) { encodingProj(p, fromBeginning); });
    connect(table, &FileTable::projectRemovalAsked, this,
            [this](const QString& p) { removeProj(p); });
    connect(table, &FileTable::userToBeTold, this, [this](const QString& m) { tellUser(m); });
    // Comes last, once the folder, the extension and the busy check that the listing needs are
    // set.
    table->reloadData();
    return table;
}

// Run at start-up and again before a recording, since the video mode may have been changed in
// Settings in between. With no settings loaded it falls back to the 240x320 mode.
void MainApp::computeCameraRect() {
    // In the preview picture's own points, whatever the window's size: the size of what is
    // recorded never depends on it.
    const CaptureRect r =
        cameraRectForVideoMode(appConfig_ ? appConfig_->videoMode : VIDEO_MODE_240X320);
    cameraRect_ = QRectF(r.x, r.y, r.width, r.height);
}

// Whatever is neither Settings nor the capture view counts as the main screen, the photo view
// included; activity_ tells those apart. The test of shown keeps a null current widget from
// matching a captureView_ that is null too.
int MainApp::currentScreen() const {
    QWidget* shown = containerView_ ? containerView_->currentWidget() : nullptr;
    if (shown && shown == settingsView_) return SCREEN_SETTINGS;
    if (shown && shown == captureView_) return SCREEN_CAPTURE;
    return SCREEN_MAIN;
}

// Knows four moves and ignores other pairs. The two with Settings turn like a page, while the
// capture screen comes and goes at once.
void MainApp::makeACoolMoveFrom(int from, int to) {
    if (!containerView_) return;
    if (from == SCREEN_MAIN && to == SCREEN_SETTINGS) {
        // The old screen is pictured before the switch, because afterwards there would be nothing
        // left to turn away from. While the container is hidden, an empty picture is passed on.
        const QPixmap before = containerView_->isVisible() ? containerView_->grab() : QPixmap();
        // The controls are filled while Settings is still out of sight, so the turn uncovers
        // current values.
        settingsView_->loadUI();
        // Not every system tells of a device plugged in: the lists are read again each time.
        devicesChanged();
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

// Recording and photos need no test here, because their capture screen covers this button.
void MainApp::mySettingsButtonPressed() {
    if (sheetEncoding_ || activity_ == Activity::Playing || activity_ == Activity::Viewing) return;
    makeACoolMoveFrom(SCREEN_MAIN, SCREEN_SETTINGS);
}

// Opens the preview, then reaches beginRecording by the countdown, by the settling delay, or at
// once if the camera failed. A refusal, for which the recorder is asked first, leaves the activity
// Idle and the main screen as it was.
void MainApp::myStartButtonPressed() {
    // One thing at a time, and only from the main screen with no sheet over it.
    if (activity_ != Activity::Idle || quitPending_ || !recorder_) return;
    if (currentScreen() != SCREEN_MAIN) return;
    if (const std::string refusal =
            RecordingController::refusal(mediaDirectory(), appConfig_->videoMode);
        !refusal.empty()) {
        tellUser(QString::fromStdString(refusal));
        return;
    }
    // Set before the preview opens, because startCameraPreview picks the camera format by the
    // activity.
    setActivity(Activity::Starting);
    stopBeforeStart_ = false;

    computeCameraRect();
    av_release_.reset();
    // Opening the view asks for the preview, and startCameraPreview sets cameraFailed_ if a named
    // camera does not start. The choice below depends on that flag; after a failure,
    // beginRecording closes the view again.
    openCaptureView(CaptureView::Mode::Recording);

    // The countdown is longer than the preview needs to settle.
    if (!cameraFailed_ && startCountdown()) return;
    // The preview gets its first pictures on screen before the first one is taken.
    QTimer::singleShot(cameraFailed_ ? 0 : RecordingController::kPreviewSettleMsecs, this,
                       &MainApp::beginRecording);
}

// True means that countDown will carry on from here; false, with no countdown set, leaves the
// caller to act at once. A setting of 3 shows 3 immediately, then 2 and 1 at the next ticks, and
// acts at the third tick.
bool MainApp::startCountdown() {
    if (windowSettings_.countdownSeconds <= 0) return false;
    countdownLeft_ = windowSettings_.countdownSeconds;
    captureView_->showCountdown(countdownLeft_);
    countdownTimer_.start();
    scheduleStatePublish();
    return true;
}

// Returns whether a countdown was running, which lets stopCapturing tell a cancelled countdown
// from a wish to leave. The count goes back to 0 so that it also disappears from the published
// state.
bool MainApp::cancelCountdown() {
    if (!countdownTimer_.isActive()) return false;
    countdownTimer_.stop();
    countdownLeft_ = 0;
    if (captureView_) captureView_->showCountdown(0);
    scheduleStatePublish();
    return true;
}

// Serves both photos and recordings; the activity at the last tick decides which of the two
// begins. If the view or the activity has gone meanwhile, the countdown ends without acting.
void MainApp::countDown() {
    if ((activity_ != Activity::Starting && activity_ != Activity::Photos) || !captureView_) {
        cancelCountdown();
        return;
    }
    countdownLeft_ = std::max(0, countdownLeft_ - 1);
    captureView_->showCountdown(countdownLeft_);
    scheduleStatePublish();
    if (countdownLeft_ > 0) return;
    // The timer repeats, so without this the action would run again a second later. It stops
    // before the action because shutterPressed ignores presses while it is active.
    countdownTimer_.stop();
    if (activity_ == Activity::Photos)
        takePhoto();
    else
        beginRecording();
}

// Makes a new view for this session, as the mode is fixed when the view is built. One still
// present is taken out of the stack first and deleted later, in case a signal of its own led here.
void MainApp::openCaptureView(CaptureView::Mode mode) {
    if (captureView_) {
        containerView_->removeWidget(captureView_);
        captureView_->deleteLater();
    }
    captureView_ = new CaptureView(camera_.preview(), nullptr, mode);
    connect(captureView_, &CaptureView::stopAsked, this,
            [this](int reason) { stopCapturing(reason); });
    connect(captureView_, &CaptureView::shutterAsked, this, &MainApp::shutterPressed);
    connect(captureView_, &CaptureView::pauseAsked, this, [this] { pauseRecording(true); });
    connect(captureView_, &CaptureView::resumeAsked, this, [this] { pauseRecording(false); });
    // A photo takes the camera's whole picture: nothing of it is dimmed.
    if (mode == CaptureView::Mode::Recording)
        captureView_->cameraView()->setCaptureRect(cameraRect_.toRect());
    // Read at each opening, so a change made in Settings shows the next time the screen is opened.
    captureView_->cameraView()->setMirrored(windowSettings_.mirrorPreview);
    // Forgets the failure of an earlier session before startPreview below, which may set it anew.
    cameraFailed_ = false;
    connect(captureView_, &CaptureView::previewStartRequested, this, &MainApp::startCameraPreview);
    connect(captureView_, &CaptureView::previewStopRequested, this,
            [this] { camera_.stopPreview(); });
    containerView_->addWidget(captureView_);
    makeACoolMoveFrom(SCREEN_MAIN, SCREEN_CAPTURE);
    // Comes last: the request is heard only with the signals connected, and by now the view is on
    // screen.
    captureView_->startPreview();
}

void MainApp::myPhotoButtonPressed() {
    if (activity_ != Activity::Idle || quitPending_ || currentScreen() != SCREEN_MAIN) return;
    // Set first, as in myStartButtonPressed: in this activity the camera is asked for the photo
    // format instead of the video mode's.
    setActivity(Activity::Photos);
    av_release_.reset();
    leaveAfterPhoto_ = false;
    openCaptureView(CaptureView::Mode::Photos);
}

// A press while a photo is being taken or counted down is dropped, not queued. In a recording
// there is no countdown: the photo is taken at once.
void MainApp::shutterPressed() {
    if (!captureView_ || photo_ || countdownTimer_.isActive()) return;
    if (activity_ == Activity::Photos && !cameraFailed_ && startCountdown()) return;
    // While recording, the photo is the recording camera's picture as it runs.
    if (activity_ == Activity::Photos || activity_ == Activity::Recording) takePhoto();
}

// Starts a Photo on the feed of the running preview. A photo_ that is set marks one in progress
// and keeps a second from starting; photoEnded, queued by the listener, clears it.
void MainApp::takePhoto() {
    if (!captureView_ || photo_ || cameraFailed_) return;
    PhotoRequest request;
    request.wish = photoCamera().wish;
    request.cameraName = photoCamera().name;
    request.mediaDirectory = mediaDirectory();
    photo_ = std::make_unique<Photo>(camera_.feed(), std::move(request), PhotoListener{[this] {
                                         QMetaObject::invokeMethod(this, &MainApp::photoEnded,
                                                                   Qt::QueuedConnection);
                                     }});
    photo_->start();
    captureView_->flash();
    shutterSound_ = std::make_unique<OneShotSound>(QStringLiteral("qrc:/shutter.wav"));
    scheduleStatePublish();
}

// Worked out at the first use and kept until chooseDevices resets it, so the reference returned is
// good only until then.
const MainApp::PhotoCamera& MainApp::photoCamera() {
    if (!photoCamera_) photoCamera_ = PhotoCamera{photoWish(cameraId_), photoCameraName(cameraId_)};
    return *photoCamera_;
}

// Collects a finished photo. The file table is read again only after success, as a failed photo
// has a message to show instead.
void MainApp::photoEnded() {
    // applicationWillTerminate may have collected the photo itself before this queued call
    // arrives.
    if (!photo_) return;
    // The wait comes before the result is read, and the result is copied before reset destroys the
    // Photo that holds it.
    photo_->waitForEnd();
    photoResult_ = photo_->result();
    photo_.reset();
    if (photoResult_.outcome != Outcome::Completed)
        tellUser(QString::fromStdString(photoResult_.problem));
    else
        fileTable_->reloadData();
    scheduleStatePublish();
    // The user asked to leave while the photo was being taken; with photo_ now empty, leavePhotos
    // goes through.
    if (leaveAfterPhoto_) leavePhotos();
}

// May take two passes: with a photo under way it just notes the wish and returns, and photoEnded
// calls it again.
void MainApp::leavePhotos() {
    if (activity_ != Activity::Photos) return;
    cancelCountdown();
    if (photo_) {
        // The camera gives the photo its picture before the screen goes.
        leaveAfterPhoto_ = true;
        return;
    }
    leaveAfterPhoto_ = false;
    releaseCaptureView();
    setActivity(Activity::Idle);
    finishQuitIfPending();
}

// Where the countdown, the settling delay and a cancelled start all arrive. It either starts the
// recorder or puts the main screen back, and both ways leave Starting.
void MainApp::beginRecording() {
    // A call that comes when the start is already settled is ignored, so one press of Record
    // cannot begin two recordings.
    if (activity_ != Activity::Starting) return;
    if (cameraFailed_ || stopBeforeStart_ || quitPending_) {
        // Stopped before anything was recorded: there is nothing to keep.
        releaseCaptureView();
        setActivity(Activity::Idle);
        finishQuitIfPending();
        return;
    }

    setActivity(Activity::Recording);
    // Said, never stopping the recording: a movie without sound is better known at once.
    if (microphoneId_ == "silence")
        tellUser(QStringLiteral("No microphone was found: the movie will be silent."));
    captureView_->showMeter(true);
    meterTimer_.start();
    // Belongs to this recording alone: a Stop pressed on the last one's finalising sheet must not
    // stop this one's encoding.
    finalisingStopped_ = false;
    // The meter, the screen and the activity have been switched by now, so a refusal has to undo
    // them; releaseCaptureView stops the meter's timer as well. The reason is taken from the
    // recorder's result.
    if (!recorder_->record()) {
        // Refused before anything was recorded (the disk almost full, no folder to write to).
        releaseCaptureView();
        setActivity(Activity::Idle);
        tellUser(QString::fromStdString(recorder_->result().problem));
        finishQuitIfPending();
        return;
    }
    // With auto-start on, the encoding follows the recording from its start.
    if (auto follow = recorder_->projectFollow())
        startJob(recorder_->copyJobRecord(), false, follow);
    // Its end is followed through the controller's news (followRecording).
    if (!recorder_->liveRoad()) waitingForThreads_ = true;
    // Pausing is offered only after record() has succeeded, since pauseRecording passes the wish
    // straight to the recorder.
    captureView_->showPauseButton(true);
}

// Answers the view's request for a preview. What follows a failure depends on how the camera was
// chosen: a named one ends the attempt, while "auto" goes on with the test pattern.
void MainApp::startCameraPreview() {
    // Told to the camera before it starts. Photos use the wish kept for the chosen camera; a
    // recording asks for what its video mode and frame rate need.
    camera_.setFormatWish(
        activity_ == Activity::Photos
            ? photoCamera().wish
            : cameraModeWish(appConfig_->videoMode, recorder_->cameraFramesPerSecond()));
    if (camera_.startPreview()) {
        // A camera that gives less than the mode: what it gives is recorded, scaled.
        if (const std::string notice = camera_.formatNotice(); !notice.empty())
            tellUser(QString::fromStdString(notice));
        return;
    }
    // cameraAsked_ is what was asked for and cameraId_ what it was resolved to. A camera chosen in
    // Settings but not connected was asked for as "auto", so the test pattern may stand in for its
    // replacement.
    if (cameraAsked_ != "auto") {
        // A camera the user named is never swapped for another picture.
        logLine(LogLevel::Error, "app", "The camera %s did not start: nothing was recorded",
                cameraId_.c_str());
        // Read in two places: beginRecording backs out with nothing recorded, and takePhoto
        // refuses.
        cameraFailed_ = true;
        tellUser(QStringLiteral("The camera %1 could not start: nothing was recorded.")
                     .arg(QString::fromStdString(cameraId_)));
        return;
    }
    // Whatever camera was found: better the test pattern than a black movie, and the user
    // is told. The next recording tries the camera again.
    logLine(LogLevel::Warning, "app", "The camera %s did not start; recording the test pattern\n",
            cameraId_.c_str());
    camera_.selectCamera("test");
    const bool pattern = camera_.startPreview();
    // The real choice is put back while the pattern is already running, so the next preview starts
    // from cameraId_ again.
    camera_.selectCamera(cameraId_);
    if (pattern)
        tellUser(
            QStringLiteral("The camera could not start: the test pattern is recorded "
                           "instead."));
}

// The end of the live road, where the movie was written during the recording: no job follows, and
// the activity goes straight to Idle. A problem takes the banner before a notice, as it shows one
// message for this end.
void MainApp::liveRecordingEnded() {
    const WorkResult result = recorder_->result();
    if (!result.problem.empty())
        tellUser(QString::fromStdString(result.problem));
    else if (!result.notice.empty())
        tellUser(QString::fromStdString(result.notice));
    closeProgressSheet();
    releaseCaptureView();
    fileTable_->reloadData();
    setActivity(Activity::Idle);
    finishQuitIfPending();
}

// Only asks for the end of a recording, which followRecording then sees through. The R key gives
// reason 1; suspending and quitting give 2, which leaves the photo screen even while a countdown
// runs.
void MainApp::stopCapturing(int reason) {
    if (activity_ == Activity::Photos) {
        // Back, or Escape: a countdown is only cancelled; else the screen is left.
        if (reason == 1 && cancelCountdown()) return;
        leavePhotos();
        return;
    }
    if (activity_ == Activity::Starting) {
        // With no countdown to cancel, the call of beginRecording that is already scheduled reads
        // this flag and backs out.
        stopBeforeStart_ = true;
        // Cancelled while counting: nothing is recorded, and the main screen is back at once.
        if (cancelCountdown()) beginRecording();
    } else if (activity_ == Activity::Recording && recorder_) {
        recorder_->stopCapturing(reason);
    }
}

// The meter is brought up to date at once when the recorder accepts, so the screen does not wait
// for the next tick to show the change.
void MainApp::pauseRecording(bool pause) {
    if (activity_ != Activity::Recording || !recorder_) return;
    if (pause ? recorder_->pause() : recorder_->resume()) updateMeter();
    scheduleStatePublish();
}

// Runs at each tick of meterTimer_ and straight after a pause or resume. Everything shown is asked
// of the recorder at that moment; no copy is kept here.
void MainApp::updateMeter() {
    if (!captureView_) return;
    captureView_->setPaused(activity_ == Activity::Recording && recorder_->paused());
    captureView_->meter()->setLevel(recorder_->takeMicrophoneLevel());
    captureView_->meter()->setElapsed(QString::fromStdString(recorder_->recordedSoFar()));
    captureView_->showSilenceWarning(recorder_->microphoneSilent());
    captureView_->showCameraWarning(recorder_->cameraSilent());
}

// Does nothing more than stop the meter when there is no view, so the ways out of a recording can
// call it without asking. The preview is stopped while the view still exists.
void MainApp::releaseCaptureView() {
    meterTimer_.stop();
    if (!captureView_) return;
    if (captureView_->cameraView()->isRunning()) captureView_->stopPreview();
    makeACoolMoveFrom(SCREEN_CAPTURE, SCREEN_MAIN);
    containerView_->removeWidget(captureView_);
    // Deleted later because the call can come from the view's own stopAsked signal, as when a
    // countdown is cancelled. Clearing the pointer keeps other methods away from it meanwhile.
    captureView_->deleteLater();
    captureView_ = nullptr;
}

// Moves a recording on whenever the recorder has news, looking at the stages in turn: finished
// live, movie being finished, threads ended, store closed. A call that finds nothing new changes
// nothing.
void MainApp::followRecording() {
    if (!recorder_) return;
    // The activity is part of the test because more news can arrive after the end; by then it is
    // Idle and the end is not reported twice.
    if (recorder_->liveRoad() && recorder_->hasFinished() &&
        (activity_ == Activity::Recording || activity_ == Activity::Finalising)) {
        liveRecordingEnded();
        return;
    }
    // Entered once for a recording, since it leaves the activity at Finalising.
    if (activity_ == Activity::Recording && recorder_->finishingMovie()) {
        // A camera mode's movie gets its index to the front: a read and a write of it all.
        releaseCaptureView();
        showProgressSheet(QStringLiteral("Finalizing buffer ..."));
        setActivity(Activity::Finalising);
        followMovieFinishing();
        return;
    }
    if (waitingForThreads_) {
        // Returns without effect until the threads are done. When it does move on it starts
        // timer2_, which is what the test below looks for.
        handleTimer3();
        // The finalising sheet is published, and gets a turn of the event loop (to be drawn,
        // and for its Stop), before the store's close is looked at: queued the same way as
        // the publishing, so after it.
        if (timer2_.isActive()) QTimer::singleShot(0, this, &MainApp::followRecording);
        return;
    }
    // The store's progress is looked at as soon as there is news, not at the next tick.
    if (timer2_.isActive()) handleTimer2();
}

// Books its own next call for as long as the movie is being finished, and stops by not doing so.
// It only draws progress: the end itself comes through followRecording.
void MainApp::followMovieFinishing() {
    if (activity_ != Activity::Finalising || !recorder_->finishingMovie()) return;
    if (progressView_) progressView_->setAmpFraction(float(recorder_->finishedFraction()));
    QTimer::singleShot(kMeterMsecs, this, &MainApp::followMovieFinishing);
}

// Called by followRecording when the recording's threads may have ended; it takes the recording
// from Recording to Finalising.
void MainApp::handleTimer3() {
    if (!waitingForThreads_ || !recorder_->threadsDone()) return;
    av_release_ = std::make_unique<OneShotSound>(QStringLiteral("qrc:/Empty.wav"));
    // The sheet below is laid over mainView_, so the capture screen has to go first.
    releaseCaptureView();
    // Why the recording ended before Stop (the disk almost full, a failed write): it is kept.
    if (!recorder_->problem().empty()) tellUser(QString::fromStdString(recorder_->problem()));
    showProgressSheet(QStringLiteral("Finalizing buffer ..."));
    if (progressView_) progressView_->setAmpFraction(float(recorder_->finishedFraction()));
    setActivity(Activity::Finalising);
    // This step is done once for a recording; later news goes on to handleTimer2.
    waitingForThreads_ = false;
    // Polls the closing of the store for the progress bar, and would notice the end even without
    // further news.
    timer2_.start();
    // Said now: the store may already be closed, and an event that says so already queued.
    publishState();
}

// Follows the closing of the store, then decides what becomes of the project: removed if no sound
// was taken, kept as it is when quitting or without automatic encoding, and otherwise encoded.
void MainApp::handleTimer2() {
    // followRecording may have queued a call before the timer stopped; this drops it.
    if (!timer2_.isActive()) return;
    if (!recorder_->hasFinished()) {
        if (progressView_) progressView_->setAmpFraction(float(recorder_->finishedFraction()));
        return;
    }
    timer2_.stop();
    if (const std::string notice = recorder_->notice(); !notice.empty())
        tellUser(QString::fromStdString(notice));
    // The record changes hands here: pEC_ owns it until it is moved into a job or dropped below.
    pEC_ = recorder_->takeJobRecord();
    // The microphone never started: the folder holds nothing, and an empty movie is no
    // recording, so it goes (the message has said why). Quitting keeps the project as it is:
    // it can be encoded at the next start; so does automatic encoding off, from its row.
    const bool nothingRecorded = !recorder_->soundTaken();
    // The job that followed the recording, if one did: it has the recording's end, and waits
    // for the word to make the movie of it.
    const bool followed = job_ && job_->following() && encodeThread_.joinable();
    // Three separate reasons not to encode. A job that followed the recording is given up and
    // joined first, because it may still have the folder in use.
    if (nothingRecorded || quitPending_ || appConfig_->autoStartEncoding == 0) {
        if (followed) {
            job_->abandon();
            joinJob();  // the folder is the job's until it ends
        }
        if (nothingRecorded) CAVStorage_RemoveProject(recorder_->projectPath().c_str(), nullptr);
        pEC_.reset();
        closeProgressSheet();
        fileTable_->reloadData();
        // Idle has to be set before finishQuitIfPending, which does nothing in another activity.
        setActivity(Activity::Idle);
        finishQuitIfPending();
        return;
    }
    if (sheetEncoding_) sheetEncoding_->setTitle(QStringLiteral("Encoding ..."));
    // The finalising had filled the bar; the same sheet now counts the encoding from the
    // beginning.
    if (progressView_) progressView_->setAmpFraction(0.0f);
    // handleTimer ignores calls while this timer is stopped, so it runs before a job can report
    // its end.
    timer_.start();
    setActivity(Activity::Encoding);
    if (!followed) {
        // A Stop pressed while finalising is handed on here, and the job is asked to stop before
        // its thread starts.
        startJob(std::move(pEC_), finalisingStopped_);
        return;
    }
    // Stop on the finalising sheet keeps the project as it is, as where the job had not begun.
    if (finalisingStopped_)
        job_->abandon();
    else
        job_->confirm();
    // Its end may have come already, unheard while no sheet showed it.
    QMetaObject::invokeMethod(this, &MainApp::handleTimer, Qt::QueuedConnection);
}

// Draws the job's progress and closes the books when it ends. It is called by the timer's tick
// and, to lose no time, by the job's listener.
void MainApp::handleTimer() {
    // A job that follows a recording can end before its sheet is up. That call is dropped here,
    // and handleTimer2 queues another once the encoding is on show.
    if (!timer_.isActive() || !sheetEncoding_) return;
    // A progress of 100 still draws a full bar; a value above 100 means that the job has ended.
    if (!job_ || job_->progress() > 100) {
        closeProgressSheet();
        timer_.stop();
        // The join comes before the report because joinJob is what fills jobResult_.
        joinJob();
        reportJobEnd();
        fileTable_->reloadData();
        setActivity(Activity::Idle);
        finishQuitIfPending();
        return;
    }
    if (progressView_) progressView_->setAmpFraction(float(job_->progress()) / 100.0f);
}

// Reads jobResult_, so joinJob has to come first. Completed and Stopped stay silent: the one shows
// in the list, the other was asked for.
void MainApp::reportJobEnd() {
    const EncodeJobResult& result = jobResult_;
    const QString reason = QString::fromStdString(result.problem);
    switch (result.outcome) {
        case Outcome::Completed:
        case Outcome::Stopped:
            break;
        case Outcome::Refused:
            tellUser(QStringLiteral("The project cannot be encoded: %1.").arg(reason));
            break;
        case Outcome::Failed:
            // A movie of what a checkpoint covered may have been kept, the rest left to finish.
            if (!result.kept.empty())
                tellUser(QStringLiteral("The movie could not be finished: %1.").arg(reason));
            else
                tellUser(QStringLiteral(
                             "The movie could not be made: %1. The project is kept as it was.")
                             .arg(reason));
            break;
    }
}

// The message is logged even when there is no banner yet to show it. It is also part of the
// published state, hence the scheduling.
void MainApp::tellUser(const QString& message) {
    logLine(LogLevel::Error, "app", "%s", message.toUtf8().constData());
    if (messageBanner_) messageBanner_->showMessage(message);
    scheduleStatePublish();
}

QString MainApp::shownMessage() const {
    return messageBanner_ ? messageBanner_->message() : QString();
}

bool MainApp::projectIsBusy(const QString& path) {
    return CAVStorage_IsBusy(path.toUtf8().constData());
}

// A click from a sheet that has been replaced is ignored. While encoding, the job is asked to
// stop; while finalising, the wish is kept for handleTimer2 to act on.
void MainApp::alertSheetButtonClicked(ActionSheet* sheet, int button) {
    // The sheet stays until the job has noticed and finished.
    if (!sheet || sheet != sheetEncoding_ || button != 1) return;
    if (activity_ == Activity::Encoding && job_)
        job_->requestStop();
    else if (activity_ == Activity::Finalising)
        finalisingStopped_ = true;
}

// There is one progress sheet at a time: one still up is dismissed first, and sheetEncoding_
// points to the current one.
void MainApp::showProgressSheet(const QString& title) {
    closeProgressSheet();
    auto* sheet = new ActionSheet(mainView_);
    sheet->setTitle(title);
    progressView_ = new AmptitudeView(QRect(15, 50, 255, 20));
    sheet->addCustomView(progressView_);
    sheet->setDestructiveButton(sheet->addButtonWithTitle(QStringLiteral("Stop")));
    // The sheet is captured so that the handler can tell whether the click came from the one now
    // in use.
    connect(sheet, &ActionSheet::buttonClicked, this,
            [this, sheet](int n) { alertSheetButtonClicked(sheet, n); });
    sheetEncoding_ = sheet;
    sheet->presentSheet();
}

// Can be called with no sheet up. Clearing the pointers also makes handleTimer ignore calls that
// were already queued.
void MainApp::closeProgressSheet() {
    if (sheetEncoding_) sheetEncoding_->dismiss();
    sheetEncoding_ = nullptr;
    progressView_ = nullptr;
}

// Takes over the record and runs it on encodeThread_. With a follow, the job works beside a
// recording still in progress and waits for confirm or abandon.
void MainApp::startJob(std::unique_ptr<ENCODE_CONFIG> job, bool stopAsked,
                       std::shared_ptr<ProjectFollow> follow) {
    // The last thread works on *job_, which is replaced below, and assigning to a std::thread that
    // is still joinable ends the program. So it is waited for first.
    joinJob();
    // Copied now, because the record is moved into the job further down.
    lastJob_ = *job;
    EncodeJob::Listener listener;
    // The sheet closes the moment the job ends, not at the next tick.
    listener.ended = [this] {
        // The listener is called by the job, so the handler is queued to run on the window's
        // thread, where it may join and touch widgets.
        QMetaObject::invokeMethod(this, &MainApp::handleTimer, Qt::QueuedConnection);
    };
    listener.submitted = submissionObserver_;
    job_ = std::make_unique<EncodeJob>(std::move(job), std::move(listener), std::move(follow));
    // Asked before the thread exists, so the wish is already there when the job begins.
    if (stopAsked) job_->requestStop();
    // The thread borrows a plain pointer from job_, which therefore has to stay until joinJob has
    // returned.
    encodeThread_ = std::thread([job = job_.get()] { EncodeThreadProc(*job); });
}

// Blocks until the thread ends, then copies the job's result. With nothing to join, jobResult_
// stays as it was. Callers that cannot wait for a whole movie ask the job to stop or abandon
// first.
void MainApp::joinJob() {
    if (!encodeThread_.joinable()) return;
    encodeThread_.join();
    jobResult_ = job_->result();
}

// Builds the record for a project chosen from the list, with the present settings and camera
// rectangle. A recording brings its own record from the recorder.
std::unique_ptr<ENCODE_CONFIG> MainApp::newJobRecord(const std::string& projectPath,
                                                     int fromBeginning) {
    const CaptureRect rect{float(cameraRect_.x()), float(cameraRect_.y()),
                           float(cameraRect_.width()), float(cameraRect_.height())};
    return newEncodeJob(*appConfig_, rect, this, projectPath, fromBeginning);
}

void MainApp::encodingProj(const QString& path, int fromBeginning) {
    if (activity_ != Activity::Idle || quitPending_ || !appConfig_) return;
    // The list may be older than the folder: a project removed by another program is reported, and
    // the list read again.
    if (!QFileInfo::exists(path)) {
        tellUser(FileTable::projectGoneMessage(path));
        if (fileTable_) fileTable_->reloadData();
        return;
    }
    pEC_ = newJobRecord(path.toStdString(), fromBeginning ? 1 : 0);
    // The sheet, the timer and the activity are ready before the job starts, since handleTimer
    // needs the first two to notice its end.
    showProgressSheet(QStringLiteral("Encoding ..."));
    timer_.start();
    setActivity(Activity::Encoding);
    startJob(std::move(pEC_));
}

void MainApp::removeProj(const QString& path) {
    // Never the folder a recording or a job is working on.
    if (activity_ != Activity::Idle) return;
    // exists() follows links, so a link whose target has gone counts as missing; isSymLink lets
    // such a row still be removed.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        tellUser(FileTable::projectGoneMessage(path));
        if (fileTable_) fileTable_->reloadData();
        return;
    }
    const std::string folder = path.toStdString();
    std::string why;
    if (!CAVStorage_RemoveProject(folder.c_str(), &why))
        tellUser(QStringLiteral("The project could not be deleted: %1.")
                     .arg(QString::fromStdString(why)));
    if (fileTable_) fileTable_->reloadData();
}

// The player and its view are built for the first movie and used again for later ones. The view is
// a child of the window, while the player belongs to this object.
void MainApp::playMovie(const QString& path) {
    if (activity_ != Activity::Idle || quitPending_ || !window_) return;
    av_release_.reset();
    if (!moviePlayer_) {
        moviePlayer_ = std::make_unique<MoviePlayer>();
        moviePlayerView_ = new MoviePlayerView(window_->rect(), window_.get());
        moviePlayerView_->hide();
        windowLayout_->addWidget(moviePlayerView_);
        connect(moviePlayer_.get(), &MoviePlayer::frameReady, moviePlayerView_,
                &MoviePlayerView::showFrame);
        connect(moviePlayer_.get(), &MoviePlayer::finished, this,
                [this] { moviePlayerDidFinishPlayback(false); });
        connect(moviePlayerView_, &MoviePlayerView::userExited, this,
                [this] { moviePlayerDidFinishPlayback(true); });
        connect(moviePlayerView_, &MoviePlayerView::togglePauseRequested, moviePlayer_.get(),
                &MoviePlayer::togglePause);
        connect(moviePlayerView_, &MoviePlayerView::seekRequested, moviePlayer_.get(),
                &MoviePlayer::seekBy);
        connect(moviePlayerView_, &MoviePlayerView::fullScreenToggleRequested, this, [this] {
            // Notes whether the movie is what takes the full screen. If the window was full
            // before, the first toggle leaves it and notes false; another toggle enters it and
            // notes true.
            movieFullScreen_ = !window_->isFullScreen();
            window_->setWindowState(window_->windowState() ^ Qt::WindowFullScreen);
        });
        connect(moviePlayer_.get(), &MoviePlayer::progressChanged, moviePlayerView_,
                &MoviePlayerView::setProgress);
    }
    // The size is looked up in the file before playing, so the view can be given the movie's shape
    // ahead of the first frame.
    int32_t width = 0, height = 0;
    find_mdhat_extension2(path.toUtf8().constData(), &width, &height);
    moviePlayerView_->clear();
    moviePlayerView_->setMovieSize(QSize(width, height));

    // Set before play(), because moviePlayerDidFinishPlayback ignores an end that comes in another
    // activity.
    setActivity(Activity::Playing);
    // Both share the window's layout, so hiding the screens gives their room to the player.
    containerView_->hide();
    moviePlayerView_->show();
    moviePlayerView_->raise();
    moviePlayerView_->setFocus();
    window_->raise();
    window_->activateWindow();
    moviePlayer_->play(path);
}

void MainApp::viewPhoto(const QString& path) {
    if (activity_ != Activity::Idle || quitPending_ || !containerView_) return;
    if (!photoView_) {
        photoView_ = new PhotoView;
        containerView_->addWidget(photoView_);
        connect(photoView_, &PhotoView::userExited, this, &MainApp::photoViewDidFinish);
    }
    // Tried before the activity and the screen change, so a photo that cannot be shown leaves the
    // main screen as it was.
    if (!photoView_->showPhoto(path)) {
        tellUser(QStringLiteral("The photo could not be shown."));
        return;
    }
    setActivity(Activity::Viewing);
    containerView_->setCurrentWidget(photoView_);
    photoView_->setFocus();
}

// The activity test makes a second exit signal harmless, and the same path serves requestQuit.
void MainApp::photoViewDidFinish() {
    if (activity_ != Activity::Viewing) return;
    containerView_->setCurrentWidget(mainView_);
    setActivity(Activity::Idle);
    finishQuitIfPending();
}

// Serves the end of the movie, the user's exit and requestQuit. Going back to Idle at the end
// makes a further call do nothing.
void MainApp::moviePlayerDidFinishPlayback(bool userExited) {
    if (activity_ != Activity::Playing) return;
    // An end that the user did not ask for, with no frame shown, means that the movie could not be
    // played. The count is read before stop().
    if (!userExited && moviePlayer_->framesShown() == 0)
        tellUser(QStringLiteral("The movie could not be played."));
    moviePlayerView_->setMovieSize(QSize());
    moviePlayer_->stop();
    // The whole screen the movie took is given back; one the window had before stays.
    if (movieFullScreen_) window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen);
    movieFullScreen_ = false;
    moviePlayerView_->hide();
    window_->raise();
    window_->activateWindow();
    containerView_->show();
    containerView_->update();
    setActivity(Activity::Idle);
    finishQuitIfPending();
}

// A suspended application may get no more time, so a recording is ended just as it is for
// quitting.
void MainApp::applicationWillSuspend() {
    stopCapturing(2);
}

// Ends what is running and leaves the announcement to finishQuitIfPending, which that activity's
// own ending calls. Further requests are ignored while the first is being carried out.
void MainApp::requestQuit() {
    if (quitPending_) return;
    quitPending_ = true;
    switch (activity_) {
        case Activity::Idle:
            break;
        case Activity::Playing:
            moviePlayerDidFinishPlayback(true);
            return;  // it reports readiness itself
        case Activity::Viewing:
            photoViewDidFinish();
            return;
        case Activity::Photos:
            leavePhotos();
            return;
        case Activity::Starting:
            // beginRecording is already scheduled by the countdown or the settling delay; it sees
            // the flag and backs out.
            stopBeforeStart_ = true;
            return;
        case Activity::Recording:
            stopCapturing(2);
            return;
        case Activity::Finalising:
            return;  // handleTimer2 keeps the project instead of encoding it
        case Activity::Encoding:
            if (job_) job_->requestStop();
            return;
    }
    finishQuitIfPending();
}

// The activity has to be Idle before this is called, so callers set it first. Without a pending
// quit nothing happens.
void MainApp::finishQuitIfPending() {
    if (quitPending_ && activity_ == Activity::Idle) emit readyToQuit();
}

// A signal takes the same way out as closing the window during work. A second call keeps the first
// connection.
void MainApp::quitOnTerminationSignals(StopSignals& source) {
    if (terminationSignals_) return;
    terminationSignals_ = std::make_unique<TerminationSignals>(source);
    connect(terminationSignals_.get(), &TerminationSignals::received, this, &MainApp::requestQuit);
}

// Installed on the application, so it sees the events of every object in it; it picks out a few by
// type and lets the rest pass.
bool MainApp::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) &&
        (qobject_cast<ActionSheet*>(watched) || qobject_cast<MoviePlayerView*>(watched)))
        scheduleStatePublish();
    // Playing and viewing have nothing to save, so there the close goes ahead, and the end of the
    // application does the tidying.
    if (window_ && watched == window_.get() && event->type() == QEvent::Close &&
        activity_ != Activity::Idle && activity_ != Activity::Playing &&
        activity_ != Activity::Viewing) {
        // The window stays until what runs has ended properly; then the application quits.
        event->ignore();
        if (activity_ == Activity::Recording || activity_ == Activity::Starting ||
            activity_ == Activity::Finalising)
            tellUser(QStringLiteral("Saving the recording before closing ..."));
        requestQuit();
        // True keeps the event from the window, whose own handler would accept the close again.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// The last stop, when queued calls can no longer be counted on: it waits for each worker directly
// instead of following its news. Later calls return at once.
void MainApp::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    waitingForThreads_ = false;
    // Stopped timers also disarm calls of handleTimer2 and handleTimer that are still queued, as
    // both test isActive first.
    timer2_.stop();
    timer_.stop();
    if (recorder_ && (activity_ == Activity::Recording || activity_ == Activity::Finalising)) {
        // The project is finalised (pictures, sound, gain history, info block), not encoded;
        // a movie written while recording is finished.
        if (job_ && job_->following()) job_->abandon();
        // The first call asks, the second blocks until the recorder is done; the threads are not
        // left running when its members are destroyed.
        recorder_->stopCapturing(2);
        recorder_->waitUntilFinished();
    }
    // A joinable thread implies a job_, since startJob makes the job first. It is asked to stop so
    // that the join does not wait for the whole movie.
    if (encodeThread_.joinable()) {
        // A job stopped with sound left keeps its resume point.
        job_->requestStop();
        joinJob();
    }
    if (moviePlayer_) moviePlayer_->stop();
    // A photo being taken is written first.
    if (photo_) {
        photo_->waitForEnd();
        photoResult_ = photo_->result();
        photo_.reset();
    }
    // Comes after the photo, which takes its picture from this camera's feed.
    camera_.stopPreview();
    closeProgressSheet();
    // Also ends the hold that keeps the computer awake.
    setActivity(Activity::Idle);
}

// The one place where activity_ changes, so the sleep hold and the published state follow it.
// Starting, Recording, Finalising and Encoding keep the computer awake; the other activities let
// it sleep.
void MainApp::setActivity(Activity activity) {
    activity_ = activity;
    const bool busy = activity != Activity::Idle && activity != Activity::Playing &&
                      activity != Activity::Viewing && activity != Activity::Photos;
    // Made when work first begins and kept afterwards; from then on set() just switches the hold
    // on and off.
    if (busy && !sleepHold_) {
        sleepInhibitor_ = std::make_unique<SleepInhibitor>();
        sleepHold_ = std::make_unique<SleepHold>(sleepInhibitor_.get());
    }
    if (sleepHold_)
        sleepHold_->set(busy, activity == Activity::Encoding ? "Encoding a movie" : "Recording");
    scheduleStatePublish();
}

// Builds the line that --report-state prints, from the live state and not from a stored copy. A
// start with three seconds left gives "starting capture countdown 3"; a paused recording gives
// "recording capture paused".
QString MainApp::stateDescription() const {
    // Indexed by the activity's number, so the names must stay in the order of the Activity
    // values, and a new value needs a name here.
    static const char* const kActivities[] = {"idle",     "starting", "recording", "finalising",
                                              "encoding", "playing",  "viewing",   "photos"};
    // In the order of the SCREEN_ numbers; one outside the table is reported as "main".
    static const char* const kScreens[] = {"main", "settings", "capture"};
    const int screen = currentScreen();
    QString state = QStringLiteral("%1 %2").arg(
        QLatin1String(kActivities[int(activity_)]),
        QLatin1String(screen >= 0 && screen < 3 ? kScreens[screen] : "main"));
    if (window_) {
        // The one taking the taps is the last shown.
        const QList<ActionSheet*> sheets = window_->findChildren<ActionSheet*>();
        for (auto it = sheets.crbegin(); it != sheets.crend(); ++it)
            if ((*it)->isVisible() && !(*it)->isDismissed()) {
                state += QStringLiteral(" sheet \"%1\"").arg((*it)->title());
                break;
            }
    }
    if (countdownLeft_ > 0) state += QStringLiteral(" countdown %1").arg(countdownLeft_);
    if (photo_) state += QStringLiteral(" taking-photo");
    if (activity_ == Activity::Recording && recorder_ && recorder_->paused())
        state += QStringLiteral(" paused");
    if (const QString message = shownMessage(); !message.isEmpty())
        state += QStringLiteral(" message \"%1\"").arg(message);
    return state;
}

// Gathers the changes made in one turn of the event loop into a single publishing, so states
// passed through within one handler are not seen. handleTimer3 calls publishState directly where
// such a state has to be told.
void MainApp::scheduleStatePublish() {
    if (statePublishScheduled_) return;
    statePublishScheduled_ = true;
    QTimer::singleShot(0, this, &MainApp::publishState);
}

void MainApp::publishState() {
    // Cleared before anything else, so a change made by a receiver of stateChanged can schedule
    // the next publishing.
    statePublishScheduled_ = false;
    const QString state = stateDescription();
    // After a direct call, the one still queued finds the same text and ends here.
    if (state == publishedState_) return;
    publishedState_ = state;
    if (options_.reportState) {
        logLine(LogLevel::Info, "app", "state: %s", state.toUtf8().constData());
    }
    emit stateChanged(state);
}

// Works out both devices from the command line and Settings, then hands them to the camera and the
// recorder. sayFallback is true at start-up only, where a missing device is told to the user.
void MainApp::chooseDevices(bool sayFallback) {
    // A device named on the command line wins over the settings' choice.
    // The devices are listed only to know whether a chosen one is there.
    const auto asked = [this](const QString& option, const std::string& chosen, bool stream,
                              std::vector<DeviceInfo> DeviceLists::*kind) {
        // Returns what to ask for and whether the chosen device is gone. With the option at "auto"
        // and "cam7" chosen but unplugged, the pair is "auto" and true; with "test" on the command
        // line it is "test" and false.
        if (option != QLatin1String("auto")) return std::pair(option.toStdString(), false);
        // A stream is not among the listed devices, so looking for it there would wrongly call it
        // missing.
        if (chosen == "auto" || stream) return std::pair(chosen, false);
        // The devices are listed at most once here, and not at all if neither choice needs
        // checking.
        if (!devices_) relistDevices();
        const std::vector<DeviceInfo>& present = *devices_.*kind;
        const bool there = std::any_of(present.begin(), present.end(),
                                       [&](const DeviceInfo& d) { return d.id == chosen; });
        return there ? std::pair(chosen, false) : std::pair(std::string("auto"), true);
    };
    const auto [camera, cameraGone] =
        asked(options_.camera, windowSettings_.camera, isStreamCamera(windowSettings_.camera),
              &DeviceLists::cameras);
    const auto [microphone, microphoneGone] =
        asked(options_.microphone, windowSettings_.microphone, false, &DeviceLists::microphones);
    const DeviceChoice mic = resolveMicrophone(microphone);
    const DeviceChoice cam = resolveCamera(camera);
    logLine(LogLevel::Info, "app", "%s", mic.announcement.c_str());
    logLine(LogLevel::Info, "app", "%s", cam.announcement.c_str());
    microphoneId_ = mic.id;
    cameraId_ = cam.id;
    // Keeps the request as well as the result, because startCameraPreview treats a named camera
    // differently from "auto".
    cameraAsked_ = camera;
    // The stored photo format and name belong to the camera before this one.
    photoCamera_.reset();
    camera_.selectCamera(cameraId_);
    recorder_->setMicrophone(microphoneId_);
    if (!sayFallback) return;
    if (cameraGone)
        tellUser(QStringLiteral("The camera chosen in Settings (%1) is not connected: the default "
                                "camera is used.")
                     .arg(QString::fromStdString(windowSettings_.camera)));
    if (microphoneGone)
        tellUser(QStringLiteral("The microphone chosen in Settings (%1) is not connected: the "
                                "default microphone is used.")
                     .arg(QString::fromStdString(windowSettings_.microphone)));
}

void MainApp::saveWindowSettings() {
    std::string why;
    // The leading :: picks the free function; without it the name would mean this method, which
    // takes no arguments.
    if (!::saveWindowSettings(windowSettings_, windowSettingsPath(), &why))
        tellUser(QStringLiteral("The settings could not be saved: %1.")
                     .arg(QString::fromStdString(why)));
}

// True only if an earlier list existed and has changed. The first listing returns false, as there
// is nothing to compare it with, and an equal one leaves the Settings screen untouched.
bool MainApp::relistDevices() {
    DeviceLists now{listCameras(), listMicrophones()};
    if (devices_ && *devices_ == now) return false;
    const bool listedBefore = devices_.has_value();
    devices_ = std::move(now);
    if (settingsView_) settingsView_->setDevices(devices_->cameras, devices_->microphones);
    return listedBefore;
}

// During a recording or another activity the lists in Settings are refreshed, but the devices in
// use are left alone.
void MainApp::devicesChanged() {
    if (relistDevices() && activity_ == Activity::Idle) chooseDevices(false);
}

// Saves, and on failure makes the folder and saves once more. A message appears only if that
// second attempt fails too, and it gives the reason of the step that failed last.
void MainApp::saveConfig() {
    if (!appConfig_) return;
    std::string why;
    const std::string path = settingsFilePath();
    // Saved at every step of a slider: the folder is made again only when the save missed it.
    if (!saveAppConfig(*appConfig_, path, &why) &&
        !(makeFolder(mediaDirectory(), &why) && saveAppConfig(*appConfig_, path, &why)))
        tellUser(QStringLiteral("The settings could not be saved to %1: %2.")
                     .arg(QString::fromStdString(path), QString::fromStdString(why)));
}

// Empty until the recorder exists.
std::string MainApp::lastProjectPath() const {
    return recorder_ ? recorder_->projectPath() : std::string();
}

std::string MainApp::lastLiveMoviePath() const {
    return recorder_ ? recorder_->moviePath() : std::string();
}

bool MainApp::openURL(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

// The outcome comes back through the last callback, and a message is needed only when nothing
// showed the folder. openURL is passed in, so a folder opened that way goes through the same
// method as the table's links.
void MainApp::showInFolder(const QString& path) {
    showInFileManager(
        path, QDBusConnection::sessionBus(), [this](const QUrl& folder) { return openURL(folder); },
        this,
        [this](ShownIn where) {
            if (where == ShownIn::Nowhere)
                tellUser(QStringLiteral("The folder could not be shown: no file manager took it."));
        });
}
