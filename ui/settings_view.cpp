/*
 * Runs the settings page and the about page behind it, writing each choice straight into the
 * AppConfig or WindowSettings it was given. loadUI builds the widgets once and hands the table
 * callbacks that read the cell arrays here. A tapped row comes back as a table-wide number, which
 * locateRow turns into a group and row for tableRowSelected; the slider and switches come in
 * through handleSlider and handleSwitch. AppConfig edits from the option rows, slider and encoding
 * switch are announced by settingsChanged, window edits by windowSettingsChanged. Setters called
 * before loadUI store their data, and loadUI picks it up.
 */
#include "ui/settings_view.h"

#include <QKeyEvent>

#include <cstdio>
#include <iterator>

#include "config/app_config.h"
#include "ui/about_view.h"
#include "ui/navigation_bar.h"
#include "ui/screens.h"
#include "ui/transition.h"

namespace {

QString gainTitle(float gain) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(gain));
    return QString::fromLatin1(text);
}

// Video mode rows, top to bottom, and the value each stands for.
const int32_t kVideoModeRows[VIDEO_MODE_COUNT] = {
    VIDEO_MODE_240X320,   VIDEO_MODE_320X240,   VIDEO_MODE_MAX_PICTURE,   VIDEO_MODE_ON_THE_FLY,
    VIDEO_MODE_CAMERA_SD, VIDEO_MODE_CAMERA_HD, VIDEO_MODE_CAMERA_FULL_HD};
// Here a row's index and its value are the same number; the table keeps the lookup alike for all
// option groups.
const int32_t kQualityRows[IMAGE_QUALITY_COUNT] = {0, 1, 2, 3};

// Paired by position with kCountdownChoices. The assertion below compares only the lengths, so a
// change of order has to be made in both.
const char* const kCountdownLabels[] = {"Off", "3 s", "10 s"};
static_assert(std::size(kCountdownLabels) == std::size(kCountdownChoices));

// The groups after the record's five.
enum : int { kCameraGroup = 5, kMicrophoneGroup, kCountdownGroup, kPreviewGroup };

// A listing's description as a row's title: "test pattern: …" becomes "Test pattern: …".
QString deviceLabel(const DeviceInfo& device) {
    // Falls back to the id when the description is empty. The second emptiness check guards
    // label[0], since the id may be empty too.
    QString label = QString::fromStdString(device.description);
    if (label.isEmpty()) label = QString::fromStdString(device.id);
    if (!label.isEmpty()) label[0] = label[0].toUpper();
    return label;
}

}  // namespace

// Sets up only the frame, colours and config. The child widgets are made by loadUI, so code that
// can run before it checks their pointers first.
SettingsView::SettingsView(const QRect& frame, AppConfig* appConfig, QWidget* parent)
    : QWidget(parent) {
    setGeometry(frame);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xc5, 0xcc, 0xd4));
    setPalette(pal);
    setAppConfig(appConfig);
    firstLoad_ = true;
    setFocusPolicy(Qt::StrongFocus);
}

// Makes one 48-high cell for each label and checks those whose value equals `current`; if none
// does, no row is checked. The cells have no parent until the table's reloadData takes them in.
QList<PreferencesCell*> SettingsView::buildOptionArray(const char* const* labels,
                                                       const int32_t* values, int count,
                                                       int32_t current) {
    QList<PreferencesCell*> cells;
    for (int i = 0; i < count; ++i) {
        auto* cell = new PreferencesCell(QString::fromUtf8(labels[i]), 48);
        if (values[i] == current) cell->setChecked(true);
        cells.append(cell);
    }
    return cells;
}

