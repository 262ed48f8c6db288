#pragma once
// The settings screen: a grouped table that edits the shared settings record in place and has
// it saved after every change, and the about page behind it. Escape goes back as the bar's back
// button does: from the about page to the settings, from the settings to the main screen.

#include <QList>
#include <QStackedWidget>
#include <QWidget>
#include <cstdint>

#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/window_settings.h"
#include "ui/preferences_table.h"

struct AppConfig;
class AboutView;
class NavigationBar;

class SettingsView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kBarHeight = 48;
    // Builds nothing yet: the contents come with the first loadUI.
    SettingsView(const QRect& frame, AppConfig* appConfig, QWidget* parent = nullptr);

    void setAppConfig(AppConfig* appConfig) { appConfig_ = appConfig; }
    // The window's own choices, edited in place like the record; set before the first loadUI.
    void setWindowSettings(WindowSettings* settings) { windowSettings_ = settings; }
    // The cameras and microphones to offer, as the listings give them; the rows follow at once
    // when the screen is built.
    void setDevices(std::vector<DeviceInfo> cameras, std::vector<DeviceInfo> microphones);

    // Called each time the screen is about to be shown.
    void loadUI();
    // The camera modes' rows cannot be chosen on this system, for `reason` (empty: they can).
    void setCameraModesUnavailable(const QString& reason);

    // The table's data source.
    // The record's five groups, then the window's own: camera, microphone, countdown, preview.
    int numberOfGroupsInPreferencesTable() { return 9; }
    int numberOfRowsInGroup(int group);
    QString titleForGroup(int group);
    PreferencesCell* cellForRow(int row, int group);
    int heightForRow(int row, int group, int proposed);

    // A tap on row `n` of the table's numbering (group titles count as rows).
    void tableRowSelected(int n);
    void handleSlider(QObject* sender);
    void handleSwitch(QObject* sender);
    // 0 is the bar's right button, 1 its left one.
    void navigationBarButtonClicked(int button);
    // 0 the settings page, 1 the about page.
    void makeACoolMoveTo(int page);

  signals:
    // After every change of the shared settings record, for whoever saves it.
    void settingsChanged();
    // After every change of the window's own choices; and after it, when the change was the
    // camera or the microphone.
    void windowSettingsChanged();
    void deviceChosen();
    // The bar's back button: the main screen is asked for (SCREEN_SETTINGS to SCREEN_MAIN).
    void screenChangeAsked(int from, int to);

  public:
    PreferencesTable* table() const { return settingsTable_; }
    void reloadData();

    NavigationBar* navBar() const { return navBar_; }
    AboutView* aboutUI() const { return aboutUI_; }
    SliderControl* gainControl() const { return gainControl_; }
    PreferencesCell* cellGain() const { return cellGain_; }
    SwitchControl* switchHint() const { return switchHint_; }
    PreferencesCell* cellHint() const { return cellHint_; }
    const QList<PreferencesCell*>& formatArray() const { return formatArray_; }
    const QList<PreferencesCell*>& vbArray() const { return vbArray_; }
    const QList<PreferencesCell*>& bitrateArray() const { return bitrateArray_; }
    const QList<PreferencesCell*>& cameraArray() const { return cameraArray_; }
    const QList<PreferencesCell*>& microphoneArray() const { return microphoneArray_; }
    const QList<PreferencesCell*>& countdownArray() const { return countdownArray_; }
    SwitchControl* switchMirror() const { return switchMirror_; }
    PreferencesCell* cellMirror() const { return cellMirror_; }
    static QString automaticDeviceLabel();
    bool aboutShown() const { return aboutView_; }
    bool settingsShown() const { return settingView_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The bar across the top, the pages below it; the slider and the switch at their rows' ends.
    void placeParts();
    QList<PreferencesCell*> buildOptionArray(const char* const* labels, const int32_t* values,
                                             int count, int32_t current);
    void checkOnly(const QList<PreferencesCell*>& cells, int index);
    // "Automatic" and a row for each device, the chosen one checked (Automatic when the chosen
    // one is not there).
    QList<PreferencesCell*> buildDeviceArray(const std::vector<DeviceInfo>& devices,
                                             const std::string& chosen);
    void rebuildDeviceRows();
    // The group and the row in it of the table's row `n`; -1 for a group's title.
    bool locateRow(int n, int* group, int* row);

    NavigationBar* navBar_ = nullptr;
    QStackedWidget* transitionView_ = nullptr;
    AboutView* aboutUI_ = nullptr;
    PreferencesTable* settingsTable_ = nullptr;
    SliderControl* gainControl_ = nullptr;
    PreferencesCell* cellGain_ = nullptr;
    SwitchControl* switchHint_ = nullptr;
    PreferencesCell* cellHint_ = nullptr;
    QList<PreferencesCell*> formatArray_;
    QList<PreferencesCell*> vbArray_;
    QList<PreferencesCell*> bitrateArray_;
    QList<PreferencesCell*> cameraArray_;
    QList<PreferencesCell*> microphoneArray_;
    QList<PreferencesCell*> countdownArray_;
    SwitchControl* switchMirror_ = nullptr;
    PreferencesCell* cellMirror_ = nullptr;
    std::vector<DeviceInfo> cameras_;
    std::vector<DeviceInfo> microphones_;
    AppConfig* appConfig_ = nullptr;
    WindowSettings* windowSettings_ = nullptr;
    bool aboutView_ = false;
    bool settingView_ = false;
    bool firstLoad_ = true;
    QString cameraModesUnavailable_;
};
