#pragma once
// The application: owns the window and the screens that take turns in it, the settings record,
// the picture buffer and the capture rectangle, and answers the screens' requests.

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/owner.h"
#include "config/work_result.h"
#include "platform/camera.h"
#include "platform/devices.h"
#include "platform/sleep_inhibitor.h"
#include "platform/window_settings.h"
#include "store/encode_job.h"
#include "ui/action_sheet.h"
#include "ui/amptitude_view.h"
#include "ui/capture_view.h"
#include "ui/screens.h"

class DeviceWatch;
class Photo;
class FileTable;
class MainView;
class MessageBanner;
class MoviePlayer;
class MoviePlayerView;
class NavButton;
class NavigationBar;
class OneShotSound;
class PhotoView;
class QStackedWidget;
class QVBoxLayout;
class QWidget;
class RecordingController;
class SettingsView;
class StopSignals;
class TerminationSignals;

// Where the picture and the sound come from; the recording engine reads them.
struct LaunchOptions {
    QString camera = QStringLiteral("auto");      // auto, test or a device id
    QString microphone = QStringLiteral("auto");  // auto, tone, silence or a device id
    bool reportState = false;  // a "state: ..." line on standard error at every change
    bool verbose = false;      // the engine's and the libraries' trace lines on standard error
};

enum class ParseResult { Run, Help, Error };
// Reads "--camera X", "--microphone X" (or "--name=X"), "--report-state", "--verbose" and
// "--help" from the arguments after the program name. On Error, `message` says what was wrong.
ParseResult parseLaunchOptions(const QStringList& arguments, LaunchOptions* options,
                               QString* message);
QString launchUsage();

class MainApp : public QObject, public AppOwner {
    Q_OBJECT
  public:
    static constexpr int kTimerMsecs = 500;  // how often the progress sheets' bars move
    static constexpr int kMeterMsecs = 80;   // the level meter's refresh

    // What the application is busy with; one thing at a time.
    enum class Activity {
        Idle,        // main or settings screen, nothing running
        Starting,    // capture screen up, the preview settling before the recording starts
        Recording,   // a recording runs (and, after Stop, its threads wind down)
        Finalising,  // "Finalizing buffer ...": the project's store is being closed
        Encoding,    // "Encoding ...": an encoding job runs
        Playing,     // a movie fills the window
        Viewing,     // a photo fills the window
        Photos,      // capture screen up for photos alone, no recording
    };

    explicit MainApp(LaunchOptions options = {});
    // Ends whatever is still running as quitting does (see applicationWillTerminate).
    ~MainApp() override;

    // Creates the media folders, loads the settings, resolves the camera and the microphone
    // (printing one line about each), builds and shows the window.
    void applicationDidFinishLaunching();

    AppConfig* getAppConfig() override { return appConfig_.get(); }
    const WindowSettings& windowSettings() const { return windowSettings_; }

    // What the screens ask for, each connected to what the screen says (virtual, so that tests
    // can hear them).
    // Library: plays the movie over the whole window, turned when it is wider than high.
    virtual void playMovie(const QString& path);
    // Library: the photo over the whole window, fitted to it, until a tap or Escape.
    virtual void viewPhoto(const QString& path);
    void photoViewDidFinish();
    // Library: encodes the project folder with the "Encoding ..." sheet; 0 resumes where it
    // stopped.
    virtual void encodingProj(const QString& path, int fromBeginning);
    // Library: deletes the files a project folder is made of, then the folder.
    virtual void removeProj(const QString& path);
    // Library: hands a request (the e-mail request, a folder) to the desktop. True when
    // something took it.
    virtual bool openURL(const QUrl& url);
    // Library: the movie in the desktop's file manager, selected, else its folder.
    virtual void showInFolder(const QString& path);
    // Settings screen: after every change of the shared settings record.
    virtual void saveConfig();
    // Settings screen: after every change of the window's own choices, which are saved.
    virtual void saveWindowSettings();
    // The cameras or microphones plugged in may have changed: when they have, the settings'
    // lists follow, and a chosen device that has come back is used again.
    void devicesChanged();
    // Swaps the screen shown in the window; pairs without a transition do nothing.
    virtual void makeACoolMoveFrom(int from, int to);
    // Capture screen's "Stop" (1); 2 when the application is leaving. Ends the recording in
    // progress; the screens follow once its threads have ended.
    virtual void stopCapturing(int reason);
    // Tells the user, in the window's message place, what went wrong or needs attention.
    virtual void tellUser(const QString& message);
    // Library: a project that a recording or an encoding (of any program) is using now.
    virtual bool projectIsBusy(const QString& path);
    // What the window's message place says now (empty when it says nothing).
    QString shownMessage() const;
    // Sees each submission of the encoding jobs started from now on (for tests).
    void setSubmissionObserver(EncodeSubmissionObserver observer) {
        submissionObserver_ = std::move(observer);
    }

