#pragma once
// The preview's window image: what the capture screen shows and what the capture grabs.
// 320 x 460 pixels at one pixel per point, 4 bytes per pixel in memory order B, G, R, X.
// Any thread may store a new image or copy a rectangle out; both happen under one lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "config/app_config.h"

// Which picture an image is: `generation` rises with every store, `time` is the host time
// (100 ns units) the picture shows.
struct PictureStamp {
    uint64_t generation = 0;
    uint64_t time = 0;
};

class PreviewImage {
  public:
    static constexpr int kWidth = WINDOW_WIDTH;  // the window's, one pixel per point
    static constexpr int kHeight = WINDOW_HEIGHT;
    static constexpr int kBytesPerPixel = 4;
    // The newest pictures kept whole, so that a reader woken late still finds those stored
    // since it last looked: a quarter of a second of a 30-a-second camera.
    static constexpr size_t kHistory = 8;

    PreviewImage();

    // Replaces the whole image from kWidth * kHeight * 4 bytes, rows top to bottom; `time` is
    // when the picture was taken (0: now). The oldest picture of the history gives way.
    void store(const uint8_t* bgrx, uint64_t time = 0);

    // Copies the rectangle (x, y, w, h) of the newest picture into `out` (w * h * 4 bytes, no
    // row padding), and which picture it is into `stamp`. Returns false, copying nothing, when
    // the rectangle does not lie inside the image.
    bool copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp = nullptr) const;
    PictureStamp stamp() const;

    // The stamps of the pictures held, oldest first: at most kHistory, none before the first
    // store.
    void history(std::vector<PictureStamp>* out) const;
    // copyRect() of the held picture `generation`; false also when it is not held (any more).
    bool copyRectOf(uint64_t generation, int x, int y, int w, int h, uint8_t* out,
                    PictureStamp* stamp = nullptr) const;

    // The whole newest image, for painting; `generation` rises with every store.
    void snapshot(std::vector<uint8_t>* out, uint64_t* generation = nullptr) const;
    uint64_t generation() const;

    // The one image of the process, shared by the camera stand-in, the screens and the capture.
    static PreviewImage& shared();

  private:
    struct Picture {
        std::vector<uint8_t> pixels;  // sized on its first store, then reused
        PictureStamp stamp;
    };

    const Picture* held(uint64_t generation) const;  // under lock_
    static bool inside(int x, int y, int w, int h);
    static void copyOut(const Picture& picture, int x, int y, int w, int h, uint8_t* out);

    mutable std::mutex lock_;
    std::array<Picture, kHistory> ring_;
    size_t newest_ = 0;
};
