/*
 * Turns a camera id into a running source, and lists cameras, their formats and the text shown for
 * a choice. CameraController resolves "auto", has makeCameraSource build the test pattern, stream,
 * GStreamer or Qt source, and starts it; from then on the source's own thread fills the shared
 * PreviewImage and CameraFeed. Each picture reported to the observer refreshes an atomic time,
 * from which pictureMissing() tells a stall. The observer must be set before start(), and a source
 * must be gone before the image and feed it writes into.
 */
#include "platform/camera.h"

#include <pthread.h>
#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QThread>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "config/log.h"
#include "platform/camera_feed.h"
#include "platform/camera_format.h"
#include "platform/camera_frames.h"
#include "platform/devices.h"
#include "platform/gst_camera.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"
#include "platform/source_thread.h"
#include "platform/stream_camera.h"
#include "platform/test_pattern.h"

namespace {

// One thread draws for two readers: small pictures for the preview at a fixed rate, and full ones
// for a tap at the size and rate it wishes. Each has its own Grid, and the thread sleeps until the
// earlier of their next moments.
class TestPatternCamera final : public CameraSource {
  public:
    // The pictures a thread woken late still gives, each for its own moment.
    static constexpr uint64_t kCatchUpPictures = 8;
    // Full pictures drawn for a tap at most, whatever it wishes.
    static constexpr int kMostFullPicturesPerSecond = 60;

    TestPatternCamera(PreviewImage& target, CameraFeed& feed) : target_(target), feed_(feed) {}
    ~TestPatternCamera() override { stop(); }

    // Stopping first makes a second start() a restart, so two threads never run run() on the same
    // object.
    bool start() override {
        stop();
        thread_.start([this] { run(); });
        return true;
    }

    void stop() override { thread_.stop(); }

  private:
    // Moments `rate` a second through every whole second after `origin`, numbered from there.
    struct Grid {
        uint64_t origin = 0;
        uint64_t rate = kTestPatternFramesPerSecond;
        uint64_t next = 0;  // the number of the next picture to give

        // Needs time >= origin, as the subtraction is unsigned. Half a second in, at 30 a second:
        // 5,000,000 * 30 / 10,000,000 = 15.
        uint64_t lastBy(uint64_t time) const {
            return (time - origin) * rate / kHostTicksPerSecond;
        }
        // Multiplies before dividing, so rounding does not add up from picture to picture. At 30 a
        // second, picture 1 is due after 333,333 ticks and picture 30 after exactly 10,000,000, a
        // whole second.
        uint64_t due() const { return origin + next * kHostTicksPerSecond / rate; }
        // Fell behind (a busy machine): as a camera's queue of buffers does, the pictures missed
        // are still given, up to kCatchUpPictures of them; older ones are skipped.
        void catchUp(uint64_t now) {
            const uint64_t dueByNow = lastBy(now);
            // With next at 10 and picture 25 due, next becomes 17: pictures 10 to 16 are skipped,
            // 17 to 24 are given late, and 25 is the current one. With 18 due, nothing is skipped.
            if (dueByNow > next + kCatchUpPictures) next = dueByNow - kCatchUpPictures;
        }
    };

