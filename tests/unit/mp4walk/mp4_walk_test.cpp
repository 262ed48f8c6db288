// The MP4 track walk on real movies (from the encoder and from the ffmpeg tool), on layouts made
// from them by rewriting boxes, and on cut and garbage input; and kestrel-cli inspect.

#include "encoder/mp4_walk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/movie_test_util.h"

using namespace movietest;

namespace {

struct Size {
    int32_t w = 0, h = 0;
    bool operator==(const Size& o) const { return w == o.w && h == o.h; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) {
    return os << s.w << "x" << s.h;
}

// The walk over the first n bytes in memory, without its diagnostic lines.
Size walk(const uint8_t* bytes, size_t n) {
    Size s;
    if (n == 0) return s;
    FILE* f = fmemopen(const_cast<uint8_t*>(bytes), n, "rb");
    if (!f) return s;
    mp4_walk_stream(f, nullptr, &s.w, &s.h);
    std::fclose(f);
    return s;
}
Size walk(const std::vector<uint8_t>& bytes) {
    return walk(bytes.data(), bytes.size());
}

// The walk over a file, with the trace lines it logs.
Size walkFile(const std::string& path, std::string* out = nullptr) {
    Size s;
    const LogCapture log;
    EXPECT_EQ(find_mdhat_extension2(path.c_str(), &s.w, &s.h), 0);
    if (out) *out = log.text(LogLevel::Trace, "mp4");
    return s;
}

void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint32_t getBe32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::string typeAt(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? std::string(b.begin() + long(at), b.begin() + long(at) + 4) : "";
}
// Offset of the box header whose type is the last occurrence of `type`.
size_t lastBox(const std::vector<uint8_t>& b, const std::string& type) {
    auto it = std::find_end(b.begin(), b.end(), type.begin(), type.end());
    return it == b.end() ? 0 : size_t(it - b.begin()) - 4;
}

class Mp4Walk : public testing::Test {
  protected:
    static void SetUpTestSuite() { Encoder_SetTrace(); }

    // A movie from the encoder, the way the program makes them.
    std::string encoderMovie(int w, int h) {
        const std::string path =
            dir.file("enc-" + std::to_string(w) + "x" + std::to_string(h) + ".mp4");
        MovieEncoder enc;
        EXPECT_EQ(openMovie(enc, path, w, h), ENCODER_OK);
        feed(enc, 0.3, w, h);
        Encoder_Close(enc, 1);
        return path;
    }

    // A movie from the ffmpeg tool: a 64x48 picture and sound, in the order and layout asked for.
    std::string toolMovie(const std::string& name, const std::string& extra) {
        const std::string path = dir.file(name);
        const CommandResult r =
            run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=green:s=64x48:r=20:d=0.3 "
                "-f lavfi -i sine=f=440:r=8000:d=0.3 -c:v mpeg4 -c:a aac " +
                extra + " " + quote(path) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }

