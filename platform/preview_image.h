#pragma once
// The preview's window image: what the capture screen shows and what the capture takes.
// 320 x 460 pixels at one pixel per point, 4 bytes per pixel in memory order B, G, R, X.
// Any thread may store a new image or copy a rectangle out; both happen under one lock.
//
// The screen needs only the newest picture; a recording needs every one. A reader that must not
// miss any opens a PictureTap: while it is open each store also queues the tap's rectangle of the
// picture, in order, until the tap's reader takes it, so a reader that falls behind catches up
// instead of finding the pictures replaced.
//
// Drawing a camera's picture into the preview costs a conversion per picture, for nothing when
// no one looks (the command line's camera modes show no window). Whoever shows or reads the
// preview says so with a Watch, and an open tap counts as one; sources skip the preview while
// watched() is false, and a picture kept from before is not handed to a tap as if current.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "config/app_config.h"

// Which picture an image is: `generation` rises with every store, `time` is the host time
// (100 ns units) the picture shows.
struct PictureStamp {
    uint64_t generation = 0;
    uint64_t time = 0;
};

class PictureTap;
class PreviewImage;

// Someone looking at a preview image, from construction to destruction (see PreviewImage).
class PreviewWatch {
  public:
    explicit PreviewWatch(PreviewImage& image);
    ~PreviewWatch();
    PreviewWatch(const PreviewWatch&) = delete;
    PreviewWatch& operator=(const PreviewWatch&) = delete;

  private:
    PreviewImage& image_;
};

class PreviewImage {
  public:
    static constexpr int kWidth = WINDOW_WIDTH;  // the window's, one pixel per point
    static constexpr int kHeight = WINDOW_HEIGHT;
    static constexpr int kBytesPerPixel = 4;

    PreviewImage();
    ~PreviewImage();
    PreviewImage(const PreviewImage&) = delete;
    PreviewImage& operator=(const PreviewImage&) = delete;

    // Replaces the whole image from kWidth * kHeight * 4 bytes, rows top to bottom; `time` is
    // when the picture was taken (0: now). Every open tap queues its rectangle of it.
    void store(const uint8_t* bgrx, uint64_t time = 0);

    // Copies the rectangle (x, y, w, h) of the newest picture into `out` (w * h * 4 bytes, no
    // row padding), and which picture it is into `stamp`. Returns false, copying nothing, when
    // the rectangle does not lie inside the image.
    bool copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp = nullptr) const;
    PictureStamp stamp() const;

    // The whole newest image, for painting; `generation` rises with every store.
    void snapshot(std::vector<uint8_t>* out, uint64_t* generation = nullptr) const;
    uint64_t generation() const;

    // A tap on the rectangle (x, y, w, h), which must lie inside the image (else null). Its
    // first picture is the newest one stored before it opened, if any was stored since the
    // image was last left unwatched. It queues at most
    // `maxBytes` of pictures; past that a picture is counted as dropped instead. The tap must be
    // destroyed before the image.
    std::unique_ptr<PictureTap> openTap(int x, int y, int w, int h, size_t maxBytes);

    // Whether a Watch or a tap is open: a source that gets false may leave its picture out.
    // Cheap; sources ask per picture, from any thread.
    bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }

  private:
    friend class PictureTap;
    friend class PreviewWatch;
    static bool inside(int x, int y, int w, int h);
    void closeTap(PictureTap* tap);
    void addWatcher();
    void removeWatcher();

    mutable std::mutex lock_;
    std::vector<uint8_t> pixels_;
    PictureStamp stamp_;
    std::vector<PictureTap*> taps_;  // under lock_
    std::atomic<int> watchers_{0};   // watches and taps; changed under lock_
    // The newest picture is still the camera's: stored since someone last began to look, or
    // looked on all along. Under lock_.
    bool current_ = false;
};

// One reader's queue of the preview's pictures (see PreviewImage). Thread model: the storing
// threads queue under the image's lock and then the tap's own; one reader takes them. end() may
// come from any thread.
class PictureTap {
  public:
    struct Picture {
        std::vector<uint8_t> pixels;  // the rectangle, w * h * 4 bytes, no row padding
        PictureStamp stamp;
    };

    ~PictureTap();  // stops queueing
    PictureTap(const PictureTap&) = delete;
    PictureTap& operator=(const PictureTap&) = delete;

    // The oldest picture not yet taken, waiting for one while none is queued and end() has not
    // come. False when ended with none queued.
    bool take(Picture* out);
    // The same, but waits at most until `deadline` (steady clock), whether ended or not.
    bool takeBefore(Picture* out, std::chrono::steady_clock::time_point deadline);
    // Makes take() stop waiting, now and from then on; pictures still queued can be taken.
    void end();

    // Pictures that could not be queued because `maxBytes` were waiting.
    uint64_t dropped() const;
    size_t queued() const;

  private:
    friend class PreviewImage;
    PictureTap(PreviewImage& image, int x, int y, int w, int h, size_t maxBytes);
    // Under the image's lock: queues the rectangle of `bgrx` (a whole image).
    void offer(const uint8_t* bgrx, PictureStamp stamp);
    // Under lock_, with a picture queued: hands the oldest to `out`, keeping out's old buffer.
    void pop(Picture* out);

    PreviewImage& image_;
    const int x_, y_, w_, h_;
    const size_t pictureBytes_;
    const size_t maxPictures_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Picture> queue_;                // under lock_
    std::vector<std::vector<uint8_t>> spare_;  // taken pictures' buffers, for reuse; under lock_
    bool ended_ = false;                       // under lock_
    uint64_t dropped_ = 0;                     // under lock_
};