    void mySettingsButtonPressed();
    // "Photo": the capture screen for photos, the camera at its largest picture.
    void myPhotoButtonPressed();
    // The shutter (on the capture screen, for photos or while recording): after the countdown
    // when photos alone are taken, the camera's next whole picture becomes a photo, with a flash
    // and the shutter's sound. One at a time.
    void shutterPressed();
    // The photo being taken has ended: what went wrong is said.
    void photoEnded();
    // How the last photo ended (empty before the first); complete once its end has come.
    const WorkResult& lastPhotoResult() const { return photoResult_; }
    // A photo is being taken now.
    bool takingPhoto() const { return bool(photo_); }
    // "Record": capture screen and preview; once the preview has settled, a recording on the
    // road of the video mode (beginRecording). Both return at once.
    void myStartButtonPressed();
    // The system is putting the application away: a recording ends as if Stop were pressed.
    void applicationWillSuspend();
    // Last chance before the process exits: a recording is stopped and its project finalised,
    // an encoding job stopped at a resume point, all of it waited for here.
    void applicationWillTerminate();
    // Someone wants the application to end (the window's close button, a termination signal).
    // Idle: readyToQuit() at once. Otherwise what runs is ended first: a recording as by Stop
    // with its project finalised and not encoded, an encoding job stopped at a resume point.
    void requestQuit();
    // Termination signals (SIGTERM, SIGINT, SIGHUP), read from `source`, ask to quit as
    // requestQuit() does. `source` outlives this object.
    void quitOnTerminationSignals(StopSignals& source);

    // A store-road recording's two sides have ended: the "Finalizing buffer ..." sheet.
    void handleTimer3();
    // Its bar (timer2_), and once the store has closed, the encoding job.
    void handleTimer2();
    // The job's bar (timer_), and once the job has ended, its result.
    void handleTimer();
    // A recording thread ended, the recording finished or a camera mode's movie is being
    // finished: the screens follow at once.
    void followRecording();
    void beginRecording();
    // A second of the countdown has passed; at its end the recording begins, or the photo is
    // taken.
    void countDown();
    // The seconds the countdown still shows before the recording (0: none runs).
    int countdownLeft() const { return countdownLeft_; }
    // R records and stops, as Record and Stop do; Ctrl+Q closes the window.
    void installShortcuts();
    void recordKeyPressed();
    // The capture screen asks for its preview; what the camera cannot give is said.
    void startCameraPreview();
    // A live or camera-mode recording has finished: its movie is written.
    void liveRecordingEnded();
    // The sheet's bar follows the camera mode's movie being finished, until it is.
    void followMovieFinishing();
    // The capture screen's meter, time and warnings from the recording in progress.
    void updateMeter();
    // "Pause" (true) and "Resume" (false) on the capture screen, also the P key.
    void pauseRecording(bool pause);
    // The progress sheet's buttons: 1, "Stop", asks the job to stop.
    void alertSheetButtonClicked(ActionSheet* sheet, int button);
    // The movie has ended or the user left it: the screen shown before comes back.
    void moviePlayerDidFinishPlayback(bool userExited);

    // The capture rectangle for the current video mode, in window coordinates.
    void computeCameraRect();
    QRectF cameraRect() const { return cameraRect_; }

    NavigationBar* createNavBar();
    FileTable* createFileTable();

    QWidget* mainWindow() const { return window_.get(); }
    QStackedWidget* containerView() const { return containerView_; }
    MainView* mainView() const { return mainView_; }
    NavigationBar* navBar() const { return navBar_; }
    NavButton* startButton() const { return myStartButton_; }
    NavButton* photoButton() const { return myPhotoButton_; }
    NavButton* settingsButton() const { return mySettingsButton_; }
    FileTable* getFileTable() const { return fileTable_; }
    SettingsView* settingsView() const { return settingsView_; }
    CaptureView* captureView() const { return captureView_; }
    // SCREEN_MAIN, SCREEN_SETTINGS or SCREEN_CAPTURE: the one shown in the window.
    int currentScreen() const;

