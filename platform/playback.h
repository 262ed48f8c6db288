#pragma once
// Movie playback and one-shot sounds through Qt Multimedia. Sound goes out only when the system
// has an audio output: without a sound server the player cannot open one (and with Qt's FFmpeg
// backend it crashes trying).

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

// Chooses Qt's FFmpeg media backend unless the environment already names one: the only backend
// here that decodes the movies this program writes. Call before the first use of Qt
// Multimedia in the process (a later call changes nothing).
void preferFfmpegMediaBackend();

// The system has somewhere to play sound.
bool audioOutputAvailable();

// Decodes a movie in real time and hands out its pictures; the sound plays on the default
// output when there is one.
class MoviePlayer : public QObject {
    Q_OBJECT
  public:
    explicit MoviePlayer(QObject* parent = nullptr);
    ~MoviePlayer() override;

    // Starts the movie at `path` from its beginning (stopping any movie playing).
    void play(const QString& path);
    // Stops without emitting finished().
    void stop();
    bool isPlaying() const { return playing_; }
    // The movie's sound is going to an output.
    bool hasSound() const;
    // Pictures handed out since the last play().
    int framesShown() const { return frames_; }

    // Paused is still playing: a paused movie has not ended.
    void pause();
    void resume();
    void togglePause();
    bool isPaused() const;
    // Moves by `deltaMsecs` (negative: back), kept within the movie.
    void seekBy(qint64 deltaMsecs);
    // Where the movie is and how long it is, in milliseconds (0 while unknown).
    qint64 position() const;
    qint64 duration() const;

  signals:
    // Each decoded picture, on the thread that owns the player.
    void frameReady(const QImage& image);
    // The movie has ended, or it could not be played. Once per play().
    void finished();
    // The position or the length has changed, or the player paused or resumed.
    void progressChanged(qint64 position, qint64 duration);

  private:
    void end();

    struct Media;
    std::unique_ptr<Media> media_;
    bool playing_ = false;
    int frames_ = 0;
};

// A sound resource ("qrc:/..." or a file) played once on the default output. Without an output
// nothing is made and nothing plays.
class OneShotSound {
  public:
    explicit OneShotSound(const QString& source);
    ~OneShotSound();
    OneShotSound(const OneShotSound&) = delete;
    OneShotSound& operator=(const OneShotSound&) = delete;

    // A player exists (an output was there when the sound was made).
    bool started() const;
    // The sound has begun playing at some point.
    bool hasPlayed() const;

  private:
    struct Effect;
    std::unique_ptr<Effect> effect_;
};
