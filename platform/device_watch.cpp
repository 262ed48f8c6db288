#include "platform/device_watch.h"

#include <QFileSystemWatcher>
#include <QMediaDevices>
#include <QMetaObject>

#include "platform/gst_camera.h"

namespace {
// A device that appears brings several nodes and news of its own; they come as one change.
constexpr int kGatherMsecs = 100;
}  // namespace

DeviceWatch::DeviceWatch(QObject* parent)
    : QObject(parent),
      media_(std::make_unique<QMediaDevices>()),
      nodes_(std::make_unique<QFileSystemWatcher>()) {
    gather_.setSingleShot(true);
    gather_.setInterval(kGatherMsecs);
    connect(&gather_, &QTimer::timeout, this, &DeviceWatch::changed);
    const auto heard = [this] { gather_.start(); };
    connect(media_.get(), &QMediaDevices::audioInputsChanged, this, heard);
    connect(media_.get(), &QMediaDevices::videoInputsChanged, this, heard);
    nodes_->addPath(QStringLiteral("/dev"));
    connect(nodes_.get(), &QFileSystemWatcher::directoryChanged, this, heard);
    if (gstCamerasInUse())
        gstCameras_ = std::make_unique<GstCameraWatch>([this] {
            // On GStreamer's thread: the gathering is the event loop's.
            QMetaObject::invokeMethod(
                this, [this] { gather_.start(); }, Qt::QueuedConnection);
        });
}

DeviceWatch::~DeviceWatch() = default;