// Builds the page on the first call; later calls return at once. The order matters: the option
// cells come first, then the table's callbacks, then the gain and switch cells, and only then
// reloadData, which asks for them all.
void SettingsView::loadUI() {
    if (!firstLoad_) {
        firstLoad_ = false;
        return;
    }
    settingsTable_ = new PreferencesTable;
    settingsTable_->setGeometry(0, 0, width(), height() - kBarHeight);
    aboutUI_ = new AboutView(QRect(0, 0, width(), height() - kBarHeight));

    const char* videoLabels[VIDEO_MODE_COUNT];
    // VIDEO_MODE_LABELS is indexed by mode value, so the labels are put into row order here to
    // match kVideoModeRows.
    for (int i = 0; i < VIDEO_MODE_COUNT; ++i)
        videoLabels[i] = VIDEO_MODE_LABELS[kVideoModeRows[i]];
    formatArray_ =
        buildOptionArray(videoLabels, kVideoModeRows, VIDEO_MODE_COUNT, appConfig_->videoMode);
    // Applies a reason that was stored before the cells existed.
    setCameraModesUnavailable(cameraModesUnavailable_);
    vbArray_ = buildOptionArray(IMAGE_QUALITY_LABELS, kQualityRows, IMAGE_QUALITY_COUNT,
                                appConfig_->imageQuality);
    bitrateArray_ = buildOptionArray(AUDIO_BITRATE_LABELS, AUDIO_BITRATE_VALUES,
                                     AUDIO_BITRATE_COUNT, appConfig_->audioBitrate);
    // Without window settings the rows show the defaults, and tapping them changes nothing.
    const WindowSettings shown = windowSettings_ ? *windowSettings_ : WindowSettings{};
    cameraArray_ = buildDeviceArray(cameras_, shown.camera);
    microphoneArray_ = buildDeviceArray(microphones_, shown.microphone);
    countdownArray_ = buildOptionArray(kCountdownLabels, kCountdownChoices,
                                       int(std::size(kCountdownChoices)), shown.countdownSeconds);

    // The slider and switch rows are made below; until then the table leaves their places empty.
    settingsTable_->setDataSource({
        [this] { return numberOfGroupsInPreferencesTable(); },
        [this](int group) { return numberOfRowsInGroup(group); },
        [this](int group) { return titleForGroup(group); },
        [this](int row, int group) { return cellForRow(row, group); },
        [this](int row, int group, int proposed) { return heightForRow(row, group, proposed); },
    });
    connect(settingsTable_, &PreferencesTable::rowSelected, this, &SettingsView::tableRowSelected);

    navBar_ = new NavigationBar(this);
    connect(navBar_, &NavigationBar::buttonClicked, this,
            &SettingsView::navigationBarButtonClicked);
    navBar_->showButtons(QStringLiteral("About"), QStringLiteral("Done"), false);
    navBar_->setTitle(QStringLiteral("Settings"));

    // The pages fill the space below the bar; a taller page would hide its last rows.
    transitionView_ = new QStackedWidget(this);
    transitionView_->addWidget(settingsTable_);
    transitionView_->addWidget(aboutUI_);
    navBar_->show();
    transitionView_->show();
    transitionView_->raise();

    cellGain_ = new PreferencesCell(gainTitle(appConfig_->recordingGain), 60);
    gainControl_ = new SliderControl(cellGain_);
    gainControl_->setMinValue(0.2f);
    gainControl_->setMaxValue(10.0f);
    // Set after the range: on QSlider's default range of 0 to 99, a gain of 1.5, position 1500,
    // would be clamped.
    gainControl_->setValue(appConfig_->recordingGain);
    connect(gainControl_, &SliderControl::valueEdited, this,
            [this] { handleSlider(gainControl_); });

    cellHint_ = new PreferencesCell(QStringLiteral("Auto-start encoding"), 48);
    switchHint_ = new SwitchControl(cellHint_);
    switchHint_->setAlternateColors(true);
    switchHint_->setValue(float(appConfig_->autoStartEncoding));
    connect(switchHint_, &SwitchControl::valueEdited, this, [this] { handleSwitch(switchHint_); });

    cellMirror_ = new PreferencesCell(QStringLiteral("Mirror preview"), 48);
    switchMirror_ = new SwitchControl(cellMirror_);
    switchMirror_->setAlternateColors(true);
    switchMirror_->setValue(shown.mirrorPreview ? 1.0f : 0.0f);
    connect(switchMirror_, &SwitchControl::valueEdited, this,
            [this] { handleSwitch(switchMirror_); });

    // The cells are made 320 wide and the table later stretches them to its own width. Watching
    // their resizes lets placeParts move the controls along with them.
    for (QWidget* cell : {cellGain_, cellHint_, cellMirror_}) cell->installEventFilter(this);
    placeParts();

    settingsTable_->reloadData();
    // Marks the settings page as the one shown. Until this has run, the bar's buttons and Escape
    // do nothing.
    makeACoolMoveTo(0);
    firstLoad_ = false;
}

