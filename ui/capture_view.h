#pragma once
// The capture screen: the camera preview over the whole window and a bottom bar with "Stop"
// (or, for photos alone, "Back"), the shutter ("Photo") and, while recording, "Pause". What it
// shows is the camera's preview image, which is also what the recording grabs.

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/preview_image.h"

class NavButton;
class NavigationBar;
class QLabel;
class QVariantAnimation;
class SoundMeter;

// Paints the camera's preview image, repainting when a new one has been stored; while running it
// watches the image, so the camera draws into it. The image outlives the view.
class PreviewView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDimAlpha = 150;  // of 255: the part outside the capture, darkened
    PreviewView(PreviewImage& image, const QRect& frame, QWidget* parent = nullptr);
    void setRunning(bool running);
    bool isRunning() const { return timer_.isActive(); }
    // What the recording takes; the rest of the preview is dimmed. Empty: nothing dimmed.
    void setCaptureRect(const QRect& rect);
    QRect captureRect() const { return captureRect_; }
    // Shown as a mirror shows it (the picture itself, and what is recorded, stay as they are).
    void setMirrored(bool mirrored);
    bool isMirrored() const { return mirrored_; }
    // Where the preview image lands in the view: fitted, its shape kept, centred; and the
    // capture rectangle there, mirrored with the picture.
    QRect pictureRect() const;
    QRect shownCaptureRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void poll();
    void refresh();

    PreviewImage& image_;
    QTimer timer_;
    std::unique_ptr<PreviewWatch> watch_;  // while running
    std::vector<uint8_t> pixels_;
    uint64_t generation_ = UINT64_MAX;
    QImage picture_;
    QRect captureRect_;
    bool mirrored_ = false;
};

class CaptureView : public QWidget {
    Q_OBJECT
  public:
    // What the screen is opened for: a recording (Stop, the shutter and Pause) or photos alone
    // (Back and the shutter).
    enum class Mode { Recording, Photos };
    static constexpr int kFlashMsecs = 300;  // the flash's fade
    // Shows `preview`, which outlives the view.
    explicit CaptureView(PreviewImage& preview, QWidget* parent = nullptr,
                         Mode mode = Mode::Recording);
    Mode mode() const { return mode_; }

    void startPreview();
    void stopPreview();
    // 1 is the left button, "Stop" (or "Back"); 0 the right one, the shutter.
    void navigationBarButtonClicked(int button);
    // "Pause", shown once the recording runs; paused, it reads "Resume", the meter shows the
    // pause and the time stands.
    NavButton* pauseButton() const { return pauseButton_; }
    void showPauseButton(bool shown);
    void setPaused(bool paused);
    // A white flash over the preview that fades, as a photo is taken.
    void flash();
    bool flashShown() const;

    PreviewView* cameraView() const { return cameraView_; }
    NavigationBar* bar() const { return bar_; }
    // The recording mark and the sound's level, shown once the recording runs.
    SoundMeter* meter() const { return meter_; }
    void showMeter(bool shown);
    // "No sound from the microphone" over the preview, while it gives nothing.
    void showSilenceWarning(bool shown);
    bool silenceWarningShown() const;
    static QString silenceWarningText();
    // "No picture from the camera" over the preview (above the microphone's), while it stalls.
    void showCameraWarning(bool shown);
    bool cameraWarningShown() const;
    static QString cameraWarningText();
    // The seconds left before the recording begins, large over the preview; 0 hides them.
    void showCountdown(int secondsLeft);
    // What the countdown shows now; empty when hidden.
    QString countdownShown() const;

  signals:
    // For whoever runs the camera: the screen wants the preview started or stopped.
    void previewStartRequested();
    void previewStopRequested();
    // "Stop" (1), for whoever runs the recording; "Back" while the screen is for photos.
    void stopAsked(int reason);
    // The shutter; "Pause" and "Resume" (also the P key).
    void shutterAsked();
    void pauseAsked();
    void resumeAsked();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    // Escape cancels a countdown as Stop does.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // A warning over the preview, hidden until shown.
    QLabel* makeWarning(const QString& text);
    void setFlashAlpha(int alpha);
    // The preview over the whole screen, the bar at its bottom, the meter just above the bar and
    // the warnings about the middle.
    void placeParts();

    PreviewView* cameraView_;
    NavigationBar* bar_;
    SoundMeter* meter_;
    QLabel* silenceWarning_;
    QLabel* cameraWarning_;
    QLabel* countdown_;
    NavButton* pauseButton_;
    QWidget* flash_;
    QVariantAnimation* flashFade_;
    Mode mode_;
    bool paused_ = false;
};
