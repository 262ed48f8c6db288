#pragma once
// Project folders built byte by byte by the tests themselves, and a snapshot of a folder to show
// that nothing on disk changed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace folder {

// Pictures of 4 x 2 pixels: 8 luma, 2 + 2 chroma bytes.
constexpr int32_t kWidth = 4;
constexpr int32_t kHeight = 2;
constexpr int32_t kFrameBytes = 12;
constexpr size_t kRecordBytes = 8 + kFrameBytes;

using Bytes = std::vector<uint8_t>;

inline void appendLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void appendLe64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct Info {
    int32_t formatTag = 1001;
    int32_t width = kWidth;
    int32_t height = kHeight;
    int32_t frameBytes = kFrameBytes;
    int32_t sampleRate = 8000;
    int32_t channels = 2;
    int32_t audioReadPos = 0;
    int32_t videoReadFrames = 0;
};

inline Bytes infoBytes(const Info& i) {
    Bytes b;
    for (int32_t v : {i.formatTag, i.width, i.height, i.frameBytes, i.sampleRate, i.channels,
                      i.audioReadPos, i.videoReadFrames})
        appendLe32(b, uint32_t(v));
    return b;
}

// Frame n (1-based) of a test recording: a capture time past 32 bits and a picture of its own.
inline int64_t frameTime(int n) {
    return int64_t(n) * 5000000011LL - 3;
}
inline Bytes framePicture(int n) {
    Bytes p(kFrameBytes);
    for (int j = 0; j < kFrameBytes; ++j) p[j] = uint8_t(n * 31 + j * 7 + 1);
    return p;
}
inline Bytes frameRecord(int n) {
    Bytes b;
    appendLe64(b, uint64_t(frameTime(n)));
    const Bytes p = framePicture(n);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}
// Records first..last, one after another.
inline Bytes frameRecords(int first, int last) {
    Bytes b;
    for (int n = first; n <= last; ++n) {
        const Bytes r = frameRecord(n);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// Sound bytes with a pattern that shows where a read started.
inline Bytes soundBytes(size_t count) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) b[i] = uint8_t(i * 13 + i / 256);
    return b;
}

inline Bytes samplesAsBytes(const std::vector<int16_t>& samples) {
    Bytes b;
    for (int16_t s : samples) {
        b.push_back(uint8_t(uint16_t(s)));
        b.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return b;
}

inline std::string videoName(int number) {
    return "video-" + std::to_string(number) + ".dat";
}

// A folder with info.dat, audio.dat and `frames` frames split 1000 to a file.
inline void build(const std::string& path, const Info& info, int frames, size_t soundCount) {
    std::filesystem::create_directories(path);
    testsupport::writeBytes(path + "/info.dat", infoBytes(info));
    testsupport::writeBytes(path + "/audio.dat", soundBytes(soundCount));
    for (int first = 1; first <= frames; first += 1000) {
        const int last = std::min(frames, first + 999);
        testsupport::writeBytes(path + "/" + videoName(first), frameRecords(first, last));
    }
}

struct Entry {
    Bytes content;
    mode_t mode;
    int64_t mtime;
    bool operator==(const Entry&) const = default;
};

// Everything about a folder that an accidental write, create or delete would change.
inline std::map<std::string, Entry> snapshot(const std::string& path) {
    std::map<std::string, Entry> s;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return s;
    s["."] = {{}, st.st_mode, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (!S_ISDIR(st.st_mode)) return s;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        lstat(e.path().c_str(), &st);
        s[e.path().filename()] = {S_ISREG(st.st_mode) ? testsupport::readBytes(e.path()) : Bytes{},
                                  st.st_mode,
                                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return s;
}

}  // namespace folder
