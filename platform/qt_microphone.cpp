// The microphone through Qt Multimedia. The QAudioSource lives on a worker thread with its own
// event loop, so it keeps reading while the thread that started it blocks or waits; every
// Qt call is made on that worker.

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <vector>

#include "config/log.h"
#include "platform/audio_backends.h"
#include "platform/host_clock.h"

namespace {

QAudioDevice findInput(const std::string& deviceId) {
    if (deviceId == "default") return QMediaDevices::defaultAudioInput();
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        if (device.id().toStdString() == deviceId) return device;
    }
    return {};
}

class QtMicrophoneBackend final : public AudioInputBackend {
  public:
    explicit QtMicrophoneBackend(std::string deviceId) : deviceId_(std::move(deviceId)) {
        thread_.setObjectName("kestrel-microphone");
        context_.moveToThread(&thread_);
        thread_.start();
    }

    ~QtMicrophoneBackend() override {
        stop(false);
        thread_.quit();
        thread_.wait();
        // context_ now belongs to a finished thread; destroying it here is safe.
    }

    AudioQueueStatus start(AudioInputQueue* queue) override {
        AudioQueueStatus status = kAudioQueueErrCannotStart;
        QMetaObject::invokeMethod(
            &context_, [&] { status = open(queue); }, Qt::BlockingQueuedConnection);
        return status;
    }

    void stop(bool flush) override {
        QMetaObject::invokeMethod(
            &context_, [&] { close(flush); }, Qt::BlockingQueuedConnection);
    }

  private:
    AudioQueueStatus open(AudioInputQueue* queue) {
        close(false);
        const QAudioDevice device = findInput(deviceId_);
        if (device.isNull()) {
            logLine(LogLevel::Warning, "microphone",
                    "microphone %s: no such input (is a sound server running?)", deviceId_.c_str());
            return kAudioQueueErrCannotStart;
        }
        QAudioFormat format;
        format.setSampleRate(int(queue->sampleRate()));
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        queue_ = queue;
        anchored_ = false;
        samplesRead_ = 0;
        carry_.clear();
        source_ = new QAudioSource(device, format);
        io_ = source_->start();
        if (!io_ || source_->error() != QAudio::NoError ||
            source_->state() == QAudio::StoppedState) {
            logLine(LogLevel::Warning, "microphone",
                    "microphone %s: cannot start (Qt audio error %d)", deviceId_.c_str(),
                    int(source_->error()));
            delete source_;
            source_ = nullptr;
            io_ = nullptr;
            return kAudioQueueErrCannotStart;
        }
        QObject::connect(io_, &QIODevice::readyRead, &context_, [this] { drain(); });
        QObject::connect(source_, &QAudioSource::stateChanged, &context_,
                         [this](QAudio::State state) {
                             if (source_ && state == QAudio::StoppedState &&
                                 source_->error() != QAudio::NoError) {
                                 queue_->backendStopped("the microphone stopped with an error");
                             }
                         });
        return kAudioQueueOk;
    }

    void close(bool flush) {
        if (!source_) return;
        if (flush) drain();
        QAudioSource* source = source_;
        source_ = nullptr;  // the state change that stop() causes is ours, not a failure
        io_ = nullptr;
        source->stop();
        delete source;
    }

    // Takes everything Qt has read so far. The first data fixes the timeline: its first sample
    // was taken its own length before it arrived; later samples follow at the queue's rate.
    void drain() {
        if (!io_) return;
        const QByteArray bytes = io_->readAll();
        if (bytes.isEmpty()) return;
        carry_.insert(carry_.end(), bytes.begin(), bytes.end());
        const size_t count = carry_.size() / 2;
        if (count == 0) return;
        samples_.resize(count);
        std::memcpy(samples_.data(), carry_.data(), count * 2);
        carry_.erase(carry_.begin(), carry_.begin() + std::ptrdiff_t(count * 2));
        if (!anchored_) {
            anchor_ = hostTime100ns() - hostTicksOfSamples(count, queue_->sampleRate());
            anchored_ = true;
        }
        queue_->ingest(samples_.data(), count,
                       anchor_ + hostTicksOfSamples(samplesRead_, queue_->sampleRate()));
        samplesRead_ += count;
    }

    const std::string deviceId_;
    QThread thread_;
    QObject context_;  // lives on thread_; every connection and call runs there
    // Worker thread only:
    AudioInputQueue* queue_ = nullptr;
    QAudioSource* source_ = nullptr;
    QIODevice* io_ = nullptr;  // owned by source_
    bool anchored_ = false;
    uint64_t anchor_ = 0;
    uint64_t samplesRead_ = 0;
    std::vector<char> carry_;  // an odd byte left over between reads
    std::vector<int16_t> samples_;
};

}  // namespace

std::unique_ptr<AudioInputBackend> makeQtMicrophoneBackend(const std::string& deviceId) {
    if (!QCoreApplication::instance()) {
        logLine(LogLevel::Error, "microphone", "microphone %s: needs a Qt application object",
                deviceId.c_str());
        return nullptr;
    }
    return std::make_unique<QtMicrophoneBackend>(deviceId);
}
