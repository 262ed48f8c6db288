#include "platform/camera.h"

#include <pthread.h>
#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QThread>
#include <QVideoSink>

#include <cstdio>

#include "config/log.h"
#include "platform/camera_frames.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"
#include "platform/source_thread.h"
#include "platform/stream_camera.h"
#include "platform/test_pattern.h"

namespace {

class TestPatternCamera final : public CameraSource {
  public:
    // The pictures a thread woken late still gives, each for its own moment.
    static constexpr uint64_t kCatchUpPictures = 8;

    explicit TestPatternCamera(PreviewImage& target) : target_(target) {}
    ~TestPatternCamera() override { stop(); }

    bool start() override {
        stop();
        thread_.start([this] { run(); });
        return true;
    }

    void stop() override { thread_.stop(); }

  private:
    void run() {
        pthread_setname_np(pthread_self(), "kestrel-pattern");
        // The picture grid includes every whole second, so a flash shows the moment it starts.
        const uint64_t start = hostTime100ns();
        const uint64_t origin = start / kHostTicksPerSecond * kHostTicksPerSecond;
        const auto pictureAt = [&](uint64_t time) {
            return (time - origin) * kTestPatternFramesPerSecond / kHostTicksPerSecond;
        };
        for (uint64_t frame = pictureAt(start) + 1;; ++frame) {
            // Fell behind (a busy machine): as a camera's queue of buffers does, the pictures
            // missed are still given, up to kCatchUpPictures of them; older ones are skipped.
            const uint64_t dueByNow = pictureAt(hostTime100ns());
            if (dueByNow > frame + kCatchUpPictures) frame = dueByNow - kCatchUpPictures;
            const uint64_t due = origin + frame * kHostTicksPerSecond / kTestPatternFramesPerSecond;
            if (!thread_.waitUntil(due)) return;
            // As a camera stamps the moment of exposure, not of delivery: a pattern thread
            // woken late still shows, and stamps, the moment its picture is for.
            storePreviewPicture(renderTestPattern(due), target_, due);
            if (observer_) observer_(due);
        }
    }

    PreviewImage& target_;
    SourceThread thread_;
};

QCameraDevice findCamera(std::string_view id) {
    if (id == "default") return QMediaDevices::defaultVideoInput();
    for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
        if (device.id().toStdString() == id) return device;
    }
    return {};
}

// The Qt camera, its capture session, sink and frame receiver live on a worker thread with its
// own event loop, where the receiver converts the pictures.
class QtCamera final : public CameraSource {
  public:
    QtCamera(std::string id, PreviewImage& target) : id_(std::move(id)), target_(target) {
        thread_.setObjectName("kestrel-camera");
        context_.moveToThread(&thread_);
        thread_.start();
    }
    ~QtCamera() override {
        stop();
        thread_.quit();
        thread_.wait();
    }

    bool start() override {
        bool started = false;
        QMetaObject::invokeMethod(
            &context_, [&] { started = open(); }, Qt::BlockingQueuedConnection);
        return started;
    }

    void stop() override {
        QMetaObject::invokeMethod(
            &context_, [this] { close(); }, Qt::BlockingQueuedConnection);
    }

  private:
    bool open() {
        close();
        const QCameraDevice device = findCamera(id_);
        if (device.isNull()) {
            logLine(LogLevel::Warning, "camera", "camera %s: no such camera", id_.c_str());
            return false;
        }
        camera_ = new QCamera(device);
        session_ = new QMediaCaptureSession;
        sink_ = new QVideoSink;
        session_->setCamera(camera_);
        session_->setVideoSink(sink_);
        QObject::connect(camera_, &QCamera::errorOccurred, &context_,
                         [this](QCamera::Error, const QString& text) {
                             logLine(LogLevel::Warning, "camera", "camera %s: %s", id_.c_str(),
                                     qPrintable(text));
                         });
        receiver_ = std::make_unique<CameraFrameReceiver>(target_, [this](uint64_t time) {
            if (observer_) observer_(time);
        });
        receiver_->attach(sink_);
        camera_->start();
        if (camera_->error() != QCamera::NoError) {
            logLine(LogLevel::Warning, "camera", "camera %s: cannot start: %s", id_.c_str(),
                    qPrintable(camera_->errorString()));
            close();
            return false;
        }
        return true;
    }

