#include "ui/settings_view.h"

#include <QKeyEvent>

#include <cstdio>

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
const int32_t kQualityRows[IMAGE_QUALITY_COUNT] = {0, 1, 2, 3};

}  // namespace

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

void SettingsView::loadUI() {
    if (!firstLoad_) {
        firstLoad_ = false;
        return;
    }
    settingsTable_ = new PreferencesTable;
    settingsTable_->setGeometry(0, 0, width(), height() - kBarHeight);
    aboutUI_ = new AboutView(QRect(0, 0, width(), height() - kBarHeight));

    const char* videoLabels[VIDEO_MODE_COUNT];
    for (int i = 0; i < VIDEO_MODE_COUNT; ++i)
        videoLabels[i] = VIDEO_MODE_LABELS[kVideoModeRows[i]];
    formatArray_ =
        buildOptionArray(videoLabels, kVideoModeRows, VIDEO_MODE_COUNT, appConfig_->videoMode);
    setCameraModesUnavailable(cameraModesUnavailable_);
    vbArray_ = buildOptionArray(IMAGE_QUALITY_LABELS, kQualityRows, IMAGE_QUALITY_COUNT,
                                appConfig_->imageQuality);
    bitrateArray_ = buildOptionArray(AUDIO_BITRATE_LABELS, AUDIO_BITRATE_VALUES,
                                     AUDIO_BITRATE_COUNT, appConfig_->audioBitrate);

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
    gainControl_->setValue(appConfig_->recordingGain);
    connect(gainControl_, &SliderControl::valueEdited, this,
            [this] { handleSlider(gainControl_); });

    cellHint_ = new PreferencesCell(QStringLiteral("Auto-start encoding"), 48);
    switchHint_ = new SwitchControl(cellHint_);
    switchHint_->setAlternateColors(true);
    switchHint_->setValue(float(appConfig_->autoStartEncoding));
    connect(switchHint_, &SwitchControl::valueEdited, this, [this] { handleSwitch(switchHint_); });

    cellGain_->installEventFilter(this);
    cellHint_->installEventFilter(this);
    placeParts();

    settingsTable_->reloadData();
    makeACoolMoveTo(0);
    firstLoad_ = false;
}

void SettingsView::placeParts() {
    if (!navBar_) return;
    navBar_->setGeometry(0, 0, width(), kBarHeight);
    transitionView_->setGeometry(0, kBarHeight, width(), height() - kBarHeight);
    gainControl_->setGeometry(70, 0, cellGain_->width() - 95, 50);
    switchHint_->setGeometry(cellHint_->width() - 115, 10, 80, 30);
}

void SettingsView::resizeEvent(QResizeEvent*) {
    placeParts();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == cellGain_ || watched == cellHint_))
        placeParts();
    return QWidget::eventFilter(watched, event);
}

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
        default:
            return QStringLiteral("Encoding option ");
    }
}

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

void SettingsView::tableRowSelected(int n) {
    if (!appConfig_) return;
    if (n == 1) {
        if (!gainControl_) return;
        appConfig_->recordingGain = gainControl_->value();
        cellGain_->setTitle(gainTitle(appConfig_->recordingGain));
        return;
    }
    const int videoFirst = 3;
    const int qualityFirst = 4 + int(formatArray_.size());
    const int bitrateFirst = 5 + int(formatArray_.size()) + int(vbArray_.size());
    if (n >= videoFirst && n < videoFirst + formatArray_.size()) {
        if (!formatArray_[n - videoFirst]->unavailableReason().isEmpty()) return;
        checkOnly(formatArray_, n - videoFirst);
        appConfig_->videoMode = kVideoModeRows[n - videoFirst];
    } else if (n >= qualityFirst && n < qualityFirst + vbArray_.size()) {
        checkOnly(vbArray_, n - qualityFirst);
        appConfig_->imageQuality = kQualityRows[n - qualityFirst];
    } else if (n >= bitrateFirst && n < bitrateFirst + bitrateArray_.size()) {
        checkOnly(bitrateArray_, n - bitrateFirst);
        appConfig_->audioBitrate = AUDIO_BITRATE_VALUES[n - bitrateFirst];
    } else {
        return;
    }
    emit settingsChanged();
}

void SettingsView::handleSlider(QObject* sender) {
    if (sender != gainControl_ || !appConfig_) return;
    const float value = gainControl_->value();
    appConfig_->recordingGain = snapRecordingGain(value);
    if (appConfig_->recordingGain != value) gainControl_->setValue(appConfig_->recordingGain);
    cellGain_->setTitle(gainTitle(appConfig_->recordingGain));
    emit settingsChanged();
}

void SettingsView::handleSwitch(QObject* sender) {
    if (sender != switchHint_ || !appConfig_) return;
    appConfig_->autoStartEncoding = switchHint_->value() != 0.0f ? 1 : 0;
    emit settingsChanged();
}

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

void SettingsView::makeACoolMoveTo(int page) {
    if (page != 0 && page != 1) return;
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
    if (event->key() != Qt::Key_Escape || !isVisible() || (!settingView_ && !aboutView_)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The back button of the page shown: "Done" (0) on the settings, "Back" (1) on the about.
    navigationBarButtonClicked(settingView_ ? 0 : 1);
}

void SettingsView::reloadData() {
    if (settingsTable_) settingsTable_->reloadData();
}
