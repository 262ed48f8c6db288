#pragma once
// Helpers shared by the encoder and movie-walk tests: a temporary directory, synthetic pictures and
// sound, the encoder's records, the encoder's trace lines, and the ffprobe/ffmpeg command-line
// judges.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"

namespace movietest {

// A scratch folder that names the files in it.
class TempDir : public testsupport::ScratchDir {
  public:
    std::string file(const std::string& name) const { return *this / name; }
};

// Single-quotes a word for the shell.
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command did not end normally
    std::string out;  // standard output
};

inline CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// What ffprobe reads from a movie: the format's and every stream's fields, in stream order.
struct Movie {
    int status = -1;  // ffprobe's exit status
    std::map<std::string, std::string> format;
    std::vector<std::map<std::string, std::string>> streams;

    // The first stream of a kind ("video", "audio"); an empty record when there is none.
    std::map<std::string, std::string> stream(const std::string& kind) const {
        for (const auto& s : streams)
            if (s.count("codec_type") && s.at("codec_type") == kind) return s;
        return {};
    }
    std::vector<std::string> codecs() const {
        std::vector<std::string> names;
        for (const auto& s : streams)
            names.push_back(s.count("codec_name") ? s.at("codec_name") : "");
        return names;
    }
};

inline Movie probeMovie(const std::string& path) {
    Movie m;
    const CommandResult r = run("ffprobe -v error -show_format -show_streams -of default " +
                                quote(path) + " 2>/dev/null");
    m.status = r.status;
    std::map<std::string, std::string>* section = nullptr;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]") {
            m.streams.emplace_back();
            section = &m.streams.back();
        } else if (line == "[FORMAT]") {
            section = &m.format;
        } else if (!line.empty() && line[0] == '[') {
            section = nullptr;
        } else if (const auto eq = line.find('='); section && eq != std::string::npos) {
            section->emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return m;
}

inline double number(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? -1 : std::atof(it->second.c_str());
}

// Seconds of sound a full decode of the movie gives (stereo).
inline double decodedSeconds(const std::string& path, int rate) {
    const CommandResult r = run("ffmpeg -nostdin -v error -i " + quote(path) +
                                " -map 0:a:0 -ac 2 -f s16le - 2>/dev/null");
    return double(r.out.size()) / 4.0 / rate;
}

constexpr int64_t kNoTime = INT64_MIN;

struct Packet {
    int64_t pts = 0;
    int64_t duration = 0;
    bool key = false;
};

inline std::vector<Packet> packets(const std::string& path, const std::string& stream) {
    std::vector<Packet> out;
    std::istringstream lines(run("ffprobe -v error -select_streams " + stream +
                                 " -show_entries packet=pts,duration,flags -of csv=p=0 " +
                                 quote(path) + " 2>/dev/null")
                                 .out);
    for (std::string line; std::getline(lines, line);) {
        // "pts,duration,flags", where a time may be "N/A"
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        if (f.size() < 3) continue;
        Packet p;
        p.pts = f[0] == "N/A" ? kNoTime : std::atoll(f[0].c_str());
        p.duration = f[1] == "N/A" ? kNoTime : std::atoll(f[1].c_str());
        p.key = !f[2].empty() && f[2][0] == 'K';
        out.push_back(p);
    }
    return out;
}

// Whole file decodes with no error message.
inline bool decodesCleanly(const std::string& path) {
    const CommandResult r = run("ffmpeg -nostdin -v error -i " + quote(path) + " -f null - 2>&1");
    return r.status == 0 && r.out.empty();
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    return testsupport::readBytes(path);
}
inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    testsupport::writeBytes(path, bytes);
}

// A picture in planar YUV 4:2:0: a diagonal gradient drifting with n, a moving bar, and grain
// that changes from picture to picture (so that a bit rate is actually spent).
inline std::vector<uint8_t> picture(int w, int h, int n) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> p(size_t(w) * h + 2 * size_t(cw) * ch);
    uint32_t seed = 0x9E3779B9u * uint32_t(n + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 27) - 16;
            const bool bar = ((x + 4 * n) % w) < w / 8;
            p[size_t(y) * w + x] =
                uint8_t(bar ? 230 + grain / 4 : 30 + (x + y + 2 * n) % 180 + grain);
        }
    uint8_t* u = p.data() + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            u[size_t(y) * cw + x] = uint8_t(128 + 40 * std::sin((x + n) * 0.05));
            v[size_t(y) * cw + x] = uint8_t(128 + 40 * std::cos((y - n) * 0.05));
        }
    return p;
}

