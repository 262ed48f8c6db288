#include "platform/preview_image.h"

#include <cstring>

#include "platform/host_clock.h"

PreviewImage::PreviewImage() : pixels_(size_t(kWidth) * kHeight * kBytesPerPixel, 0) {}

void PreviewImage::store(const uint8_t* bgrx, uint64_t time) {
    if (time == 0) time = hostTime100ns();
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(pixels_.data(), bgrx, pixels_.size());
    ++stamp_.generation;
    stamp_.time = time;
}

bool PreviewImage::copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp) const {
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > kWidth || y + h > kHeight) return false;
    const size_t rowBytes = size_t(w) * kBytesPerPixel;
    std::lock_guard<std::mutex> guard(lock_);
    for (int row = 0; row < h; ++row) {
        const uint8_t* src =
            pixels_.data() + (size_t(y + row) * kWidth + size_t(x)) * kBytesPerPixel;
        std::memcpy(out + size_t(row) * rowBytes, src, rowBytes);
    }
    if (stamp) *stamp = stamp_;
    return true;
}

void PreviewImage::snapshot(std::vector<uint8_t>* out, uint64_t* generation) const {
    std::lock_guard<std::mutex> guard(lock_);
    *out = pixels_;
    if (generation) *generation = stamp_.generation;
}

uint64_t PreviewImage::generation() const {
    return stamp().generation;
}

PictureStamp PreviewImage::stamp() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stamp_;
}

PreviewImage& PreviewImage::shared() {
    static PreviewImage image;
    return image;
}
