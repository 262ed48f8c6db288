#include "platform/playback.h"
#include "config/log.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstdio>

namespace {

// A player that has shown nothing after this long has given up without saying so.
constexpr int kSilentFailureMsecs = 8000;

// Qt's player says nothing at all about some files it cannot open; the demuxer is asked first.
bool demuxerAccepts(const QString& path) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return false;
    bool playable = false;
    if (avformat_find_stream_info(context, nullptr) >= 0)
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVMediaType type = context->streams[i]->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) playable = true;
        }
    avformat_close_input(&context);
    return playable;
}

}  // namespace

void preferFfmpegMediaBackend() {
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

bool audioOutputAvailable() {
    return !QMediaDevices::audioOutputs().isEmpty();
}

struct MoviePlayer::Media {
    QMediaPlayer player;
    QVideoSink sink;
    std::unique_ptr<QAudioOutput> output;
    QTimer watchdog;
};

MoviePlayer::MoviePlayer(QObject* parent) : QObject(parent), media_(std::make_unique<Media>()) {
    media_->player.setVideoOutput(&media_->sink);
    media_->watchdog.setSingleShot(true);
    media_->watchdog.setInterval(kSilentFailureMsecs);
    connect(&media_->watchdog, &QTimer::timeout, this, [this] {
        if (!playing_ || frames_ > 0 || media_->player.position() > 0) return;
        logLine(LogLevel::Error, "playback", "The movie could not be played");
        std::fflush(stdout);
        end();
    });
    // The sink may report from the decoder's thread; the picture is taken on ours.
    connect(&media_->sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (!playing_ || !frame.isValid()) return;
        QImage image = frame.toImage();
        if (image.isNull()) return;
        ++frames_;
        media_->watchdog.stop();
        emit frameReady(image);
    });
    // Queued: the player reports some errors from inside setSource(), and whoever hears of the
    // end may well stop or restart the player, which it does not survive re-entered. The state
    // is read again on delivery, so news of an earlier movie does not end the next one.
    const auto checkEnd = [this] {
        const QMediaPlayer::MediaStatus status = media_->player.mediaStatus();
        if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia ||
            media_->player.error() != QMediaPlayer::NoError)
            end();
    };
    connect(&media_->player, &QMediaPlayer::mediaStatusChanged, this, checkEnd,
            Qt::QueuedConnection);
    connect(&media_->player, &QMediaPlayer::errorOccurred, this, checkEnd, Qt::QueuedConnection);
    const auto reportProgress = [this] {
        if (playing_) emit progressChanged(position(), duration());
    };
    connect(&media_->player, &QMediaPlayer::positionChanged, this, reportProgress);
    connect(&media_->player, &QMediaPlayer::durationChanged, this, reportProgress);
    connect(&media_->player, &QMediaPlayer::playbackStateChanged, this, reportProgress);
}

MoviePlayer::~MoviePlayer() {
    playing_ = false;
    media_->player.stop();
}

void MoviePlayer::play(const QString& path) {
    stop();
    // Asked again each time: a sound server may have come or gone since the last movie.
    if (audioOutputAvailable()) {
        if (!media_->output) media_->output = std::make_unique<QAudioOutput>();
        media_->player.setAudioOutput(media_->output.get());
    } else {
        media_->player.setAudioOutput(nullptr);
        media_->output.reset();
    }
    frames_ = 0;
    playing_ = true;
    if (!demuxerAccepts(path)) {
        logLine(LogLevel::Error, "playback", "The movie could not be played");
        std::fflush(stdout);
        // Later, like every other end: the caller is still setting up.
        QTimer::singleShot(0, this, [this] { end(); });
        return;
    }
    media_->watchdog.start();
    media_->player.setSource(QUrl::fromLocalFile(path));
    media_->player.play();
}

void MoviePlayer::stop() {
    playing_ = false;
    media_->watchdog.stop();
    media_->player.stop();
    media_->player.setSource(QUrl());
}

void MoviePlayer::pause() {
    if (!playing_ || isPaused()) return;
    // Time spent paused is no sign of a movie that cannot be played.
    media_->watchdog.stop();
    media_->player.pause();
}

void MoviePlayer::resume() {
    if (!playing_ || !isPaused()) return;
    if (frames_ == 0) media_->watchdog.start();
    media_->player.play();
}

void MoviePlayer::togglePause() {
    if (isPaused())
        resume();
    else
        pause();
}

bool MoviePlayer::isPaused() const {
    return playing_ && media_->player.playbackState() == QMediaPlayer::PausedState;
}

void MoviePlayer::seekBy(qint64 deltaMsecs) {
    if (!playing_ || !media_->player.isSeekable()) return;
    const qint64 length = duration();
    qint64 target = position() + deltaMsecs;
    if (length > 0) target = qMin(target, length);
    media_->player.setPosition(qMax<qint64>(0, target));
}

qint64 MoviePlayer::position() const {
    return playing_ ? media_->player.position() : 0;
}

qint64 MoviePlayer::duration() const {
    return playing_ ? media_->player.duration() : 0;
}

bool MoviePlayer::hasSound() const {
    return media_->output != nullptr;
}

void MoviePlayer::end() {
    if (!playing_) return;
    playing_ = false;
    media_->watchdog.stop();
    emit finished();
}

struct OneShotSound::Effect {
    QSoundEffect sound;
    bool played = false;
};

OneShotSound::OneShotSound(const QString& source) {
    if (!audioOutputAvailable()) return;
    effect_ = std::make_unique<Effect>();
    Effect* e = effect_.get();
    QObject::connect(&e->sound, &QSoundEffect::playingChanged, &e->sound, [e] {
        if (e->sound.isPlaying()) e->played = true;
    });
    e->sound.setSource(source.startsWith(QLatin1String("qrc:")) ? QUrl(source)
                                                                : QUrl::fromLocalFile(source));
    e->sound.setLoopCount(1);
    e->sound.play();
}

OneShotSound::~OneShotSound() {
    if (effect_) effect_->sound.stop();
}

bool OneShotSound::started() const {
    return effect_ != nullptr;
}

bool OneShotSound::hasPlayed() const {
    return effect_ && effect_->played;
}