    void run() {
        pthread_setname_np(pthread_self(), "kestrel-pattern");
        // The picture grid includes every whole second, so a flash shows the moment it starts.
        const uint64_t start = hostTime100ns();
        // Rounds down to the whole second: a start at 25,000,000 gives the origin 20,000,000. Then
        // lastBy is 15 and next is 16, so the first picture is due at 25,333,333.
        Grid preview{start / kHostTicksPerSecond * kHostTicksPerSecond};
        preview.next = preview.lastBy(start) + 1;
        // While a tap is open, full pictures on a grid of their own: the tap's rate, through
        // the same whole seconds, so they share the preview's moments where the rates allow
        // (all of them at 30 a second) and the flashes are exact in both.
        CameraFeed& feed = feed_;
        Grid full;
        bool drawingFull = false;
        PicturePool pool;
        for (;;) {
            const uint64_t now = hostTime100ns();
            preview.catchUp(now);
            // Asked anew each round, so a tap that opens or closes takes effect without a restart.
            // With several taps open, the wish is that of the newest one.
            const bool wanted = feed.wanted();
            const CameraFeed::Wish wish = wanted ? feed.wish() : CameraFeed::Wish();
            // No wished rate means the pattern's own, and a wish of 120 gives 60. The result is at
            // least 1, which matters because Grid::due() divides by it.
            const uint64_t rate = uint64_t(std::clamp(
                wish.framesPerSecond > 0 ? wish.framesPerSecond : kTestPatternFramesPerSecond, 1,
                kMostFullPicturesPerSecond));
            // A newly opened tap or another rate starts a fresh grid just past now, so the tap
            // gets no backlog from before it asked. Keeping the preview's origin keeps both grids
            // on the same whole seconds.
            if (wanted && (!drawingFull || full.rate != rate)) {
                full = Grid{preview.origin, rate};
                full.next = full.lastBy(now) + 1;
            }
            drawingFull = wanted;
            if (drawingFull) full.catchUp(now);
            const uint64_t due = drawingFull ? std::min(preview.due(), full.due()) : preview.due();
            // A false return is the one way out of this loop. The pool goes with it, though
            // pictures still queued in taps keep their buffers.
            if (!thread_.waitUntil(due)) return;
            // As a camera stamps the moment of exposure, not of delivery: a pattern thread
            // woken late still shows, and stamps, the moment its picture is for.
            if (preview.due() == due) {
                // Drawing is skipped while nobody watches, but the observer is still told, so an
                // unwatched preview does not look like a stalled camera. The picture is stored
                // before the observer runs, as CameraSource promises.
                if (target_.watched()) storePreviewPicture(renderTestPattern(due), target_, due);
                if (observer_) observer_(due);
                ++preview.next;
            }
            // Both grids can be served in one round. With a tap at 60 a second and the preview at
            // 30, full picture 2n falls due with preview picture n, and the odd ones get rounds of
            // their own.
            if (drawingFull && full.due() == due) {
                offerFullPicture(feed, pool, wish, due);
                ++full.next;
            }
        }
    }

    // A side that is not wished takes the pattern's own. Pool pictures are reference-counted, so
    // the feed shares them with its taps instead of copying. If no buffer can be had or the
    // drawing fails, this moment is left out and the caller's grid moves on.
    static void offerFullPicture(CameraFeed& feed, PicturePool& pool, CameraFeed::Wish wish,
                                 uint64_t due) {
        const int width = wish.width > 0 ? wish.width : kTestPatternWidth;
        const int height = wish.height > 0 ? wish.height : kTestPatternHeight;
        const FramePtr picture = pool.get(AV_PIX_FMT_YUV420P, width, height);
        if (picture && drawTestPatternYuv(due, picture.get())) feed.offer(*picture, due);
    }

