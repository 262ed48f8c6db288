#pragma once
// Tells its owner, on the thread it was made on (one with a Qt event loop), that the cameras or
// microphones plugged in may have changed, so that a listing of them can be read again. It
// hears the sound server's and Qt's own news of devices, and the kernel's of device nodes
// coming and going (a camera's /dev/videoN), which Qt's cameras do not all follow.

#include <QObject>
#include <QTimer>

#include <memory>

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
};
