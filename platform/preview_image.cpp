/*
 * Holds the newest window picture and hands out copies, either the latest on request or a queue of
 * them through a tap. A store copies the picture in, stamps it and offers it to each open tap
 * before releasing the image's lock, so taps see pictures in the order they were stored. Locks
 * nest one way, the image's before the tap's, and a reader waiting on a tap holds neither, so it
 * cannot stall a store. Watches and taps share one count.
 */
#include "platform/preview_image.h"

#include <algorithm>
#include <cstring>

#include "platform/host_clock.h"

namespace {
constexpr size_t kImageBytes =
    size_t(PreviewImage::kWidth) * PreviewImage::kHeight * PreviewImage::kBytesPerPixel;

// Does no bounds check, so callers pass rectangles that inside() accepted. With a width of 320, x
// 10 and y 2 start at byte (2 * 320 + 10) * 4 = 2600.
void copyRectOf(const uint8_t* image, int x, int y, int w, int h, uint8_t* out) {
    const size_t rowBytes = size_t(w) * PreviewImage::kBytesPerPixel;
    for (int row = 0; row < h; ++row) {
        const uint8_t* src = image + (size_t(y + row) * PreviewImage::kWidth + size_t(x)) *
                                         PreviewImage::kBytesPerPixel;
        std::memcpy(out + size_t(row) * rowBytes, src, rowBytes);
    }
}
}  // namespace

PreviewImage::PreviewImage() : pixels_(kImageBytes, 0) {}

PreviewImage::~PreviewImage() = default;

void PreviewImage::store(const uint8_t* bgrx, uint64_t time) {
    if (time == 0) time = hostTime100ns();
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(pixels_.data(), bgrx, kImageBytes);
    // The first store makes generation 1, which leaves 0 to mean that nothing has been stored;
    // openTap() relies on it.
    stamp_ = {stamp_.generation + 1, time};
    current_ = true;
    for (PictureTap* tap : taps_) tap->offer(pixels_.data(), stamp_);
}

bool PreviewImage::inside(int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= kWidth && y + h <= kHeight;
}

bool PreviewImage::copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp) const {
    if (!inside(x, y, w, h)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    copyRectOf(pixels_.data(), x, y, w, h, out);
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

std::unique_ptr<PictureTap> PreviewImage::openTap(int x, int y, int w, int h, size_t maxBytes) {
    if (!inside(x, y, w, h)) return nullptr;
    std::unique_ptr<PictureTap> tap(new PictureTap(*this, x, y, w, h, maxBytes));
    std::lock_guard<std::mutex> guard(lock_);
    // One kept from before anyone looked may be long gone from the camera: the next will do.
    if (stamp_.generation != 0 && current_) tap->offer(pixels_.data(), stamp_);
    // Joining under the same lock as the first offer means no store can fall between them, to be
    // missed or queued twice.
    taps_.push_back(tap.get());
    ++watchers_;
    return tap;
}

// Waits for a store in progress, so once this returns no store can reach the tap being destroyed.
void PreviewImage::closeTap(PictureTap* tap) {
    std::lock_guard<std::mutex> guard(lock_);
    taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
    if (--watchers_ == 0) current_ = false;
}

void PreviewImage::addWatcher() {
    std::lock_guard<std::mutex> guard(lock_);
    ++watchers_;
}

void PreviewImage::removeWatcher() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--watchers_ == 0) current_ = false;
}

PreviewWatch::PreviewWatch(PreviewImage& image) : image_(image) {
    image_.addWatcher();
}

PreviewWatch::~PreviewWatch() {
    image_.removeWatcher();
}

// The byte limit rounds down to whole pictures but allows at least one: 2000000 bytes hold three
// of 588800. An empty rectangle skips the division by zero. pictureBytes_ must stay declared
// before maxPictures_, which is computed from it.
PictureTap::PictureTap(PreviewImage& image, int x, int y, int w, int h, size_t maxBytes)
    : image_(image),
      x_(x),
      y_(y),
      w_(w),
      h_(h),
      pictureBytes_(size_t(w) * size_t(h) * PreviewImage::kBytesPerPixel),
      maxPictures_(pictureBytes_ ? std::max<size_t>(1, maxBytes / pictureBytes_) : 1) {}

PictureTap::~PictureTap() {
    image_.closeTap(this);
}

void PictureTap::offer(const uint8_t* bgrx, PictureStamp stamp) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A full queue refuses the new picture and keeps the old ones, so the reader sees the loss
        // as a gap in the generations.
        if (queue_.size() >= maxPictures_) {
            ++dropped_;
            return;
        }
        Picture picture;
        if (!spare_.empty()) {
            picture.pixels = std::move(spare_.back());
            spare_.pop_back();
        }
        picture.pixels.resize(pictureBytes_);
        copyRectOf(bgrx, x_, y_, w_, h_, picture.pixels.data());
        picture.stamp = stamp;
        queue_.push_back(std::move(picture));
    }
    wake_.notify_one();
}

void PictureTap::pop(Picture* out) {
    // The caller's old buffer serves a later picture: nothing is allocated while recording.
    if (!out->pixels.empty()) spare_.push_back(std::move(out->pixels));
    *out = std::move(queue_.front());
    queue_.pop_front();
}

bool PictureTap::take(Picture* out) {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return false;
    pop(out);
    return true;
}

bool PictureTap::takeBefore(Picture* out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition leaves out ended_, so end() does not cut this wait short. A picture already
    // queued is returned even when the deadline has passed.
    if (!wake_.wait_until(guard, deadline, [&] { return !queue_.empty(); })) return false;
    pop(out);
    return true;
}

void PictureTap::end() {
    {
        // Set under the lock so that a reader between testing the condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
    }
    wake_.notify_all();
}

uint64_t PictureTap::dropped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

size_t PictureTap::queued() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
}
