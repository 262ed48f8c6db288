#pragma once
// One picture of a movie for its thumbnail, and the movie's length, read through the FFmpeg
// libraries; and the same kind of picture from one of the store's raw pictures. It only reads:
// a movie is never written, and a cut or damaged one gives a reason, never a crash or a wait
// that does not end.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct Still {
    // The size it is shown at, fitted: the movie's pixels' own width to height applied.
    int32_t width = 0, height = 0;
    // width*height*4 bytes, rows top down, B,G,R,0xff per pixel (QImage::Format_RGB32 on a
    // little-endian machine).
    std::vector<uint8_t> pixels;
};

// The movie's length in seconds: the container's, else its longest stream's. False, with the
// reason in `why`, when the file does not open as a movie or says no length.
// `cancel`, when given, ends the reading as soon as it is set (the reader is going away): the
// call then fails with "stopped".
bool Movie_ReadLength(const std::string& path, double* seconds, std::string* why,
                      const std::atomic<bool>* cancel = nullptr);

// A picture a third of the way in, but no later than 5 s in (decoded forward from the keyframe
// before it), scaled to fit maxEdge x maxEdge with its proportions kept (never enlarged); the
// first picture of a movie whose length is unknown or whose middle cannot be read. `lengthSeconds`
// is the movie's length, below 0 when it says none. False, with the reason in `why`, for a file
// that is no movie, holds no pictures or none that decode.
bool Movie_ReadStill(const std::string& path, int32_t maxEdge, Still* still, double* lengthSeconds,
                     std::string* why, const std::atomic<bool>* cancel = nullptr);

// A raw picture in the store's form (one contiguous YUV 4:2:0 buffer, Y then U then V, each
// chroma plane (width+1)/2 x (height+1)/2, BT.601 studio range, no padding) scaled into the same
// form as a movie's still. False for no picture or sizes that are not positive.
bool Picture_ToStill(const uint8_t* yuv420, int32_t width, int32_t height, int32_t maxEdge,
                     Still* still);