void SettingsView::placeParts() {
    // A resize may come before loadUI has made the parts.
    if (!navBar_) return;
    navBar_->setGeometry(0, 0, width(), kBarHeight);
    transitionView_->setGeometry(0, kBarHeight, width(), height() - kBarHeight);
    // In a 320-wide cell the slider spans x = 70 to 295, clear of the gain figure at the left, and
    // the switches span 205 to 285.
    gainControl_->setGeometry(70, 0, cellGain_->width() - 95, 50);
    switchHint_->setGeometry(cellHint_->width() - 115, 10, 80, 30);
    switchMirror_->setGeometry(cellMirror_->width() - 115, 10, 80, 30);
}

void SettingsView::resizeEvent(QResizeEvent*) {
    placeParts();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize &&
        (watched == cellGain_ || watched == cellHint_ || watched == cellMirror_))
        placeParts();
    return QWidget::eventFilter(watched, event);
}

// Before loadUI there are no format cells, so this only stores the reason. The cells and
// kVideoModeRows share one row order, so the same index serves both.
void SettingsView::setCameraModesUnavailable(const QString& reason) {
    cameraModesUnavailable_ = reason;
    for (int i = 0; i < formatArray_.size(); ++i)
        if (isCameraMode(kVideoModeRows[i])) formatArray_[i]->setUnavailable(reason);
}

int SettingsView::numberOfRowsInGroup(int group) {
    switch (group) {
        case 0:
            return 1;
        case 1:
            return int(formatArray_.size());
        case 2:
            return int(vbArray_.size());
        case 3:
            return int(bitrateArray_.size());
        case kCameraGroup:
            return int(cameraArray_.size());
        case kMicrophoneGroup:
            return int(microphoneArray_.size());
        case kCountdownGroup:
            return int(countdownArray_.size());
        // The encoding and preview groups hold one switch row each.
        default:
            return 1;
    }
}

QString SettingsView::titleForGroup(int group) {
    switch (group) {
        case 0:
            return QStringLiteral("Recording volumn amplifier ");
        case 1:
            return QStringLiteral("Video mode");
        case 2:
            return QStringLiteral("Image quality");
        case 3:
            return QStringLiteral("Audio bitrate");
        case kCameraGroup:
            return QStringLiteral("Camera");
        case kMicrophoneGroup:
            return QStringLiteral("Microphone");
        case kCountdownGroup:
            return QStringLiteral("Countdown");
        case kPreviewGroup:
            return QStringLiteral("Preview");
        default:
            return QStringLiteral("Encoding option ");
    }
}

// value(row) gives null for an index outside the list, which the table takes as an empty row. The
// group numbers have to agree with numberOfRowsInGroup, titleForGroup and tableRowSelected.
PreferencesCell* SettingsView::cellForRow(int row, int group) {
    switch (group) {
        case 0:
            return cellGain_;
        case 1:
            return formatArray_.value(row);
        case 2:
            return vbArray_.value(row);
        case 3:
            return bitrateArray_.value(row);
        case 4:
            return cellHint_;
        case kCameraGroup:
            return cameraArray_.value(row);
        case kMicrophoneGroup:
            return microphoneArray_.value(row);
        case kCountdownGroup:
            return countdownArray_.value(row);
        case kPreviewGroup:
            return cellMirror_;
        default:
            return nullptr;
    }
}

int SettingsView::heightForRow(int, int group, int) {
    // Each row is as high as its cell was made: the gain row 60, the others 48.
    return group == 0 ? 60 : 48;
}

void SettingsView::checkOnly(const QList<PreferencesCell*>& cells, int index) {
    for (int i = 0; i < cells.size(); ++i) cells[i]->setChecked(i == index);
}