    PreviewImage& target_;
    CameraFeed& feed_;
    SourceThread thread_;
};

// Formats not listed here, the RGB ones among them, count as Other.
CameraPixels pixelKind(QVideoFrameFormat::PixelFormat format) {
    switch (format) {
        case QVideoFrameFormat::Format_YUV420P:
        case QVideoFrameFormat::Format_YUV422P:
        case QVideoFrameFormat::Format_YV12:
        case QVideoFrameFormat::Format_YUYV:
        case QVideoFrameFormat::Format_UYVY:
        case QVideoFrameFormat::Format_NV12:
        case QVideoFrameFormat::Format_NV21:
        case QVideoFrameFormat::Format_AYUV:
        case QVideoFrameFormat::Format_P010:
        case QVideoFrameFormat::Format_P016:
            return CameraPixels::Yuv;
        case QVideoFrameFormat::Format_Jpeg:
            return CameraPixels::Jpeg;
        default:
            return CameraPixels::Other;
    }
}

// Keeps the order and length of the list, because chooseFormat() uses an index into the result to
// pick from the original.
std::vector<CameraFormatInfo> formatInfos(const QList<QCameraFormat>& formats) {
    std::vector<CameraFormatInfo> infos;
    for (const QCameraFormat& f : formats) {
        QString name = QVideoFrameFormat::pixelFormatToString(f.pixelFormat());
        // "Format_NV12" becomes "NV12"; a name without the prefix stays as it is.
        if (name.startsWith(QLatin1String("Format_"))) name.remove(0, 7);
        infos.push_back({f.resolution().width(), f.resolution().height(), f.minFrameRate(),
                         f.maxFrameRate(), pixelKind(f.pixelFormat()), name.toStdString()});
    }
    return infos;
}

// An unknown id gives a null device, which open() reports and which has no formats to list.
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
    // The thread runs for the object's whole life, not just between start() and stop(). Moving
    // context_ to it is what makes the calls queued on context_ run there.
    QtCamera(std::string id, PreviewImage& target, CameraFeed& feed, CameraFeed::Wish wish)
        : id_(std::move(id)), target_(target), feed_(feed), wish_(wish) {
        thread_.setObjectName("kestrel-camera");
        context_.moveToThread(&thread_);
        thread_.start();
    }
    // stop() must come before quit(): its blocking call needs the event loop still running to
    // answer it.
    ~QtCamera() override {
        stop();
        thread_.quit();
        thread_.wait();
    }

    // Blocks until open() has run on the worker, which is why the lambda may write to a local by
    // reference. Called from the worker thread itself, as from the frame observer, it would
    // deadlock; so would stop().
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

    std::string formatNotice() const override {
        std::lock_guard<std::mutex> guard(noticeLock_);
        return notice_;
    }

  private:
    // Runs on the worker thread, so the Qt objects made here belong to it. Closing first makes a
    // repeated start() a restart.
    bool open() {
        close();
        const QCameraDevice device = findCamera(id_);
        if (device.isNull()) {
            logLine(LogLevel::Warning, "camera", "camera %s: no such camera", id_.c_str());
            return false;
        }
        camera_ = new QCamera(device);
        // Before the camera joins a session: some cameras settle their format only then.
        chooseFormat(device);
        session_ = new QMediaCaptureSession;
        sink_ = new QVideoSink;
        session_->setCamera(camera_);
        session_->setVideoSink(sink_);
        // With context_ as the receiver, the handler runs on the worker thread. It just logs: a
        // camera that fails later stays open, and its silence shows through pictureMissing().
        QObject::connect(camera_, &QCamera::errorOccurred, &context_,
                         [this](QCamera::Error, const QString& text) {
                             logLine(LogLevel::Warning, "camera", "camera %s: %s", id_.c_str(),
                                     qPrintable(text));
                         });
        receiver_ = std::make_unique<CameraFrameReceiver>(target_, feed_, [this](uint64_t time) {
            if (observer_) observer_(time);
        });
        receiver_->attach(sink_);
        camera_->start();
        // Catches a failure already known when start() returns; later ones reach the handler
        // above. close() then frees what was set up.
        if (camera_->error() != QCamera::NoError) {
            logLine(LogLevel::Warning, "camera", "camera %s: cannot start: %s", id_.c_str(),
                    qPrintable(camera_->errorString()));
            close();
            return false;
        }
        return true;
    }