    void close() {
        if (!camera_) return;
        camera_->stop();
        receiver_.reset();
        delete session_;
        delete sink_;
        delete camera_;
        session_ = nullptr;
        sink_ = nullptr;
        camera_ = nullptr;
    }

    const std::string id_;
    PreviewImage& target_;
    QThread thread_;
    QObject context_;
    QCamera* camera_ = nullptr;  // worker thread only, like the session and sink
    QMediaCaptureSession* session_ = nullptr;
    QVideoSink* sink_ = nullptr;
    std::unique_ptr<CameraFrameReceiver> receiver_;
};

}  // namespace

std::unique_ptr<CameraSource> makeCameraSource(std::string_view id, PreviewImage& target) {
    if (id == "test") return std::make_unique<TestPatternCamera>(target);
    if (isStreamCamera(id)) return makeStreamCamera(std::string(id), target);
    if (!QCoreApplication::instance()) {
        logLine(LogLevel::Error, "camera", "camera %.*s: needs a Qt application object",
                int(id.size()), id.data());
        return nullptr;
    }
    return std::make_unique<QtCamera>(std::string(id), target);
}

std::vector<DeviceInfo> listCameras() {
    std::vector<DeviceInfo> list;
    if (QCoreApplication::instance()) {
        for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
            list.push_back({device.id().toStdString(), device.description().toStdString(),
                            device.isDefault(), false});
        }
    }
    list.push_back({"test", "test pattern: white flash at every whole second", false, true});
    return list;
}

DeviceChoice resolveCamera(std::string_view requested) {
    if (requested == "test") return {"test", "Camera: test pattern"};
    const bool haveQt = QCoreApplication::instance() != nullptr;
    if (requested == "auto" || requested == "default") {
        const QCameraDevice device = haveQt ? QMediaDevices::defaultVideoInput() : QCameraDevice();
        if (!device.isNull()) {
            return {device.id().toStdString(), "Camera: " + device.description().toStdString() +
                                                   " (" + device.id().toStdString() + ")"};
        }
        if (requested == "default") return {"default", "Camera: the default camera (none now)"};
        return {"test", "Camera: none found, showing the test pattern"};
    }
    const std::string id(requested);
    if (isStreamCamera(id)) {
        if (id.find("://") != std::string::npos) return {id, "Camera: the stream " + id};
        return {id, "Camera: the movie " + id + ", played in a loop"};
    }
    return {id, "Camera: " + id};
}

CameraController::CameraController() {
    // The preview image must outlive the controller, whose source writes into it.
    PreviewImage::shared();
}

CameraController::~CameraController() {
    stopPreview();
}

CameraController& CameraController::sharedInstance() {
    static CameraController controller;
    return controller;
}

void CameraController::selectCamera(std::string id) {
    std::lock_guard<std::mutex> guard(lock_);
    selection_ = std::move(id);
}

std::string CameraController::selectedCamera() const {
    std::lock_guard<std::mutex> guard(lock_);
    return selection_;
}

bool CameraController::startPreview() {
    std::lock_guard<std::mutex> guard(lock_);
    source_.reset();
    lastPicture_ = 0;
    const bool automatic = selection_ == "auto";
    const std::string id = automatic ? resolveCamera("auto").id : selection_;
    const auto start = [this](std::unique_ptr<CameraSource> source) {
        if (!source) return false;
        source->setFrameObserver([this](uint64_t) { lastPicture_ = hostTime100ns(); });
        lastPicture_ = hostTime100ns();
        if (source->start()) {
            source_ = std::move(source);
            return true;
        }
        lastPicture_ = 0;
        return false;
    };
    if (start(makeCameraSource(id))) return true;
    if (!automatic || id == "test") return false;
    logLine(LogLevel::Warning, "camera", "camera %s cannot start, showing the test pattern",
            id.c_str());
    return start(makeCameraSource("test"));
}

void CameraController::stopPreview() {
    std::lock_guard<std::mutex> guard(lock_);
    source_.reset();
    lastPicture_ = 0;
}

bool CameraController::isPreviewing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return source_ != nullptr;
}

bool CameraController::pictureMissing() const {
    const uint64_t last = lastPicture_;
    const uint64_t now = hostTime100ns();
    return last != 0 && now > last && now - last >= kCameraSilentTime;
}
