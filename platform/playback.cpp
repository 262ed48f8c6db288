#include "platform/playback.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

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
};

MoviePlayer::MoviePlayer(QObject* parent) : QObject(parent), media_(std::make_unique<Media>()) {
    media_->player.setVideoOutput(&media_->sink);
    // The sink may report from the decoder's thread; the picture is taken on ours.
    connect(&media_->sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (!playing_ || !frame.isValid()) return;
        QImage image = frame.toImage();
        if (image.isNull()) return;
        ++frames_;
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
    media_->player.setSource(QUrl::fromLocalFile(path));
    media_->player.play();
}

void MoviePlayer::stop() {
    playing_ = false;
    media_->player.stop();
    media_->player.setSource(QUrl());
}

bool MoviePlayer::hasSound() const {
    return media_->output != nullptr;
}

void MoviePlayer::end() {
    if (!playing_) return;
    playing_ = false;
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
