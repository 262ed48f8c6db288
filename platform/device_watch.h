#pragma once
// Tells its owner, on the thread it was made on (one with a Qt event loop), that the cameras or
// microphones plugged in may have changed, so that a listing of them can be read again. It
// hears Qt's own news of devices, GStreamer's device monitor where the cameras are GStreamer's,
// and the kernel's news of device nodes coming and going (a camera's /dev/videoN), which not
// every backend follows.

#include <QObject>
#include <QTimer>

#include <memory>

class GstCameraWatch;
class QFileSystemWatcher;
class QMediaDevices;

class DeviceWatch : public QObject {
    Q_OBJECT
  public:
    explicit DeviceWatch(QObject* parent = nullptr);
    ~DeviceWatch() override;

  signals:
    // A burst of news comes as one.
    void changed();

  private:
    QTimer gather_;
    std::unique_ptr<QMediaDevices> media_;
    std::unique_ptr<QFileSystemWatcher> nodes_;
    std::unique_ptr<GstCameraWatch> gstCameras_;
};
