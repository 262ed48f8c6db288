#pragma once
// The preview's window image: what the capture screen shows and what the capture grabs.
// 320 x 460 pixels at one pixel per point, 4 bytes per pixel in memory order B, G, R, X.
// Any thread may store a new image or copy a rectangle out; both happen under one lock.

#include <cstdint>
#include <mutex>
#include <vector>

// Which picture an image is: `generation` rises with every store, `time` is the host time
// (100 ns units) the picture shows.
struct PictureStamp {
    uint64_t generation = 0;
    uint64_t time = 0;
};

class PreviewImage {
  public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 460;
    static constexpr int kBytesPerPixel = 4;

    PreviewImage();

    // Replaces the whole image from kWidth * kHeight * 4 bytes, rows top to bottom; `time` is
    // when the picture was taken (0: now).
    void store(const uint8_t* bgrx, uint64_t time = 0);

    // Copies the rectangle (x, y, w, h) into `out` (w * h * 4 bytes, no row padding), and
    // which picture it came from into `stamp`. Returns false, copying nothing, when the
    // rectangle does not lie inside the image.
    bool copyRect(int x, int y, int w, int h, uint8_t* out, PictureStamp* stamp = nullptr) const;
    PictureStamp stamp() const;

    // The whole image, for painting; `generation` rises with every store.
    void snapshot(std::vector<uint8_t>* out, uint64_t* generation = nullptr) const;
    uint64_t generation() const;

    // The one image of the process, shared by the camera stand-in, the screens and the capture.
    static PreviewImage& shared();

  private:
    mutable std::mutex lock_;
    std::vector<uint8_t> pixels_;
    PictureStamp stamp_;
};
