#pragma once
// A camera's picture as a JPEG photo with its EXIF block: written by libjpeg itself, so that the
// quality is libjpeg's own scale, which photo programs and cameras quote. In memory only: where
// the bytes go, and how safely, is the caller's.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct AVFrame;

// libjpeg's quality scale: what cameras' "fine" setting usually is.
constexpr int kPhotoJpegQuality = 92;

// What the EXIF block says of a photo.
struct PhotoDetails {
    std::string cameraName;  // Model: the camera as the program lists it
    std::string software;    // Software: the program and its version
    time_t taken = 0;        // DateTimeOriginal and DateTime, in local time with its offset
};

// The EXIF block (an APP1 marker's contents: "Exif\0\0" and a little-endian TIFF structure)
// for a photo of `width` x `height`.
std::vector<uint8_t> photoExif(const PhotoDetails& details, int width, int height);

// `picture` (any pixel format libswscale reads, any size) as a baseline JPEG at `quality`
// (1-100), 4:2:0, with the EXIF block right after the start of the image. False, with the
// reason in `why`, when the picture cannot be converted or encoded.
bool encodePhotoJpeg(const AVFrame& picture, const PhotoDetails& details, int quality,
                     std::vector<uint8_t>* jpeg, std::string* why);