// Undoes the table's numbering by walking the groups, each taking its row count plus one for the
// title. With one gain row and seven video modes, n = 5 passes group 0 (0 and 1), reaches group 1
// at first = 2 and gives row 5 - 2 - 1 = 2. A title gives row -1, and a number outside the table
// gives false.
bool SettingsView::locateRow(int n, int* group, int* row) {
    int first = 0;  // the group's title
    for (int g = 0; g < numberOfGroupsInPreferencesTable(); ++g) {
        const int count = numberOfRowsInGroup(g);
        if (n >= first && n <= first + count) {
            *group = g;
            *row = n - first - 1;
            return true;
        }
        first += count + 1;
    }
    return false;
}

void SettingsView::tableRowSelected(int n) {
    if (!appConfig_) return;
    int group = 0, row = 0;
    // Group titles send rowSelected too; their row of -1 must not reach the array lookups below.
    if (!locateRow(n, &group, &row) || row < 0) return;
    switch (group) {
        case 0:
            if (!gainControl_) return;
            appConfig_->recordingGain = gainControl_->value();
            cellGain_->setTitle(gainTitle(appConfig_->recordingGain));
            return;
        case 1:
            // Checked here as well as by the disabled cell, because this handler can be reached
            // without a tap on the cell.
            if (!formatArray_[row]->unavailableReason().isEmpty()) return;
            checkOnly(formatArray_, row);
            appConfig_->videoMode = kVideoModeRows[row];
            break;
        case 2:
            checkOnly(vbArray_, row);
            appConfig_->imageQuality = kQualityRows[row];
            break;
        case 3:
            checkOnly(bitrateArray_, row);
            appConfig_->audioBitrate = AUDIO_BITRATE_VALUES[row];
            break;
        case kCameraGroup:
        case kMicrophoneGroup: {
            if (!windowSettings_) return;
            const bool camera = group == kCameraGroup;
            checkOnly(camera ? cameraArray_ : microphoneArray_, row);
            const std::vector<DeviceInfo>& devices = camera ? cameras_ : microphones_;
            // Row 0 is the Automatic row, so the devices are shifted by one: row 3 is devices[2].
            const std::string id = row == 0 ? "auto" : devices[size_t(row - 1)].id;
            (camera ? windowSettings_->camera : windowSettings_->microphone) = id;
            emit windowSettingsChanged();
            emit deviceChosen();
            return;
        }
        case kCountdownGroup:
            if (!windowSettings_) return;
            checkOnly(countdownArray_, row);
            windowSettings_->countdownSeconds = kCountdownChoices[row];
            emit windowSettingsChanged();
            return;
        default:
            return;
    }
    // Reached only by the video, quality and bitrate groups; the other cases have returned
    // already.
    emit settingsChanged();
}

QString SettingsView::automaticDeviceLabel() {
    return QStringLiteral("Automatic");
}

// Puts the Automatic row first, then one row for each device in list order, which tableRowSelected
// relies on. Only the first device with the chosen id is checked, so a repeated id cannot mark two
// rows.
QList<PreferencesCell*> SettingsView::buildDeviceArray(const std::vector<DeviceInfo>& devices,
                                                       const std::string& chosen) {
    QList<PreferencesCell*> cells{new PreferencesCell(automaticDeviceLabel(), 48)};
    bool found = false;
    for (const DeviceInfo& device : devices) {
        cells.append(new PreferencesCell(deviceLabel(device), 48));
        if (device.id == chosen && !found) {
            cells.back()->setChecked(true);
            found = true;
        }
    }
    // An id that is not in the list, such as that of an unplugged device, shows as Automatic. The
    // stored setting keeps its id.
    if (!found) cells.front()->setChecked(true);
    return cells;
}

void SettingsView::setDevices(std::vector<DeviceInfo> cameras,
                              std::vector<DeviceInfo> microphones) {
    cameras_ = std::move(cameras);
    microphones_ = std::move(microphones);
    rebuildDeviceRows();
}

