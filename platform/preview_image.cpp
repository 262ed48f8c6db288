#include "platform/preview_image.h"

#include <cstring>

#include "platform/host_clock.h"

namespace {
constexpr size_t kImageBytes =
    size_t(PreviewImage::kWidth) * PreviewImage::kHeight * PreviewImage::kBytesPerPixel;
}

PreviewImage::PreviewImage() {
    ring_[newest_].pixels.assign(kImageBytes, 0);
}

void PreviewImage::store(const uint8_t* bgrx, uint64_t time) {
    if (time == 0) time = hostTime100ns();
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t generation = ring_[newest_].stamp.generation + 1;
    newest_ = (newest_ + 1) % kHistory;
    Picture& picture = ring_[newest_];
    picture.pixels.resize(kImageBytes);
    std::memcpy(picture.pixels.data(), bgrx, kImageBytes);
    picture.stamp = {generation, time};
}

bool PreviewImage::inside(int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= kWidth && y + h <= kHeight;
}

void PreviewImage::copyOut(const Picture& picture, int x, int y, int w, int h, uint8_t* out) {
    const size_t rowBytes = size_t(w) * kBytesPerPixel;
    for (int row = 0; row < h; ++row) {
        const uint8_t* src =
            picture.pixels.data() + (size_t(y + row) * kWidth + size_t(x)) * kBytesPerPixel;
        std::memcpy(out + size_t(row) * rowBytes, src, rowBytes);
    }
}

const PreviewImage::Picture* PreviewImage::held(uint64_t generation) const {
    const uint64_t newest = ring_[newest_].stamp.generation;
    if (generation == 0 || generation > newest || newest - generation >= kHistory) return nullptr;
    const Picture& picture = ring_[(newest_ + kHistory - size_t(newest - generation)) % kHistory];
    return picture.stamp.generation == generation ? &picture : nullptr;
}

bool PreviewImage::copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp) const {
    if (!inside(x, y, w, h)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const Picture& picture = ring_[newest_];
    copyOut(picture, x, y, w, h, out);
    if (stamp) *stamp = picture.stamp;
    return true;
}

bool PreviewImage::copyRectOf(uint64_t generation, int x, int y, int w, int h, uint8_t* out,
                              PictureStamp* stamp) const {
    if (!inside(x, y, w, h)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const Picture* picture = held(generation);
    if (!picture) return false;
    copyOut(*picture, x, y, w, h, out);
    if (stamp) *stamp = picture->stamp;
    return true;
}

void PreviewImage::history(std::vector<PictureStamp>* out) const {
    out->clear();
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 1; i <= kHistory; ++i) {
        const Picture& picture = ring_[(newest_ + i) % kHistory];
        if (picture.stamp.generation != 0) out->push_back(picture.stamp);
    }
}

void PreviewImage::snapshot(std::vector<uint8_t>* out, uint64_t* generation) const {
    std::lock_guard<std::mutex> guard(lock_);
    *out = ring_[newest_].pixels;
    if (generation) *generation = ring_[newest_].stamp.generation;
}

uint64_t PreviewImage::generation() const {
    return stamp().generation;
}

PictureStamp PreviewImage::stamp() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ring_[newest_].stamp;
}

PreviewImage& PreviewImage::shared() {
    static PreviewImage image;
    return image;
}