    Activity activity() const { return activity_; }
    // What the user sees and what runs, in one line: the activity, the screen and the sheet
    // shown over it, e.g. `encoding main sheet "Encoding ..."`. Scripts and tests wait on it.
    QString stateDescription() const;
    bool quitPending() const { return quitPending_; }
    // The finalising or encoding sheet while it is shown, and its gauge.
    ActionSheet* sheetEncoding() const { return sheetEncoding_; }
    AmptitudeView* progressView() const { return progressView_; }
    // The sound played after the last store-road recording (null when none was made).
    const OneShotSound* soundAfterRecording() const { return av_release_.get(); }
    // The shutter's sound of the last photo (null before the first).
    const OneShotSound* shutterSound() const { return shutterSound_.get(); }
    // The movie view (null before the first playback) and the player behind it.
    MoviePlayerView* moviePlayerView() const { return moviePlayerView_; }
    // The photo view (null before the first photo is viewed).
    PhotoView* photoView() const { return photoView_; }
    const MoviePlayer* moviePlayer() const { return moviePlayer_.get(); }
    // The camera the capture screen shows and the recordings take.
    CameraController& camera() { return camera_; }
    // What records: the recording in progress or the last one (null before the launch).
    const RecordingController* recorder() const { return recorder_.get(); }
    // The project of the last recording (empty on the live road) and the movie a live
    // recording wrote.
    std::string lastProjectPath() const;
    std::string lastLiveMoviePath() const;
    // The job record last handed to an encoding job.
    const ENCODE_CONFIG& lastJobRecord() const { return lastJob_; }
    // How the last encoding job ended; complete once the job's end has been reported.
    const EncodeJobResult& lastJobResult() const { return jobResult_; }
    // The encoding job running or last run (null before the first); kept until the next starts.
    const EncodeJob* encodingJob() const { return job_.get(); }
    // "Stop" was pressed on the finalising sheet of the last recording: with auto-start on, its
    // job starts told to stop (with it off, no job starts anyway).
    bool finalisingStopped() const { return finalisingStopped_; }

    uint8_t* vbuf() { return vbuf_.data(); }
    size_t vbufSize() const { return vbuf_.size(); }
    ENCODE_CONFIG* currentJob() const { return pEC_.get(); }
    const LaunchOptions& options() const { return options_; }
    // The devices chosen at launch ("tone", "test", a device id).
    const std::string& microphoneId() const { return microphoneId_; }
    const std::string& cameraId() const { return cameraId_; }

  signals:
    // Everything that had to end before the process may exit has ended.
    void readyToQuit();
    // stateDescription() has changed; sent once control is back in the event loop.
    void stateChanged(const QString& state);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void setActivity(Activity activity);
    // Coalesces the changes of one event into one stateChanged.
    void scheduleStatePublish();
    void publishState();
    void showProgressSheet(const QString& title);
    void closeProgressSheet();
    // `stopAsked`: the job is told to stop before it starts.
    void startJob(std::unique_ptr<ENCODE_CONFIG> job, bool stopAsked = false,
                  std::shared_ptr<ProjectFollow> follow = nullptr);
    void joinJob();
    // The job has ended: what did not go as asked is told.
    void reportJobEnd();
    // Back from the capture screen to the main screen; the capture screen is let go.
    void releaseCaptureView();
    // The capture screen, fresh, for a recording or for photos, its preview starting.
    void openCaptureView(CaptureView::Mode mode);
    void takePhoto();
    // What a photo asks of the chosen camera and calls it, found once for each choice: finding
    // it lists the devices.
    struct PhotoCamera {
        CameraFeed::Wish wish;
        std::string name;
    };
    const PhotoCamera& photoCamera();
    // The countdown the settings ask for, shown over the preview; false when none is set.
    bool startCountdown();
    // False when no countdown runs.
    bool cancelCountdown();
    // Back from photos alone to the main screen, once the photo being taken is written.
    void leavePhotos();
    void finishQuitIfPending();
    std::unique_ptr<ENCODE_CONFIG> newJobRecord(const std::string& projectPath, int fromBeginning);
    // The camera and the microphone to use, from the next recording on: a device given on the
    // command line, else the one chosen in the settings while it is plugged in, else the
    // default. `sayFallback`: a chosen device that is not there is said.
    void chooseDevices(bool sayFallback);
    // Lists the cameras and microphones, which the settings' lists then show; true when they
    // differ from an earlier listing (the first has nothing to differ from: the devices were
    // chosen without it).
    bool relistDevices();

