#pragma once
// The application: owns the window and the screens that take turns in it, the settings record,
// the picture buffer and the capture rectangle, and answers the screens' requests.

#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/main_app_ops.h"
#include "config/app_config.h"
#include "config/encode_config.h"

class CaptureView;
class FileTable;
class MainView;
class NavButton;
class NavigationBar;
class QStackedWidget;
class QWidget;
class SettingsView;

// Where the picture and the sound come from; the recording engine reads them.
struct LaunchOptions {
    QString camera = QStringLiteral("auto");      // auto, test or a device id
    QString microphone = QStringLiteral("auto");  // auto, tone, silence or a device id
};

enum class ParseResult { Run, Help, Error };
// Reads "--camera X", "--microphone X" (or "--name=X") and "--help" from the arguments after
// the program name. On Error, `message` says what was wrong.
ParseResult parseLaunchOptions(const QStringList& arguments, LaunchOptions* options,
                               QString* message);
QString launchUsage();

class MainApp : public QObject, public MainAppOps {
    Q_OBJECT
  public:
    static constexpr size_t kVbufSize = 307200;  // 320 x 240 x 4: room for any converted picture

    explicit MainApp(LaunchOptions options = {});
    ~MainApp() override;

    // Creates the media folders, loads the settings, builds and shows the window.
    void applicationDidFinishLaunching();

    // MainAppOps
    AppConfig* getAppConfig() override { return appConfig_.get(); }
    void playMovie(const QString& path) override;
    void encodingProj(const QString& path, int fromBeginning) override;
    void removeProj(const QString& path) override;
    bool openURL(const QUrl& url) override;
    void saveConfig() override;
    void makeACoolMoveFrom(int from, int to) override;
    void stopCapturing(int reason) override;

    void mySettingsButtonPressed();
    // "Record". Shows the capture screen; the recording itself is started by the controller.
    void myStartButtonPressed();
    // The system is putting the application away: a recording ends as if Stop were pressed.
    void applicationWillSuspend();
    // The application is quitting; the recording engine releases the sound devices here.
    void applicationWillTerminate();

    // The capture rectangle for the current video mode, in window coordinates.
    void computeCameraRect();
    QRectF cameraRect() const { return cameraRect_; }

    NavigationBar* createNavBar(const QRect& frame);
    FileTable* createFileTable(const QRect& frame);

    QWidget* window() const { return window_.get(); }
    QStackedWidget* containerView() const { return containerView_; }
    MainView* mainView() const { return mainView_; }
    NavigationBar* navBar() const { return navBar_; }
    NavButton* startButton() const { return myStartButton_; }
    NavButton* settingsButton() const { return mySettingsButton_; }
    FileTable* getFileTable() const { return fileTable_; }
    SettingsView* settingsView() const { return settingsView_; }
    CaptureView* captureView() const { return captureView_; }
    // SCREEN_MAIN, SCREEN_SETTINGS or SCREEN_CAPTURE: the one shown in the window.
    int currentScreen() const;

    uint8_t* vbuf() { return vbuf_.data(); }
    size_t vbufSize() const { return vbuf_.size(); }
    ENCODE_CONFIG* currentJob() const { return pEC_.get(); }
    const LaunchOptions& options() const { return options_; }

  private:
    LaunchOptions options_;
    std::unique_ptr<QWidget> window_;
    QStackedWidget* containerView_ = nullptr;
    MainView* mainView_ = nullptr;
    NavigationBar* navBar_ = nullptr;
    NavButton* myStartButton_ = nullptr;
    NavButton* mySettingsButton_ = nullptr;
    FileTable* fileTable_ = nullptr;
    SettingsView* settingsView_ = nullptr;
    CaptureView* captureView_ = nullptr;
    std::unique_ptr<AppConfig> appConfig_;
    std::unique_ptr<ENCODE_CONFIG> pEC_;  // the job being prepared; handed to the job that runs it
    QRectF cameraRect_;
    std::vector<uint8_t> vbuf_;
};
