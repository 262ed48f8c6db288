#include "platform/preview_image.h"

#include <cstring>

PreviewImage::PreviewImage() : pixels_(size_t(kWidth) * kHeight * kBytesPerPixel, 0) {}

void PreviewImage::store(const uint8_t* bgrx) {
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(pixels_.data(), bgrx, pixels_.size());
    ++generation_;
}

bool PreviewImage::copyRect(int x, int y, int w, int h, uint8_t* out) const {
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > kWidth || y + h > kHeight) return false;
    const size_t rowBytes = size_t(w) * kBytesPerPixel;
    std::lock_guard<std::mutex> guard(lock_);
    for (int row = 0; row < h; ++row) {
        const uint8_t* src =
            pixels_.data() + (size_t(y + row) * kWidth + size_t(x)) * kBytesPerPixel;
        std::memcpy(out + size_t(row) * rowBytes, src, rowBytes);
    }
    return true;
}

void PreviewImage::snapshot(std::vector<uint8_t>* out, uint64_t* generation) const {
    std::lock_guard<std::mutex> guard(lock_);
    *out = pixels_;
    if (generation) *generation = generation_;
}

uint64_t PreviewImage::generation() const {
    std::lock_guard<std::mutex> guard(lock_);
    return generation_;
}

PreviewImage& PreviewImage::shared() {
    static PreviewImage image;
    return image;
}