    TempDir dir;
};

TEST_F(Mp4Walk, MoviesFromTheEncoderInEveryPictureSize) {
    for (const Size want : {Size{320, 240}, Size{320, 416}, Size{240, 320}}) {
        SCOPED_TRACE(testing::Message() << want);
        const std::string path = encoderMovie(want.w, want.h);
        std::string out;
        EXPECT_EQ(walkFile(path, &out), want);
        EXPECT_EQ(out, "Total_len " + std::to_string(readFile(path).size()) + "\n");
    }
}

TEST_F(Mp4Walk, MoviesFromTheFfmpegTool) {
    struct Case {
        const char* name;
        const char* extra;
    };
    const Case cases[] = {
        {"plain.mp4", ""},
        {"faststart.mp4", "-movflags faststart"},
        {"sound-first.mp4", "-map 1:a -map 0:v"},
        {"sound-first-faststart.mp4", "-map 1:a -map 0:v -movflags faststart"},
        {"quicktime.mov", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = toolMovie(c.name, c.extra);
        EXPECT_EQ(walkFile(path), (Size{64, 48}));
    }
    // Faststart really puts the movie box first, and the sound track really comes first.
    const std::vector<uint8_t> fast = readFile(dir.file("faststart.mp4"));
    EXPECT_LT(lastBox(fast, "moov"), lastBox(fast, "mdat"));
    EXPECT_EQ(probeMovie(dir.file("sound-first.mp4")).streams.at(0).at("codec_type"), "audio");
}

// 64-bit sizes and sizes that run to the end of the file.
TEST_F(Mp4Walk, ExtendedAndToTheEndSizes) {
    const std::vector<uint8_t> movie = readFile(encoderMovie(320, 240));
    // This FFmpeg writes a 28-byte file type box, an 8-byte free box, then the media data.
    ASSERT_EQ(typeAt(movie, 4), "ftyp");
    ASSERT_EQ(getBe32(movie, 0), 28u);
    ASSERT_EQ(typeAt(movie, 32), "free");
    ASSERT_EQ(typeAt(movie, 40), "mdat");
    const size_t moov = lastBox(movie, "moov");
    ASSERT_EQ(getBe32(movie, moov) + moov, movie.size());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;

    // The free box and the 32-bit media data header become one 16-byte header with a 64-bit size.
    std::vector<uint8_t> wide = movie;
    const uint32_t mdat = getBe32(movie, 36);
    putBe32(wide, 28, 1);
    std::copy_n("mdat", 4, wide.begin() + 32);
    putBe32(wide, 36, 0);
    putBe32(wide, 40, mdat + 8);
    cases.push_back({"64-bit media data", wide});

    // The movie box with a 64-bit size.
    std::vector<uint8_t> wideMoov(movie.begin(), movie.begin() + long(moov));
    const uint32_t moovSize = getBe32(movie, moov);
    const uint8_t header[16] = {0,
                                0,
                                0,
                                1,
                                'm',
                                'o',
                                'o',
                                'v',
                                0,
                                0,
                                0,
                                0,
                                uint8_t((moovSize + 8) >> 24),
                                uint8_t((moovSize + 8) >> 16),
                                uint8_t((moovSize + 8) >> 8),
                                uint8_t(moovSize + 8)};
    wideMoov.insert(wideMoov.end(), header, header + 16);
    wideMoov.insert(wideMoov.end(), movie.begin() + long(moov) + 8, movie.end());
    cases.push_back({"64-bit movie box", wideMoov});

    // The last box running to the end of the file.
    std::vector<uint8_t> toEnd = movie;
    putBe32(toEnd, moov, 0);
    cases.push_back({"movie box to the end", toEnd});

    // Media data to the end is only allowed last: put it after the movie box.
    std::vector<uint8_t> mdatLast(movie.begin(), movie.begin() + 36);
    mdatLast.insert(mdatLast.end(), movie.begin() + long(moov), movie.end());
    std::vector<uint8_t> mdatBox(movie.begin() + 36, movie.begin() + long(moov));
    putBe32(mdatBox, 0, 0);
    mdatLast.insert(mdatLast.end(), mdatBox.begin(), mdatBox.end());
    cases.push_back({"media data last, to the end", mdatLast});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.bytes), (Size{320, 240}));
        const std::string path = dir.file("variant.mp4");
        writeFile(path, c.bytes);
        EXPECT_EQ(probeMovie(path).stream("video").at("width"), "320");  // still a movie
    }
}