    void chooseFormat(const QCameraDevice& device) {
        if (wish_.width <= 0 || wish_.height <= 0) return;
        const QList<QCameraFormat> formats = device.videoFormats();
        const std::vector<CameraFormatInfo> infos = formatInfos(formats);
        const CameraFormatChoice choice = chooseCameraFormat(infos, wish_);
        if (choice.index < 0) return;  // the camera lists none: its own it is
        const CameraFormatInfo& chosen = infos[size_t(choice.index)];
        logLine(LogLevel::Trace, "camera", "camera %s: asking for %s", id_.c_str(),
                describeCameraFormat(chosen).c_str());
        // The index was chosen from infos but holds for formats too, since formatInfos() keeps the
        // order.
        camera_->setCameraFormat(formats[choice.index]);
        if (!choice.smaller) return;
        const std::string notice = cameraScalingNotice(chosen, wish_);
        logLine(LogLevel::Warning, "camera", "%s", notice.c_str());
        std::lock_guard<std::mutex> guard(noticeLock_);
        notice_ = notice;
    }

    // A null camera_ means nothing is open, so closing twice does no harm. open() cannot fail
    // between making the camera and making the session, sink and receiver, so a set camera_ means
    // the others are set as well.
    void close() {
        if (!camera_) return;
        // The sink goes first: a pipeline torn down while its sink waits for a picture can hang.
        session_->setVideoSink(nullptr);
        camera_->stop();
        // The receiver goes while the sink it is attached to still exists, and the session before
        // the sink and camera it refers to.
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
    CameraFeed& feed_;
    const CameraFeed::Wish wish_;
    QThread thread_;
    QObject context_;
    mutable std::mutex noticeLock_;
    std::string notice_;         // under noticeLock_
    QCamera* camera_ = nullptr;  // worker thread only, like the session and sink
    QMediaCaptureSession* session_ = nullptr;
    QVideoSink* sink_ = nullptr;
    std::unique_ptr<CameraFrameReceiver> receiver_;
};

}  // namespace

// The order of the tests decides: "test" and streams are taken before any device lookup. "auto"
// has no case here and would be taken for a device id, so callers resolve it first.
std::unique_ptr<CameraSource> makeCameraSource(std::string_view id, PreviewImage& target,
                                               CameraFeed& feed, CameraFeed::Wish wish) {
    if (id == "test") return std::make_unique<TestPatternCamera>(target, feed);
    if (isStreamCamera(id)) return makeStreamCamera(std::string(id), target, feed);
    if (gstCamerasInUse()) {
        // The GStreamer source gets the id of the actual default camera; if there is none,
        // resolveCamera() hands back "default" unchanged.
        const std::string device = id == "default" ? resolveCamera("default").id : std::string(id);
        return makeGstCamera(device, target, feed, wish);
    }
    if (!QCoreApplication::instance()) {
        logLine(LogLevel::Error, "camera", "camera %.*s: needs a Qt application object",
                int(id.size()), id.data());
        return nullptr;
    }
    return std::make_unique<QtCamera>(std::string(id), target, feed, wish);
}

std::vector<DeviceInfo> listCameras() {
    std::vector<DeviceInfo> list;
    if (gstCamerasInUse()) {
        list = listGstCameras();
    } else if (QCoreApplication::instance()) {
        for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
            list.push_back({device.id().toStdString(), device.description().toStdString(),
                            device.isDefault(), false});
        }
    }
    // Added last and unconditionally, so the list is never empty.
    list.push_back({"test", "test pattern: white flash at every whole second", false, true});
    return list;
}

std::vector<CameraFormatInfo> listCameraFormats(std::string_view id) {
    if (id == "test" || isStreamCamera(id)) return {};
    if (gstCamerasInUse()) return listGstCameraFormats(id);
    if (!QCoreApplication::instance()) return {};
    return formatInfos(findCamera(id).videoFormats());
}

namespace {

// The system's default camera, else the first; none without a camera.
std::optional<DeviceInfo> defaultCamera() {
    if (gstCamerasInUse()) {
        const std::vector<DeviceInfo> cameras = listGstCameras();
        for (const DeviceInfo& d : cameras)
            if (d.isDefault) return d;
        if (!cameras.empty()) return cameras.front();
        return std::nullopt;
    }
    if (!QCoreApplication::instance()) return std::nullopt;
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) return std::nullopt;
    return DeviceInfo{device.id().toStdString(), device.description().toStdString(), true, false};
}

}  // namespace