    LaunchOptions options_;
    // Before the window: the capture screen shows its preview image until it goes.
    CameraController camera_;
    std::unique_ptr<QWidget> window_;
    QStackedWidget* containerView_ = nullptr;
    QVBoxLayout* windowLayout_ = nullptr;
    bool movieFullScreen_ = false;  // the player asked for the whole screen
    MainView* mainView_ = nullptr;
    NavigationBar* navBar_ = nullptr;
    NavButton* myStartButton_ = nullptr;
    NavButton* myPhotoButton_ = nullptr;
    NavButton* mySettingsButton_ = nullptr;
    FileTable* fileTable_ = nullptr;
    SettingsView* settingsView_ = nullptr;
    CaptureView* captureView_ = nullptr;
    MessageBanner* messageBanner_ = nullptr;
    std::unique_ptr<AppConfig> appConfig_;
    std::unique_ptr<ENCODE_CONFIG> pEC_;  // the job being prepared; handed to the job that runs it
    ENCODE_CONFIG lastJob_{};
    EncodeJobResult jobResult_;  // how the last job ended; copied from it once joined
    std::unique_ptr<EncodeJob> job_;
    EncodeSubmissionObserver submissionObserver_;
    bool finalisingStopped_ = false;
    QRectF cameraRect_;
    std::vector<uint8_t> vbuf_;

    WindowSettings windowSettings_;
    // The devices as last listed: none until a choice or the settings need them.
    struct DeviceLists {
        std::vector<DeviceInfo> cameras;
        std::vector<DeviceInfo> microphones;
        bool operator==(const DeviceLists&) const = default;
    };
    std::optional<DeviceLists> devices_;
    std::string microphoneId_;
    std::string cameraId_;
    // What was asked for the camera ("auto" or a device): one asked by name is never swapped
    // for the test pattern.
    std::string cameraAsked_ = "auto";
    std::unique_ptr<RecordingController> recorder_;
    Activity activity_ = Activity::Idle;
    // Taken while a recording or an encoding runs; made at the first, so that the desktop's buses
    // are asked only once something runs.
    std::unique_ptr<SleepInhibitor> sleepInhibitor_;
    std::unique_ptr<SleepHold> sleepHold_;
    bool stopBeforeStart_ = false;  // Stop (or quit) came while the preview was settling
    bool cameraFailed_ = false;     // the chosen camera did not start: no recording
    bool quitPending_ = false;
    bool terminated_ = false;
    bool statePublishScheduled_ = false;
    QString publishedState_;
    bool waitingForThreads_ = false;  // a store-road recording runs, its sides not both ended
    QTimer timer2_;
    QTimer timer_;
    // While recording: the level meter, the time recorded and the silent-microphone warning.
    QTimer meterTimer_;
    // The countdown before a recording, a second a step.
    QTimer countdownTimer_;
    int countdownLeft_ = 0;
    QPointer<ActionSheet> sheetEncoding_;
    QPointer<AmptitudeView> progressView_;
    std::thread encodeThread_;  // runs job_
    std::unique_ptr<TerminationSignals> terminationSignals_;
    std::unique_ptr<DeviceWatch> deviceWatch_;
    std::unique_ptr<Photo> photo_;  // the photo being taken
    std::optional<PhotoCamera> photoCamera_;
    WorkResult photoResult_;
    bool leaveAfterPhoto_ = false;  // "Back" came while a photo was being taken
    std::unique_ptr<OneShotSound> shutterSound_;
    std::unique_ptr<OneShotSound> av_release_;
    std::unique_ptr<MoviePlayer> moviePlayer_;
    MoviePlayerView* moviePlayerView_ = nullptr;
    PhotoView* photoView_ = nullptr;
};
