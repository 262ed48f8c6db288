#include "encoder/mp4_walk.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/regular_file.h"

namespace {

// Shorter files cannot hold a file type box, a movie box and a sample description.
constexpr int64_t kMinimumLength = 72;
// Tracks looked at before giving up.
constexpr int kMaxTracks = 5;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Reads whole ranges inside [0, length) and nothing else.
class Reader {
  public:
    Reader(FILE* f, int64_t length) : f_(f), length_(length) {}
    int64_t length() const { return length_; }
    bool read(int64_t pos, void* buf, int64_t n) const {
        if (pos < 0 || n < 0 || n > length_ || pos > length_ - n) return false;
        if (fseeko(f_, off_t(pos), SEEK_SET) != 0) return false;
        return std::fread(buf, 1, size_t(n), f_) == size_t(n);
    }

  private:
    FILE* f_;
    int64_t length_;
};

struct Box {
    int64_t start = 0;    // first byte of the header
    int64_t payload = 0;  // first byte after the header
    int64_t end = 0;      // one past the last byte, never past the enclosing box
    char type[4] = {};
    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The box whose header starts at pos inside an enclosing range ending at limit. A size of 1 means a
// 64-bit size follows the type, 0 means the box runs to the end of the enclosing range. A box that
// claims to run past the range (a cut file) is read as far as the range goes.
bool readBox(const Reader& r, int64_t pos, int64_t limit, Box* box) {
    if (limit - pos < 8) return false;
    uint8_t h[16];
    if (!r.read(pos, h, 8)) return false;
    uint64_t size = be32(h);
    int64_t header = 8;
    if (size == 1) {
        if (limit - pos < 16 || !r.read(pos + 8, h + 8, 8)) return false;
        size = be64(h + 8);
        header = 16;
    } else if (size == 0) {
        size = uint64_t(limit - pos);
    }
    if (size < uint64_t(header)) return false;
    box->start = pos;
    box->payload = pos + header;
    box->end = size > uint64_t(limit - pos) ? limit : pos + int64_t(size);
    std::memcpy(box->type, h + 4, 4);
    return true;
}

// The first child of a type. Every step moves on by at least a header, so the search ends.
bool findChild(const Reader& r, const Box& parent, const char* type, Box* child) {
    Box b;
    for (int64_t pos = parent.payload; readBox(r, pos, parent.end, &b); pos = b.end) {
        if (b.is(type)) {
            *child = b;
            return true;
        }
    }
    return false;
}

// A video track has a video media header or a "vide" handler.
bool isVideoTrack(const Reader& r, const Box& mdia) {
    Box b;
    if (findChild(r, mdia, "hdlr", &b)) {
        uint8_t h[12];
        if (b.end - b.payload >= 12 && r.read(b.payload, h, 12) &&
            std::memcmp(h + 8, "vide", 4) == 0)
            return true;
    }
    Box minf;
    return findChild(r, mdia, "minf", &minf) && findChild(r, minf, "vmhd", &b);
}

// Width and height of the first entry of a video track's sample description.
bool readPictureSize(const Reader& r, const Box& mdia, int32_t* width, int32_t* height) {
    Box minf, stbl, stsd;
    if (!findChild(r, mdia, "minf", &minf) || !findChild(r, minf, "stbl", &stbl) ||
        !findChild(r, stbl, "stsd", &stsd))
        return false;
    // version and flags, entry count; then the entry: size, format, 6 reserved bytes, data
    // reference index, version, revision, vendor, temporal and spatial quality, width, height.
    uint8_t d[44];
    if (stsd.end - stsd.payload < int64_t(sizeof d) || !r.read(stsd.payload, d, sizeof d))
        return false;
    if (be32(d + 4) == 0 || be32(d + 8) < 36) return false;
    *width = int32_t(uint32_t(d[40]) << 8 | d[41]);
    *height = int32_t(uint32_t(d[42]) << 8 | d[43]);
    return true;
}

bool walkMovie(const Reader& r, const Box& moov, int32_t* width, int32_t* height) {
    int tracks = 0;
    Box trak;
    for (int64_t pos = moov.payload; readBox(r, pos, moov.end, &trak); pos = trak.end) {
        if (!trak.is("trak")) continue;
        if (++tracks > kMaxTracks) break;
        Box mdia;
        if (findChild(r, trak, "mdia", &mdia) && isVideoTrack(r, mdia) &&
            readPictureSize(r, mdia, width, height))
            return true;
    }
    return false;
}

}  // namespace

int mp4_walk_stream(FILE* in, FILE* diagnostics, int32_t* width, int32_t* height) {
    if (!in || fseeko(in, 0, SEEK_END) != 0) return 0;
    const int64_t length = int64_t(ftello(in));
    if (length < 0) return 0;
    if (diagnostics) std::fprintf(diagnostics, "Total_len %" PRId64 "\n", length);
    if (length < kMinimumLength) return 0;

    // The top-level boxes in any order: file type, free space, media data, movie.
    const Reader r(in, length);
    Box box;
    char last[4] = {};
    bool seen = false;
    for (int64_t pos = 0; readBox(r, pos, length, &box); pos = box.end) {
        if (box.is("moov")) {
            walkMovie(r, box, width, height);
            return 0;
        }
        std::memcpy(last, box.type, 4);
        seen = true;
    }
    // No movie box: name the last box found where it was expected.
    if (seen && diagnostics)
        std::fprintf(diagnostics, "read %x %x %x %x\n", unsigned(uint8_t(last[0])),
                     unsigned(uint8_t(last[1])), unsigned(uint8_t(last[2])),
                     unsigned(uint8_t(last[3])));
    return 0;
}

void mp4_walk_logged(FILE* in, int32_t* width, int32_t* height) {
    // The walk's lines are for developers: gathered, then handed to the log as trace lines.
    char* text = nullptr;
    size_t size = 0;
    FILE* lines = open_memstream(&text, &size);
    mp4_walk_stream(in, lines, width, height);
    if (!lines) return;
    std::fclose(lines);
    for (char* line = std::strtok(text, "\n"); line; line = std::strtok(nullptr, "\n"))
        logLine(LogLevel::Trace, "mp4", "%s", line);
    std::free(text);
}

int find_mdhat_extension2(const char* path, int32_t* width, int32_t* height) {
    FILE* f = path ? openRegularFile(path, "rb", true) : nullptr;
    if (!f) return 0;
    mp4_walk_logged(f, width, height);
    std::fclose(f);
    return 0;
}
