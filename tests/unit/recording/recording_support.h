#pragma once
// What the recording tests share: a Qt application object with HOME in a scratch folder, an
// owner whose media folder is that scratch folder, readers for a project folder's files, and
// ffprobe's view of a movie's packets.

#include <gtest/gtest.h>
#include "tests/support/fixed_owner.h"

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/owner.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "tests/support/movie_sync.h"
#include "tests/support/movie_test_util.h"
#include "tests/support/scratch.h"

namespace rectest {

namespace fs = std::filesystem;

// HOME (and so ~/Media) in a scratch folder, then the Qt application object the devices need.
class RecordingEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<testsupport::ScratchDir>();
        setenv("HOME", home_->path().c_str(), 1);
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "kestrel-recording-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QGuiApplication>(argc, argv);
        createMediaDirectories();
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }

  private:
    std::unique_ptr<testsupport::ScratchDir> home_;
    std::unique_ptr<QGuiApplication> app_;
};

// Settings and a media folder of the test's own.
using TestOwner = FixedOwner;

// Serves the thread's events (the main thread's Qt loop) until `done` or the timeout.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        runCurrentLoopFor(0.01);
    }
    return true;
}

// The files of a media folder whose names end with `suffix`.
inline std::vector<std::string> filesEndingWith(const std::string& folder,
                                                const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int64_t le64(const uint8_t* p) {
    return int64_t(uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32);
}

struct StoredFrame {
    int64_t time = 0;     // 100 ns units since time zero
    double lumaMean = 0;  // of the Y plane
};

// Every frame record of a project, in file order (video-1.dat, video-1001.dat, ...).
// `complete` is cleared when a file does not hold whole records.
inline std::vector<StoredFrame> readStoredFrames(const std::string& folder, int width, int height,
                                                 int frameBytes, bool* complete) {
    std::vector<StoredFrame> frames;
    *complete = true;
    const size_t record = 8 + size_t(frameBytes);
    for (int first = 1;; first += 1000) {
        const std::string path = folder + "/video-" + std::to_string(first) + ".dat";
        if (!fs::exists(path)) break;
        const std::vector<uint8_t> bytes = testsupport::readBytes(path);
        if (bytes.size() % record != 0) *complete = false;
        for (size_t at = 0; at + record <= bytes.size(); at += record) {
            StoredFrame f;
            f.time = le64(&bytes[at]);
            double sum = 0;
            const size_t luma = size_t(width) * size_t(height);
            for (size_t i = 0; i < luma; ++i) sum += bytes[at + 8 + i];
            f.lumaMean = sum / double(luma);
            frames.push_back(f);
        }
    }
    return frames;
}

inline std::vector<int16_t> readSamples(const std::string& path) {
    const std::vector<uint8_t> bytes = testsupport::readBytes(path);
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return s;
}

struct TimedPacket {
    double pts = 0;       // seconds
    double duration = 0;  // seconds
};

// One stream's packets ("v:0", "a:0") as ffprobe times them. With `sampleTable`, the edit list
// is ignored: times start at 0 and durations are the container's own (ffprobe cuts the last
// picture short when it applies an edit list that starts with an empty edit).
inline std::vector<TimedPacket> timedPackets(const std::string& movie, const std::string& stream,
                                             bool sampleTable = false) {
    std::vector<TimedPacket> out;
    std::istringstream lines(movietest::run("ffprobe -v error " +
                                            std::string(sampleTable ? "-ignore_editlist 1 " : "") +
                                            "-select_streams " + stream +
                                            " -show_entries packet=pts_time,duration_time -of "
                                            "csv=p=0 " +
                                            movietest::quote(movie) + " 2>/dev/null")
                                 .out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2)
            out.push_back({pts, duration});
    }
    return out;
}