// count stereo samples of a 440 Hz tone at 8000 Hz, the mono sample duplicated, from sample start.
inline std::vector<int16_t> tone(int count, int64_t start = 0) {
    std::vector<int16_t> s(size_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        const double t = double(start + i) / 8000.0;
        const auto v = int16_t(std::lround(9000.0 * std::sin(2 * M_PI * 440.0 * t)));
        s[2 * size_t(i)] = s[2 * size_t(i) + 1] = v;
    }
    return s;
}

inline EncoderTarget target(const std::string& path, int w = 320, int h = 240, int hasVideo = 1,
                            int hasAudio = 1) {
    EncoderTarget t{};
    std::snprintf(t.fileName, sizeof t.fileName, "%s", path.c_str());
    t.frameWidth = w;
    t.frameHeight = h;
    t.hasVideo = hasVideo;
    t.hasAudio = hasAudio;
    return t;
}

// The program's own open: 20 frames per second, stereo, header, MPEG-4 Part 2 and AAC.
inline int32_t openMovie(MovieEncoder& enc, const std::string& path, int w = 320, int h = 240,
                         int hasVideo = 1, int hasAudio = 1, int videoKbps = 600,
                         int audioKbps = 32) {
    const EncoderSettings s{5, 2};
    const EncoderTarget t = target(path, w, h, hasVideo, hasAudio);
    return proc_1(enc, &s, &t, 8000, 1, videoKbps, audioKbps, 0, 1);
}

// Submits seconds of sound and pictures the way a project encode does: each picture after the
// sound of its frame period.
inline void feed(MovieEncoder& enc, double seconds, int w = 320, int h = 240, bool video = true,
                 bool audio = true) {
    const int frames = int(std::lround(seconds * 20));
    for (int i = 0; i < frames; ++i) {
        if (audio) {
            const std::vector<int16_t> s = tone(400, int64_t(i) * 400);
            proc_2(enc, nullptr, 0, 0, 0, 0, s.data(), int32_t(s.size() * 2));
        }
        if (video) {
            const std::vector<uint8_t> p = picture(w, h, i);
            proc_2(enc, p.data(), i, 1, w, h, nullptr, 0);
        }
    }
}

// What a movie written in fragments holds until its first fragment, as a kill before anything
// reached it leaves the file: the header alone. Opened by the program's own open and copied to
// `path` before it is closed.
inline bool writeHeaderOnlyMovie(const std::string& path, int64_t fragmentMicroseconds) {
    const std::string writing = path + ".part";  // a name the encoder knows the kind of
    MovieEncoder enc;
    Encoder_SetFragmented(enc, fragmentMicroseconds);
    if (openMovie(enc, writing) != ENCODER_OK) return false;
    const std::vector<uint8_t> header = readFile(writing);
    Encoder_Close(enc, 0);
    std::filesystem::remove(writing);
    writeFile(path, header);
    return !header.empty();
}

// The encoder's trace lines (its own and the codec library's) as the log has them: collected
// while a LogCapture lives, each without its line end, which the log takes off.
struct Trace {
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const LogCapture::Line& l : LogCapture::lines())
            if (l.level == LogLevel::Trace && l.subsystem == "encoder") out.push_back(l.text);
        return out;
    }
    static void clear() { LogCapture::clear(); }
    // Whether `text`, less any line end, is one of the lines.
    static bool contains(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        for (const std::string& l : lines())
            if (l == text) return true;
        return false;
    }
};

// The top-level boxes of an MP4 file, in order.
inline std::vector<std::string> topLevelBoxes(const std::string& path) {
    std::vector<std::string> names;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return names;
    uint8_t head[16];
    while (std::fread(head, 1, 8, f) == 8) {
        uint64_t size = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) |
                        (uint64_t(head[2]) << 8) | head[3];
        names.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
        uint64_t headBytes = 8;
        if (size == 1) {
            if (std::fread(head + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
            headBytes = 16;
        }
        if (size < headBytes || std::fseek(f, long(size - headBytes), SEEK_CUR) != 0) break;
    }
    std::fclose(f);
    return names;
}

inline size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

// One index, before the media, and no fragments: a movie that plays while it is still being read.
inline bool indexBeforeMedia(const std::string& path) {
    const std::vector<std::string> boxes = topLevelBoxes(path);
    const size_t moov = indexOf(boxes, "moov"), mdat = indexOf(boxes, "mdat");
    return moov < mdat && mdat < boxes.size() && indexOf(boxes, "moof") == boxes.size();
}

}  // namespace movietest