TEST_F(Mp4Walk, DiagnosticLines) {
    const std::vector<uint8_t> movie = readFile(encoderMovie(320, 240));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string out;
    };
    const size_t moov = lastBox(movie, "moov");
    const Case cases[] = {
        {"71 bytes", {movie.begin(), movie.begin() + 71}, "Total_len 71\n"},
        {"no movie box",
         {movie.begin(), movie.begin() + long(moov)},
         "Total_len " + std::to_string(moov) + "\nread 6d 64 61 74\n"},
        {"empty", {}, "Total_len 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("diag.bin");
        writeFile(path, c.bytes);
        std::string out;
        EXPECT_EQ(walkFile(path, &out), Size{});
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    EXPECT_EQ(walkFile(dir.file("missing.mp4"), &out), Size{});
    EXPECT_EQ(out, "");
}

// Every cut of a movie gives nothing until the sample description is in the file, then the size.
TEST_F(Mp4Walk, CutMoviesGiveTheSizeOrNothing) {
    const std::string files[] = {encoderMovie(320, 416),
                                 toolMovie("cut.mp4", "-movflags faststart"),
                                 toolMovie("cut-sound-first.mp4", "-map 1:a -map 0:v")};
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> movie = readFile(path);
        const Size full = walk(movie);
        ASSERT_NE(full, Size{});
        // Every cut among the headers and through the movie box; a sample of cuts in the media.
        const size_t moov = lastBox(movie, "moov"), moovEnd = moov + getBe32(movie, moov);
        ASSERT_GT(moov, 0u);
        bool found = false;
        for (size_t n = 0; n <= movie.size();
             n += (n < 256 || (n + 16 >= moov && n <= moovEnd)) ? 1 : 509) {
            const Size got = walk(movie.data(), n);
            if (found) {
                ASSERT_EQ(got, full) << n;
            } else if (got != Size{}) {
                ASSERT_EQ(got, full) << n;
                ASSERT_GE(n, 72u);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

// Made-up boxes: sizes too small, too large, overflowing, endless chains; random bytes.
TEST_F(Mp4Walk, GarbageGivesNothingAndEnds) {
    auto box = [](uint32_t size, const char* type, std::vector<uint8_t> payload = {}) {
        std::vector<uint8_t> b(8 + payload.size());
        putBe32(b, 0, size);
        std::copy_n(type, 4, b.begin() + 4);
        std::copy(payload.begin(), payload.end(), b.begin() + 8);
        return b;
    };
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    std::vector<std::vector<uint8_t>> cases = {
        cat({box(4, "ftyp"), std::vector<uint8_t>(100, 0)}),            // smaller than a header
        cat({box(0xFFFFFFF0u, "ftyp"), std::vector<uint8_t>(100, 0)}),  // past the end
        cat({box(1, "mdat", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
             std::vector<uint8_t>(100, 0)}),  // 64-bit, huge
        cat({box(1, "mdat", {0, 0, 0, 0, 0, 0, 0, 8}), std::vector<uint8_t>(100, 0)}),  // < header
        cat({box(8, "free"), box(8, "free"), box(8, "free"), box(8, "free"), box(8, "free"),
             box(8, "free"), box(8, "free"), box(8, "free"), box(8, "free"), box(8, "free")}),
        cat({box(100, "moov",
                 cat({box(92, "trak", cat({box(84, "mdia", cat({box(0, "minf")}))}))}))}),
        cat({box(0, "moov",
                 cat({box(
                     0, "trak",
                     cat({box(0, "mdia",
                              cat({box(0, "hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e'}),
                                   box(0, "minf")}))}))})),
             std::vector<uint8_t>(40, 0)}),
    };
    std::vector<uint8_t> chain;  // a thousand empty tracks
    for (int i = 0; i < 1000; ++i) {
        auto t = box(8, "trak");
        chain.insert(chain.end(), t.begin(), t.end());
    }
    cases.push_back(cat({box(uint32_t(chain.size() + 8), "moov"), chain}));
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> r(size_t(72 + rng() % 2000));
        for (auto& b : r) b = uint8_t(rng());
        cases.push_back(r);
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(walk(cases[i]), Size{}) << i;
}

// A video track whose sample description is complete gives its size, wherever the bytes come from.
TEST_F(Mp4Walk, SmallestReadableMovie) {
    std::vector<uint8_t> stsd = {0, 0, 0, 0, 0, 0, 0, 1};  // version, flags, one entry
    std::vector<uint8_t> entry(36, 0);
    putBe32(entry, 0, 36);
    std::copy_n("mp4v", 4, entry.begin() + 4);
    entry[32] = 0x01, entry[33] = 0x40, entry[34] = 0x00, entry[35] = 0xF0;  // 320 x 240
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    auto wrap = [](const char* type, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> b(8 + payload.size());
        putBe32(b, 0, uint32_t(b.size()));
        std::copy_n(type, 4, b.begin() + 4);
        std::copy(payload.begin(), payload.end(), b.begin() + 8);
        return b;
    };
    const std::vector<uint8_t> vmhd = wrap("vmhd", std::vector<uint8_t>(12, 0));
    std::vector<uint8_t> minfPayload = vmhd;
    const std::vector<uint8_t> stbl = wrap("stbl", wrap("stsd", stsd));
    minfPayload.insert(minfPayload.end(), stbl.begin(), stbl.end());
    const std::vector<uint8_t> file =
        wrap("moov", wrap("trak", wrap("mdia", wrap("minf", minfPayload))));
    EXPECT_EQ(walk(file), (Size{320, 240}));

    // Without the video media header it is no video track.
    std::vector<uint8_t> noVideo = file;
    std::copy_n("xxxx", 4, noVideo.begin() + long(lastBox(noVideo, "vmhd")) + 4);
    EXPECT_EQ(walk(noVideo), Size{});
    // An entry too short to hold a picture size.
    std::vector<uint8_t> shortEntry = file;
    putBe32(shortEntry, lastBox(shortEntry, "mp4v"), 35);
    EXPECT_EQ(walk(shortEntry), Size{});
}

// Standard output holds the size and nothing else; a file without a video track is no movie.
TEST_F(Mp4Walk, InspectCommand) {
    const std::string cli = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel-cli";
    const std::string movie = encoderMovie(240, 320);
    const std::string garbage = dir.file("garbage.bin");
    writeFile(garbage, std::vector<uint8_t>(500, 7));
    // A named pipe would hold the command up for ever if it were opened like a file.
    const std::string pipe = dir.file("pipe.mp4");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    struct Case {
        std::string args;
        int status;
        std::string out;  // all of standard output
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {"inspect " + quote(movie), 0, "240x320\n", ""},
        {"inspect " + quote(toolMovie("tool.mp4", "-movflags faststart")), 0, "64x48\n", ""},
        {"inspect " + quote(toolMovie("sound.mp4", "-map 1:a")), 1, "", "is not a movie"},
        {"inspect " + quote(garbage), 1, "", "garbage.bin is not a movie"},
        {"inspect " + quote(dir.file("missing.mp4")), 1, "", "missing.mp4"},
        {"inspect " + quote(dir.path()), 1, "", "cannot open"},
        {"inspect " + quote(pipe), 1, "", "cannot open"},
        {"inspect", 2, "", "no file named"},
        {"inspect a b", 2, "", "one file only"},
        {"inspect --streams", 2, "", "no file named"},
        {"inspect --streams " + quote(garbage), 1, "", "garbage.bin is not a movie"},
        {"no-such-command", 2, "", "unknown command 'no-such-command'"},
        {"", 2, "", "no command given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string err = dir.file("err.txt");
        const CommandResult r = run("timeout 30 " + quote(cli) + " " + c.args + " 2>" + quote(err));
        const std::vector<uint8_t> errBytes = readFile(err);
        const std::string errText(errBytes.begin(), errBytes.end());
        EXPECT_EQ(r.status, c.status) << errText;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(errText.find(c.err), std::string::npos) << errText;
        // The walk's lines are for developers only.
        EXPECT_EQ(errText.find("Total_len"), std::string::npos) << errText;
    }
    // With --verbose they come, on standard error.
    const CommandResult verbose = run(quote(cli) + " --verbose inspect " + quote(movie) + " 2>&1");
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.out.find("mp4: Total_len " + std::to_string(readFile(movie).size()) + "\n"),
              std::string::npos)
        << verbose.out;
}

// With --streams, a line for each stream after the size, saying what ffprobe reads in it: codec
// and profile, picture size, form and rate or sound's rate and channels, bit rate, length and
// pictures.
TEST_F(Mp4Walk, InspectStreamsSayWhatTheProbeSees) {
    const std::string cli = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel-cli";
    const std::string h264 = toolMovie("h264.mp4", "-c:v libx264 -profile:v high -preset veryfast");
    for (const std::string& movie : {encoderMovie(240, 320), h264}) {
        SCOPED_TRACE(movie);
        const Movie probe = probeMovie(movie);
        ASSERT_EQ(probe.status, 0);
        std::string want =
            probe.stream("video").at("width") + "x" + probe.stream("video").at("height") + "\n";
        for (const auto& stream : probe.streams) {
            const auto field = [&](const char* name) { return stream.at(name); };
            const std::string codec = field("codec_name");
            const bool video = field("codec_type") == "video";
            std::string line = video ? "video: " : "sound: ";
            line += codec == "h264"    ? "H.264"
                    : codec == "mpeg4" ? "MPEG-4 Part 2"
                    : codec == "aac"   ? "AAC"
                                       : codec;
            const std::string profile = field("profile");
            line +=
                ", " + profile + (profile.find("rofile") == std::string::npos ? " profile" : "");
            char text[200];
            if (video) {
                const std::string rate = field("r_frame_rate");
                const double fps = std::stod(rate) / std::stod(rate.substr(rate.find('/') + 1));
                std::snprintf(text, sizeof text, ", %sx%s, %s, %.4g pictures a second",
                              field("width").c_str(), field("height").c_str(),
                              field("pix_fmt").c_str(), fps);
            } else {
                std::snprintf(text, sizeof text, ", %s Hz, %s channel%s",
                              field("sample_rate").c_str(), field("channels").c_str(),
                              field("channels") == "1" ? "" : "s");
            }
            line += text;
            std::snprintf(text, sizeof text, ", %lld kbit/s, %.3f s",
                          std::stoll(field("bit_rate")) / 1000, std::stod(field("duration")));
            line += text;
            if (video) line += ", " + field("nb_frames") + " pictures";
            want += line + "\n";
        }
        const CommandResult r = run(quote(cli) + " inspect --streams " + quote(movie));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
    }
    EXPECT_NE(run(quote(cli) + " inspect --streams " + quote(h264))
                  .out.find("video: H.264, High profile, 64x48, yuv420p, 20 pictures a second"),
              std::string::npos);
}

}  // namespace
