#pragma once
// Over the capture preview, just above the bottom bar: the recording mark (a red dot and the
// time recorded, m:ss) and the sound's level as a bar on a dB scale, its peak held a moment
// so that a short loud sound can be read.

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class SoundMeter : public QWidget {
    Q_OBJECT
  public:
    static constexpr float kFloorDb = -60.0f;  // the bar's left end; quieter shows nothing
    static constexpr int kHoldMs = 1500;
    static constexpr int kHeight = 26;

    explicit SoundMeter(QWidget* parent = nullptr);

    // The loudest sample since the last call, 0 to 1 of full scale.
    void setLevel(float level);
    void setElapsed(const QString& text);
    // Paused: the mark becomes the pause sign, the time stands and "Paused" stands in the bar's
    // place.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }

    // What is shown, in dB (kFloorDb for silence): the bar and the held peak.
    float levelDb() const { return levelDb_; }
    float heldDb() const { return heldDb_; }
    QString elapsed() const { return elapsed_; }

    static float toDb(float level);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    float levelDb_ = kFloorDb;
    float heldDb_ = kFloorDb;
    QElapsedTimer held_;
    QString elapsed_ = QStringLiteral("0:00");
    bool paused_ = false;
};
