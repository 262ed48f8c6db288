#pragma once
// Camera frames with strides of the test's own. QVideoFrame takes its pixels from a
// QAbstractVideoBuffer, as the Qt camera's frames do; that class's header is private to Qt and
// not installed, so it is declared here exactly as Qt 6.4's library has them (ten vtable slots).

#include <QMatrix4x4>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QRhi;
class QRhiTexture;

class QVideoFrameTextures {
  public:
    virtual ~QVideoFrameTextures() {}
    virtual QRhiTexture* texture(uint plane) const = 0;
};

class QAbstractVideoBuffer {
  public:
    QAbstractVideoBuffer(QVideoFrame::HandleType type, QRhi* rhi = nullptr);
    virtual ~QAbstractVideoBuffer();

    QVideoFrame::HandleType handleType() const;
    QRhi* rhi() const;

    struct MapData {
        int nPlanes = 0;
        int bytesPerLine[4] = {};
        uchar* data[4] = {};
        int size[4] = {};
    };

    virtual QVideoFrame::MapMode mapMode() const = 0;
    virtual MapData map(QVideoFrame::MapMode mode) = 0;
    virtual void unmap() = 0;

    virtual std::unique_ptr<QVideoFrameTextures> mapTextures(QRhi*) { return {}; }
    virtual quint64 textureHandle(int) const { return 0; }
    virtual QMatrix4x4 externalTextureMatrix() const { return {}; }

  protected:
    QVideoFrame::HandleType m_type;
    QRhi* m_rhi = nullptr;

  private:
    Q_DISABLE_COPY(QAbstractVideoBuffer)
};

namespace frametest {

// One plane of a frame: where it starts in the bytes, its stride and its length.
struct PlaneLayout {
    size_t offset = 0;
    int stride = 0;
    int bytes = 0;
};

// Bytes in memory, mapped as the given planes. A single plane for a format of several is how
// the V4L2 camera hands them over; Qt then finds the others from the first one's stride.
class TestVideoBuffer final : public QAbstractVideoBuffer {
  public:
    TestVideoBuffer(std::vector<uint8_t> bytes, std::vector<PlaneLayout> planes)
        : QAbstractVideoBuffer(QVideoFrame::NoHandle),
          bytes_(std::move(bytes)),
          planes_(std::move(planes)) {}

    QVideoFrame::MapMode mapMode() const override { return mode_; }
    MapData map(QVideoFrame::MapMode mode) override {
        mode_ = mode;
        MapData data;
        data.nPlanes = int(planes_.size());
        for (size_t i = 0; i < planes_.size() && i < 4; ++i) {
            data.bytesPerLine[i] = planes_[i].stride;
            data.data[i] = bytes_.data() + planes_[i].offset;
            data.size[i] = planes_[i].bytes;
        }
        return data;
    }
    void unmap() override { mode_ = QVideoFrame::NotMapped; }

  private:
    std::vector<uint8_t> bytes_;
    std::vector<PlaneLayout> planes_;
    QVideoFrame::MapMode mode_ = QVideoFrame::NotMapped;
};

}  // namespace frametest