// What is wrong with a live-road movie of the test pattern and tone, which holds at least
// `minimumPictures`: one picture per 1.024 s of sound, where its stretch begins, showing what the
// camera showed at the stretch's first sample: a flash (the first 150 ms of a second, and the
// 33 ms the pattern's picture of then stays) where a beep sounds or began by then, to
// within the sound's step and the sources' jitter.
// `flashes` gets how many pictures fell on a flash. Empty when nothing is wrong.
inline std::string liveStretchFaults(const std::string& movie, size_t minimumPictures,
                                     size_t* flashes) {
    const auto video = timedPackets(movie, "v:0");
    const synccheck::DecodedMovie decoded = synccheck::decodeMovie(movie);
    const synccheck::SyncReport marks = synccheck::measureSync(movie);
    *flashes = 0;
    if (!decoded.error.empty()) return decoded.error;
    if (video.size() < minimumPictures || decoded.pictureLuma.size() != video.size())
        return std::to_string(video.size()) + " pictures, " +
               std::to_string(decoded.pictureLuma.size()) + " decoded";
    const auto loudAt = [&](double t) {
        const long at = std::lround((t - decoded.soundStart) * 8000);
        for (long i = std::max(0L, at - 4); i <= at + 4 && i < long(decoded.sound.size()); ++i)
            if (std::abs(int(decoded.sound[size_t(i)])) >= 1500) return true;
        return false;
    };
    std::string faults;
    for (size_t k = 0; k < video.size(); ++k) {
        const double stretch = double(k) * 1.024;
        if (std::fabs(video[k].pts - std::floor(double(k) * 20.48) / 20) > 1e-6)
            faults +=
                "picture " + std::to_string(k) + " at " + std::to_string(video[k].pts) + " s\n";
        const bool white = decoded.pictureLuma[k] > 200;
        *flashes += white;
        // A stretch that begins within the sound's step and the sources' jitter of a beep's
        // onset may show the picture from either side of it.
        const double edge = synccheck::kSoundStep + synccheck::kSourceJitter;
        if (loudAt(stretch) && !white) {
            // Where in the beep the stretch begins: a fit's error at its edge, or a lost picture.
            double into = 0, left = 0;
            while (into < 0.3 && loudAt(stretch - into - 0.001)) into += 0.001;
            while (left < 0.3 && loudAt(stretch + left + 0.001)) left += 0.001;
            if (into > edge)
                faults += "a beep at " + std::to_string(stretch) + " s (" +
                          std::to_string(int(std::lround(into * 1000))) + " ms into it, " +
                          std::to_string(int(std::lround(left * 1000))) +
                          " ms before its end), no flash\n";
        }
        // A beep that began before the movie has no onset in it.
        const bool began = loudAt(stretch) || stretch < 0.19 ||
                           std::any_of(marks.beeps.begin(), marks.beeps.end(), [&](double b) {
                               return b <= stretch + edge && b >= stretch - 0.19;
                           });
        if (white && !began) faults += "a flash at " + std::to_string(stretch) + " s, no beep\n";
    }
    return faults;
}

// The movie's sound decoded as interleaved stereo 16-bit samples.
inline std::vector<int16_t> decodeStereo(const std::string& movie) {
    const std::string bytes =
        movietest::run("ffmpeg -nostdin -v error -i " + movietest::quote(movie) +
                       " -map 0:a:0 -ac 2 -f s16le - 2>/dev/null")
            .out;
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    return s;
}

// The movie's pictures decoded as 8-bit grey, `width` x `height` each, in the order of its
// packets (the codec has no reordering).
inline std::vector<std::vector<uint8_t>> decodeGrey(const std::string& movie, int width,
                                                    int height) {
    const std::string bytes =
        movietest::run("ffmpeg -nostdin -v error -i " + movietest::quote(movie) +
                       " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null")
            .out;
    std::vector<std::vector<uint8_t>> pictures;
    const size_t size = size_t(width) * size_t(height);
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
    return pictures;
}

// Root mean square, peak and zero-crossing frequency (at `rate`) of a stretch of sound.
struct SoundLevel {
    double rms = 0;
    int peak = 0;
    double frequency = 0;
};
inline SoundLevel measure(const std::vector<int16_t>& s, size_t begin, size_t end,
                          double rate = 8000) {
    SoundLevel l;
    double squares = 0;
    uint64_t crossings = 0;
    for (size_t i = begin; i < end; ++i) {
        squares += double(s[i]) * s[i];
        l.peak = std::max(l.peak, std::abs(int(s[i])));
        if (i > begin && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    const double n = double(end - begin);
    if (n > 0) {
        l.rms = std::sqrt(squares / n);
        l.frequency = double(crossings) / 2 / (n / rate);
    }
    return l;
}

inline bool testSoundServerRunning() {
    const char* flag = std::getenv("KESTREL_TEST_AUDIO_SERVER");
    const char* server = std::getenv("PULSE_SERVER");
    if (!flag || std::string(flag) != "1" || !server) return false;
    const std::string s(server);
    return s.rfind("unix:", 0) == 0 && fs::exists(s.substr(5));
}

}  // namespace rectest