// Gives the id to open and the text to show for it. Without a camera, "auto" turns into "test",
// while "default" keeps its name, so the default is looked up again on opening. Other ids pass
// through without a check that the device exists.
DeviceChoice resolveCamera(std::string_view requested) {
    if (requested == "test") return {"test", "Camera: test pattern"};
    if (requested == "auto" || requested == "default") {
        const std::optional<DeviceInfo> device = defaultCamera();
        if (device) return {device->id, "Camera: " + device->description + " (" + device->id + ")"};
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

CameraController::CameraController() = default;

// lastPicture_ is declared after source_ and so would be destroyed before it, while the source's
// observer still writes to it. Stopping here ends the source first.
CameraController::~CameraController() {
    stopPreview();
}

void CameraController::selectCamera(std::string id) {
    std::lock_guard<std::mutex> guard(lock_);
    selection_ = std::move(id);
}

void CameraController::setFormatWish(CameraFeed::Wish wish) {
    std::lock_guard<std::mutex> guard(lock_);
    wish_ = wish;
}

std::string CameraController::selectedCamera() const {
    std::lock_guard<std::mutex> guard(lock_);
    return selection_;
}

// Holds lock_ throughout, so other calls that take it wait until the camera has started or failed.
// The observer must not take lock_: a source being stopped under it could then wait for its own
// thread forever.
bool CameraController::startPreview() {
    std::lock_guard<std::mutex> guard(lock_);
    // The old source goes before the new one opens, as both may want the same device. The time is
    // cleared after that, so a last picture cannot set it again.
    source_.reset();
    lastPicture_ = 0;
    const bool automatic = selection_ == "auto";
    const std::string id = automatic ? resolveCamera("auto").id : selection_;
    const auto start = [this](std::unique_ptr<CameraSource> source) {
        if (!source) return false;
        // Stores when the picture arrived, not the time it shows, since silence is measured
        // between arrivals.
        source->setFrameObserver([this](uint64_t) { lastPicture_ = hostTime100ns(); });
        // Set before start(), so a camera that never gives a picture still counts as silent in the
        // end, and a picture arriving during start() is not overwritten by an older time.
        lastPicture_ = hostTime100ns();
        if (source->start()) {
            source_ = std::move(source);
            return true;
        }
        lastPicture_ = 0;
        return false;
    };
    if (start(makeCameraSource(id, preview_, feed_, wish_))) return true;
    // Just "auto" gives way to the pattern; a camera chosen by name fails openly. If "auto" had
    // already come to the pattern, there is nothing else to try.
    if (!automatic || id == "test") return false;
    logLine(LogLevel::Warning, "camera", "camera %s cannot start, showing the test pattern",
            id.c_str());
    return start(makeCameraSource("test", preview_, feed_));
}

std::string CameraController::formatNotice() const {
    std::lock_guard<std::mutex> guard(lock_);
    return source_ ? source_->formatNotice() : std::string();
}

void CameraController::stopPreview() {
    std::lock_guard<std::mutex> guard(lock_);
    source_.reset();
    lastPicture_ = 0;
}

// True while a source is held, even if its camera gives no pictures; pictureMissing() tells that
// apart.
bool CameraController::isPreviewing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return source_ != nullptr;
}

// Reads the atomic once and takes no lock, so it answers even while startPreview() is busy. The
// test now > last keeps the unsigned difference from wrapping. With the last picture at 50,000,000
// and a limit of 3 seconds, it turns true at 80,000,000.
bool CameraController::pictureMissing() const {
    const uint64_t last = lastPicture_;
    const uint64_t now = hostTime100ns();
    return last != 0 && now > last && now - last >= kCameraSilentTime;
}
