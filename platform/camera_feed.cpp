#include "platform/camera_feed.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>

namespace {

// What a picture weighs in a tap: its pixels, whatever the strides and padding around them.
size_t pictureBytes(const AVFrame& frame) {
    const int size =
        av_image_get_buffer_size(AVPixelFormat(frame.format), frame.width, frame.height, 1);
    if (size > 0) return size_t(size);
    // A format without a layout of its own (a hardware frame): what it holds.
    size_t held = 0;
    for (const AVBufferRef* buf : frame.buf)
        if (buf) held += buf->size;
    return held;
}

// A reference-counted twin of a frame whose pixels belong to its caller.
FramePtr ownedCopy(const AVFrame& frame) {
    FramePtr copy(av_frame_alloc());
    if (!copy) return nullptr;
    copy->format = frame.format;
    copy->width = frame.width;
    copy->height = frame.height;
    if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), &frame) < 0 ||
        av_frame_copy_props(copy.get(), &frame) < 0)
        return nullptr;
    return copy;
}

bool takeOldest(std::deque<CameraPicture>& queue, size_t& queuedBytes, CameraPicture* out) {
    if (queue.empty()) return false;
    queuedBytes -= pictureBytes(*queue.front().frame);
    *out = std::move(queue.front());
    queue.pop_front();
    return true;
}

}  // namespace

PicturePool::~PicturePool() {
    // Pictures still out keep the pool alive until their last reference goes.
    av_buffer_pool_uninit(&pool_);
}

FramePtr PicturePool::get(AVPixelFormat format, int width, int height) {
    if (!pool_ || format != format_ || width != width_ || height != height_) {
        av_buffer_pool_uninit(&pool_);
        format_ = format;
        width_ = width;
        height_ = height;
        // Rows start on 64 bytes, as SIMD in scalers and encoders likes them.
        if (av_image_fill_linesizes(linesize_, format, FFALIGN(width, 64)) < 0) return nullptr;
        ptrdiff_t lines[4] = {};
        for (int i = 0; i < 4; ++i) lines[i] = linesize_[i] = FFALIGN(linesize_[i], 64);
        if (av_image_fill_plane_sizes(planeSize_, format, height, lines) < 0) return nullptr;
        size_t total = 64;  // room for a reader that overreads the last row
        for (size_t size : planeSize_) total += size;
        if (total > size_t(INT32_MAX)) return nullptr;
        pool_ = av_buffer_pool_init(total, nullptr);
        if (!pool_) return nullptr;
    }
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->buf[0] = av_buffer_pool_get(pool_);
    if (!frame->buf[0]) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    uint8_t* at = frame->buf[0]->data;
    for (int i = 0; i < 4 && planeSize_[i] > 0; ++i) {
        frame->data[i] = at;
        frame->linesize[i] = linesize_[i];
        at += planeSize_[i];
    }
    return frame;
}

CameraFeed::~CameraFeed() = default;  // its taps are gone by now

std::unique_ptr<CameraFrameTap> CameraFeed::openTap(Wish wish, size_t maxBytes) {
    std::unique_ptr<CameraFrameTap> tap(new CameraFrameTap(*this, wish, maxBytes));
    std::lock_guard<std::mutex> guard(lock_);
    taps_.push_back(tap.get());
    return tap;
}

std::unique_ptr<CameraFrameTap> CameraFeed::openFollowingTap(Wish alone, size_t maxBytes) {
    // Under one hold of the lock, so that no tap opened or closed meanwhile changes the wish.
    std::lock_guard<std::mutex> guard(lock_);
    const Wish wish = taps_.empty() ? alone : taps_.back()->wish();
    std::unique_ptr<CameraFrameTap> tap(new CameraFrameTap(*this, wish, maxBytes));
    taps_.push_back(tap.get());
    return tap;
}

bool CameraFeed::wanted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !taps_.empty();
}

CameraFeed::Wish CameraFeed::wish() const {
    std::lock_guard<std::mutex> guard(lock_);
    return taps_.empty() ? Wish() : taps_.back()->wish();
}

void CameraFeed::offer(const AVFrame& frame, uint64_t time) {
    // Sources offer what they made for the purpose, so a copy here is rare: one for all taps.
    FramePtr owned;
    const AVFrame* picture = &frame;
    if (!frame.buf[0]) {
        if (!wanted() || !(owned = ownedCopy(frame))) return;
        picture = owned.get();
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (CameraFrameTap* tap : taps_) tap->push(*picture, time);
}

void CameraFeed::closeTap(CameraFrameTap* tap) {
    std::lock_guard<std::mutex> guard(lock_);
    taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
}

CameraFrameTap::CameraFrameTap(CameraFeed& feed, CameraFeed::Wish wish, size_t maxBytes)
    : feed_(feed), wish_(wish), maxBytes_(maxBytes) {}

CameraFrameTap::~CameraFrameTap() {
    // Once the feed lets go, no offer is still pushing here.
    feed_.closeTap(this);
}

void CameraFrameTap::push(const AVFrame& frame, uint64_t time) {
    const size_t bytes = pictureBytes(frame);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // As the preview's tap, one picture is always let in, whatever its size.
        if (!queue_.empty() && queuedBytes_ + bytes > maxBytes_) {
            ++dropped_;
            return;
        }
        FramePtr ref(av_frame_alloc());
        if (!ref || av_frame_ref(ref.get(), &frame) < 0) {
            ++dropped_;
            return;
        }
        queue_.push_back({std::move(ref), time});
        queuedBytes_ += bytes;
        ++offered_;
    }
    wake_.notify_all();  // the reader, and a wait for the first picture
}

bool CameraFrameTap::take(CameraPicture* out) {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [&] { return !queue_.empty() || ended_; });
    return takeOldest(queue_, queuedBytes_, out);
}

bool CameraFrameTap::takeBefore(CameraPicture* out,
                                std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    // As the preview's tap: end() does not cut this wait short, a picture or the deadline does.
    wake_.wait_until(guard, deadline, [&] { return !queue_.empty(); });
    return takeOldest(queue_, queuedBytes_, out);
}

bool CameraFrameTap::waitForFirst(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_until(guard, deadline, [&] { return offered_ > 0; });
}

void CameraFrameTap::end() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
    }
    wake_.notify_all();
}

uint64_t CameraFrameTap::dropped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

uint64_t CameraFrameTap::offered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return offered_;
}

size_t CameraFrameTap::queued() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
}