// The new arrays must be in place before reloadData, which reads them through cellForRow. The old
// cells are kept aside until then, since the table still points at them. Before loadUI there is no
// table and nothing to rebuild.
void SettingsView::rebuildDeviceRows() {
    if (!settingsTable_) return;
    const WindowSettings shown = windowSettings_ ? *windowSettings_ : WindowSettings{};
    const QList<PreferencesCell*> old = cameraArray_ + microphoneArray_;
    cameraArray_ = buildDeviceArray(cameras_, shown.camera);
    microphoneArray_ = buildDeviceArray(microphones_, shown.microphone);
    // The table lets go of the old rows before they go.
    settingsTable_->reloadData();
    qDeleteAll(old);
}

void SettingsView::handleSlider(QObject* sender) {
    if (sender != gainControl_ || !appConfig_) return;
    const float value = gainControl_->value();
    appConfig_->recordingGain = snapRecordingGain(value);
    // Moves the handle to the snapped gain. SliderControl::setValue sends no valueEdited, so this
    // does not call the handler again.
    if (appConfig_->recordingGain != value) gainControl_->setValue(appConfig_->recordingGain);
    cellGain_->setTitle(gainTitle(appConfig_->recordingGain));
    emit settingsChanged();
}

void SettingsView::handleSwitch(QObject* sender) {
    // If there are no window settings, a mirror change falls through to the next check and is
    // dropped there.
    if (sender == switchMirror_ && switchMirror_ && windowSettings_) {
        windowSettings_->mirrorPreview = switchMirror_->value() != 0.0f;
        emit windowSettingsChanged();
        return;
    }
    if (sender != switchHint_ || !appConfig_) return;
    appConfig_->autoStartEncoding = switchHint_->value() != 0.0f ? 1 : 0;
    emit settingsChanged();
}

// Button 1 is the left one and 0 the right. On the settings page they open the about page and ask
// for the main screen; on the about page only the left one acts, going back.
void SettingsView::navigationBarButtonClicked(int button) {
    if (settingView_) {
        if (button == 1)
            makeACoolMoveTo(1);
        else if (button == 0)
            emit screenChangeAsked(SCREEN_SETTINGS, SCREEN_MAIN);
    } else if (aboutView_) {
        if (button == 1) makeACoolMoveTo(0);
    }
}

// Page 0 is the settings and 1 the about page; other numbers are ignored. The two page flags are
// switched together with the shown widget, because navigationBarButtonClicked goes by them.
void SettingsView::makeACoolMoveTo(int page) {
    if (page != 0 && page != 1) return;
    // The old page has to be captured before setCurrentWidget replaces it. While the view is
    // hidden, as it can be during loadUI, the picture stays empty.
    const QPixmap before = transitionView_->isVisible() ? transitionView_->grab() : QPixmap();
    if (page == 0) {
        transitionView_->setCurrentWidget(settingsTable_);
        aboutView_ = false;
        settingView_ = true;
        navBar_->showButtons(QStringLiteral("About"), QStringLiteral("Done"), false);
        navBar_->setTitle(QStringLiteral("Settings"));
    } else {
        transitionView_->setCurrentWidget(aboutUI_);
        aboutView_ = true;
        settingView_ = false;
        navBar_->showButtons(QStringLiteral("Back"), QString(), true);
        navBar_->setTitle(QStringLiteral("About"));
    }
    playTransition(transitionView_, before,
                   page == 0 ? TransitionKind::PushFromLeft : TransitionKind::PushFromRight, 300);
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The keys come here, not to the main screen left behind.
    setFocus();
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
    // Other keys, and Escape before loadUI has chosen a page, get the default handling.
    if (event->key() != Qt::Key_Escape || !isVisible() || (!settingView_ && !aboutView_)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The back button of the page shown: "Done" (0) on the settings, "Back" (1) on the about.
    navigationBarButtonClicked(settingView_ ? 0 : 1);
}

// Asks for the same cells again and lays them out. It does not make new cells or read the check
// marks afresh from the settings.
void SettingsView::reloadData() {
    if (settingsTable_) settingsTable_->reloadData();
}
