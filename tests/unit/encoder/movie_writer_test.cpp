// The camera movie writer: H.264 and AAC in MP4 fragments while recording, one index at the
// front once finished. ffprobe and ffmpeg judge the movies.

#include "encoder/movie_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "encoder/movie_check.h"
#include "platform/ffmpeg_ptr.h"
#include "tests/support/child_process.h"
#include "tests/support/movie_sync.h"
#include "tests/support/movie_test_util.h"
#include "tests/support/small_disk.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace movietest;

namespace {

using FramePtr = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;

// A planar 4:2:0 picture in a frame of the library's own, its rows padded as a converter's are.
FramePtr frameOf(const std::vector<uint8_t>& planar, int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 64) < 0) return nullptr;
    const int cw = w / 2, ch = h / 2;
    const uint8_t* src[3] = {planar.data(), planar.data() + size_t(w) * h,
                             planar.data() + size_t(w) * h + size_t(cw) * ch};
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? ch : h); ++y)
            std::memcpy(f->data[p] + size_t(y) * f->linesize[p], src[p] + size_t(y) * (p ? cw : w),
                        size_t(p ? cw : w));
    return f;
}

// Pictures nothing can be predicted in: every encoder spends all it may on them.
FramePtr noiseFrame(int w, int h, uint32_t seed) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    for (uint8_t& b : p) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return frameOf(p, w, h);
}

// `count` frames of a 440 Hz tone at `rate` in `channels`, from frame `start`.
std::vector<int16_t> toneAt(int rate, int channels, int count, int64_t start) {
    std::vector<int16_t> s(size_t(count) * channels);
    for (int i = 0; i < count; ++i) {
        const auto v =
            int16_t(std::lround(9000 * std::sin(2 * M_PI * 440 * double(start + i) / rate)));
        for (int c = 0; c < channels; ++c) s[size_t(i) * channels + c] = v;
    }
    return s;
}

MovieWriterSettings settingsFor(const std::string& path, int w, int h, int fps = 30,
                                int quality = 2, int channels = 1, int soundRate = 8000) {
    MovieWriterSettings s;
    s.path = path;
    s.width = w;
    s.height = h;
    s.framesPerSecond = fps;
    s.imageQuality = quality;
    s.soundChannels = channels;
    s.soundRate = soundRate;
    return s;
}

struct Fed {
    int64_t pictures = 0;
    double soundSeconds = 0;
    bool refused = false;  // an add* call returned false
};

// Submits `seconds` of the moving pattern and of the tone as a recording does: the pictures
// from one thread and the sound from another, at once. Pictures take the indexes from
// `firstIndex` up to the end.
Fed feedMovie(MovieWriter& movie, const MovieWriterSettings& s, double seconds,
              int64_t firstIndex = 0) {
    Fed fed;
    std::atomic<bool> refused{false};
    const int64_t end = std::llround(seconds * s.framesPerSecond);
    std::thread pictures([&] {
        for (int64_t i = firstIndex; i < end; ++i) {
            const FramePtr f = frameOf(picture(s.width, s.height, int(i)), s.width, s.height);
            if (!movie.addPicture(*f, i)) refused = true;
        }
    });
    const int64_t total = std::llround(seconds * s.soundRate);
    const int block = s.soundRate / 50;
    for (int64_t done = 0; done < total;) {
        const int n = int(std::min<int64_t>(block, total - done));
        if (!movie.addSound(toneAt(s.soundRate, s.soundChannels, n, done).data(), n))
            refused = true;
        done += n;
    }
    pictures.join();
    fed.pictures = std::max<int64_t>(0, end - firstIndex);
    fed.soundSeconds = double(total) / s.soundRate;
    fed.refused = refused;
    return fed;
}

// The decoded pictures of the first video stream: which are key pictures, and where each
// starts and ends (seconds).
struct Pictures {
    std::vector<int> keys;  // indexes of the key pictures in presentation order
    int count = 0;
    double first = -1, end = -1;
};
Pictures decodedPictures(const std::string& path) {
    Pictures p;
    std::istringstream lines(
        run("ffprobe -v error -select_streams v:0 -show_entries "
            "frame=key_frame,best_effort_timestamp_time,pkt_duration_time,pict_type -of csv=p=0 " +
            quote(path) + " 2>/dev/null")
            .out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        if (f.size() < 4) continue;
        if (f[0] == "1" && f[3] == "I") p.keys.push_back(p.count);
        const double t = std::atof(f[1].c_str());
        if (p.count == 0) p.first = t;
        p.end = std::max(p.end, t + std::atof(f[2].c_str()));
        ++p.count;
    }
    return p;
}

// A finished movie as asked: its streams, its pictures with a key picture at least every two
// seconds, its sound as long as submitted (up to one AAC frame of silence more), and its index
// in front of the media.
void expectFinishedMovie(const std::string& path, const MovieWriterSettings& s, const Fed& fed) {
    const Movie m = probeMovie(path);
    ASSERT_EQ(m.status, 0);
    const auto video = m.stream("video");
    const auto audio = m.stream("audio");
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("profile"), "High");
    EXPECT_EQ(video.at("pix_fmt"), "yuv420p");
    EXPECT_EQ(number(video, "width"), s.width);
    EXPECT_EQ(number(video, "height"), s.height);
    EXPECT_EQ(video.at("avg_frame_rate"), std::to_string(s.framesPerSecond) + "/1");
    EXPECT_EQ(audio.at("codec_name"), "aac");
    EXPECT_EQ(number(audio, "sample_rate"), s.movieSoundRate);
    EXPECT_EQ(number(audio, "channels"), s.soundChannels);

    const Pictures p = decodedPictures(path);
    EXPECT_EQ(p.count, fed.pictures);
    EXPECT_NEAR(p.first, 0, 1e-6);
    EXPECT_NEAR(p.end, double(fed.pictures) / s.framesPerSecond, 1e-3);
    ASSERT_FALSE(p.keys.empty());
    EXPECT_EQ(p.keys.front(), 0);
    std::vector<int> starts = p.keys;
    starts.push_back(p.count);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_LE(starts[i] - starts[i - 1], 2 * s.framesPerSecond)
            << "after picture " << starts[i - 1];

    const double frame = 1024.0 / s.movieSoundRate;
    const double sound = decodedSeconds(path, s.movieSoundRate);
    EXPECT_GE(sound, fed.soundSeconds - 0.001);
    EXPECT_LE(sound, fed.soundSeconds + frame + 0.001);

    const std::vector<std::string> boxes = topLevelBoxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov < mdat && mdat != boxes.end()) << ::testing::PrintToString(boxes);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_TRUE(decodesCleanly(path));
}

class MovieWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(movieWriterAvailable(&why)) << why;
    }
    TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Finished movies

struct Shape {
    int width, height, fps, quality, channels, soundRate;
};

TEST_F(MovieWriterTest, FinishedMoviesAreWhatWasAsked) {
    const Shape shapes[] = {
        {640, 480, 30, 1, 1, 8000},
        {1280, 720, 30, 3, 2, 8000},
        {176, 144, 15, 0, 2, 44100},
    };
    for (const Shape& c : shapes) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string path = dir.file("movie.mp4");
        const MovieWriterSettings s =
            settingsFor(path, c.width, c.height, c.fps, c.quality, c.channels, c.soundRate);
        std::string why;
        auto movie = MovieWriter::open(s, &why);
        ASSERT_NE(movie, nullptr) << why;
        const Fed fed = feedMovie(*movie, s, 2.5);
        EXPECT_FALSE(fed.refused);
        EXPECT_EQ(movie->finishedFraction(), 0.0);
        ASSERT_TRUE(movie->finish(2.5));
        EXPECT_EQ(movie->finishedFraction(), 1.0);
        EXPECT_FALSE(movie->writeFailed());
        EXPECT_EQ(movie->picturesWritten(), fed.pictures);
        expectFinishedMovie(path, s, fed);
    }
}

// Pictures stay at their time: the camera's first picture may come after the sound began, and
// the last picture lasts to where it was asked to end. A movie without a picture is its sound.
TEST_F(MovieWriterTest, PicturesKeepTheirTimes) {
    struct Case {
        int64_t firstIndex;
        double videoEnd;     // finish()'s argument
        double wantedFirst;  // where the pictures start, -1: no picture stream
        double wantedEnd;
    };
    const Case cases[] = {
        {0, -1, 0, 2.0},      // the last picture lasts one period
        {15, 2.5, 0.5, 2.5},  // a late first picture
        {0, 2.8, 0, 2.8},     // the last picture held past its period (ends fall on the periods)
        {60, -1, -1, -1},     // no picture at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("first " + std::to_string(c.firstIndex) + ", end " +
                     std::to_string(c.videoEnd));
        const std::string path = dir.file("times.mp4");
        const MovieWriterSettings s = settingsFor(path, 320, 240);
        std::string why;
        auto movie = MovieWriter::open(s, &why);
        ASSERT_NE(movie, nullptr) << why;
        const Fed fed = feedMovie(*movie, s, 2.0, c.firstIndex);
        ASSERT_TRUE(movie->finish(c.videoEnd));
        const Pictures p = decodedPictures(path);
        EXPECT_EQ(p.count, fed.pictures);
        if (c.wantedFirst >= 0) {
            EXPECT_NEAR(p.first, c.wantedFirst, 1e-6);
            EXPECT_NEAR(p.end, c.wantedEnd, 1e-3);
        } else {
            EXPECT_TRUE(probeMovie(path).stream("video").empty());
        }
        EXPECT_NEAR(number(probeMovie(path).stream("audio"), "start_time"), 0, 1e-6);
        EXPECT_GE(decodedSeconds(path, s.movieSoundRate), 2.0 - 0.001);
        EXPECT_TRUE(decodesCleanly(path));
    }
}

// Two movies at once, each with its own two threads: nothing of one reaches the other.
TEST_F(MovieWriterTest, TwoMoviesAtOnceAreEachWhole) {
    const MovieWriterSettings a = settingsFor(dir.file("a.mp4"), 640, 360, 30, 2, 1);
    const MovieWriterSettings b = settingsFor(dir.file("b.mp4"), 320, 240, 15, 0, 2);
    std::string why;
    auto first = MovieWriter::open(a, &why);
    ASSERT_NE(first, nullptr) << why;
    auto second = MovieWriter::open(b, &why);
    ASSERT_NE(second, nullptr) << why;
    Fed fedA, fedB;
    std::thread other([&] { fedB = feedMovie(*second, b, 2.5); });
    fedA = feedMovie(*first, a, 2.5);
    other.join();
    ASSERT_TRUE(first->finish(2.5));
    ASSERT_TRUE(second->finish(2.5));
    {
        SCOPED_TRACE("a");
        expectFinishedMovie(a.path, a, fedA);
    }
    {
        SCOPED_TRACE("b");
        expectFinishedMovie(b.path, b, fedB);
    }
}

// Sound and pictures in step, finished or not: a white picture and a beep at each whole second
// start together (AAC's first packet lies before time zero, x264 hands pictures out late).
TEST_F(MovieWriterTest, SoundAndPicturesKeepInStep) {
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "left unfinished");
        const std::string path = dir.file("sync.mp4");
        MovieWriterSettings s = settingsFor(path, 320, 240);
        s.fragmentMicroseconds = 500000;
        const int seconds = 4;
        {
            auto movie = MovieWriter::open(s, nullptr);
            ASSERT_NE(movie, nullptr);
            std::thread pictures([&] {
                for (int i = 0; i < seconds * s.framesPerSecond; ++i) {
                    std::vector<uint8_t> p = picture(s.width, s.height, i);
                    // The pattern is darker than a flash; a flash is white (chroma as it is).
                    const bool flash = i > 0 && i % s.framesPerSecond < 2;
                    std::fill_n(p.begin(), s.width * s.height, uint8_t(flash ? 235 : 60));
                    movie->addPicture(*frameOf(p, s.width, s.height), i);
                }
            });
            const int block = s.soundRate / 50;
            for (int done = 0; done < seconds * s.soundRate; done += block) {
                std::vector<int16_t> sound = toneAt(s.soundRate, 1, block, done);
                for (int i = 0; i < block; ++i) {
                    // A 1 kHz beep for the first tenth of each whole second after the first.
                    const int t = done + i;
                    sound[size_t(i)] = t >= s.soundRate && t % s.soundRate < s.soundRate / 10
                                           ? int16_t(t % 8 < 4 ? 12000 : -12000)
                                           : 0;
                }
                movie->addSound(sound.data(), block);
            }
            pictures.join();
            if (finished) {
                ASSERT_TRUE(movie->finish(seconds));
            }
        }
        const synccheck::SyncReport r = synccheck::measureSync(path);
        ASSERT_TRUE(r.error.empty()) << r.error;
        EXPECT_GE(r.offsets.size(), finished ? 3u : 2u);
        for (double offset : r.offsets) EXPECT_LT(std::fabs(offset), 0.005) << offset;
    }
}

// ---------------------------------------------------------------------------------------------
// A movie never finished

// What a movie left unfinished holds, read by ffprobe: pictures, and where the sound ends.
struct Leftover {
    int pictures = 0;
    double soundEnd = 0;
    int status = -1;
};
Leftover readLeftover(const std::string& path) {
    Leftover l;
    l.status = probeMovie(path).status;
    l.pictures = decodedPictures(path).count;
    std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries "
                                 "packet=pts_time,duration_time -of csv=p=0 " +
                                 quote(path) + " 2>/dev/null")
                                 .out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        l.soundEnd =
            std::max(l.soundEnd, std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1));
    }
    return l;
}

// Killed or dropped unfinished, a movie keeps every fragment it had ended: all it was given
// but the last fragment's time (and what x264 still held back).
// The rewrite that finishes a movie tells how much of it has been read, rising to all of it,
// for a bar to follow.
TEST_F(MovieWriterTest, RewriteTellsHowFarItHasCome) {
    const std::string path = dir.file("fragments.mp4");
    const MovieWriterSettings s = settingsFor(path, 640, 480);
    {
        std::string why;
        auto movie = MovieWriter::open(s, &why);
        ASSERT_NE(movie, nullptr) << why;
        feedMovie(*movie, s, 4.0);
    }  // left in its fragments
    std::vector<double> heard;
    std::string why;
    ASSERT_TRUE(Encoder_Defragment(path.c_str(), -1, &why, [&](double read) {
        heard.push_back(read);
    })) << why;
    ASSERT_GE(heard.size(), 10u);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_GE(heard.front(), 0.0);
    EXPECT_LT(heard.front(), 0.5);
    EXPECT_GT(heard.back(), 0.9);
    EXPECT_LE(heard.back(), 1.0);
}

TEST_F(MovieWriterTest, UnfinishedMovieKeepsItsFlushedFragments) {
    enum class End { KilledIdle, KilledWhileWriting, DroppedUnfinished };
    const std::pair<End, const char*> ends[] = {{End::KilledIdle, "killed idle"},
                                                {End::KilledWhileWriting, "killed while writing"},
                                                {End::DroppedUnfinished, "dropped unfinished"}};
    for (const auto& [end, name] : ends) {
        SCOPED_TRACE(name);
        const std::string path = dir.file("unfinished.mp4");
        const MovieWriterSettings s = settingsFor(path, 320, 240);
        const double fragment = double(s.fragmentMicroseconds) / 1e6;
        const double seconds = 3.0;  // given before the movie is left (killed while writing: more)
        int64_t written = 0;
        double soundGiven = 0;
        if (end == End::DroppedUnfinished) {
            std::string why;
            auto movie = MovieWriter::open(s, &why);
            ASSERT_NE(movie, nullptr) << why;
            soundGiven = feedMovie(*movie, s, seconds).soundSeconds;
            written = movie->picturesWritten();
        } else {
            // The child reports the pictures it has written, while writing after each picture;
            // killed idle it has stopped first, so no fragment can be on its way to the file.
            int report[2];
            ASSERT_EQ(pipe(report), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(report[0]);
                auto movie = MovieWriter::open(s, nullptr);
                if (!movie) _exit(3);
                const double given = end == End::KilledIdle ? seconds : 60.0;
                std::thread pictures([&] {
                    for (int64_t i = 0; i < std::llround(given * s.framesPerSecond); ++i) {
                        const FramePtr f =
                            frameOf(picture(s.width, s.height, int(i)), s.width, s.height);
                        movie->addPicture(*f, i);
                        const std::string line = std::to_string(movie->picturesWritten()) + "\n";
                        if (end == End::KilledWhileWriting &&
                            write(report[1], line.data(), line.size()) < 0)
                            _exit(4);
                    }
                });
                const int block = s.soundRate / s.framesPerSecond;
                for (int64_t done = 0; done < int64_t(given * s.soundRate); done += block)
                    movie->addSound(toneAt(s.soundRate, 1, block, done).data(), block);
                pictures.join();
                const std::string line = std::to_string(movie->picturesWritten()) + "\n";
                if (write(report[1], line.data(), line.size()) < 0) _exit(4);
                pause();
                _exit(5);
            }
            close(report[1]);
            std::string text;
            // Killed while writing: once a second and a half of pictures are in the container.
            const bool reported =
                testsupport::readLines(report[0], &text, [&](const std::string& l) {
                    written = std::atoll(l.c_str());
                    return end == End::KilledIdle || written >= 45;
                });
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            close(report[0]);
            ASSERT_TRUE(reported) << "the child ended first: " << text;
            ASSERT_TRUE(WIFSIGNALED(status));
            soundGiven = seconds;
        }
        const Leftover l = readLeftover(path);
        ASSERT_EQ(l.status, 0);
        EXPECT_GE(l.pictures, written - std::llround(fragment * s.framesPerSecond)) << written;
        if (end != End::KilledWhileWriting) {
            // Short of the sound given by the fragment not ended and by what the AAC encoder
            // and its queue hold: its delay, a frame waiting, a frame filling.
            EXPECT_GE(l.soundEnd, soundGiven - fragment - 3 * 1024.0 / s.movieSoundRate);
            // Nothing cut short at its end.
            EXPECT_TRUE(decodesCleanly(path));
        }
        EXPECT_GE(l.pictures, std::llround(1.0 * s.framesPerSecond));
        EXPECT_GE(l.soundEnd, 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// A full disk

// The disk fills while the movie is written: the writer says so, takes nothing more, and what
// it had flushed stays a movie.
TEST_F(MovieWriterTest, FullDiskStopsTheMovie) {
    testsupport::SmallDisk disk(256 * 1024);
    ASSERT_TRUE(disk.mounted()) << "a tmpfs cannot be mounted here";
    const std::string path = disk.path() + "/full.mp4";
    const MovieWriterSettings s = settingsFor(path, 640, 480, 30, 3);
    std::string why;
    auto movie = MovieWriter::open(s, &why);
    ASSERT_NE(movie, nullptr) << why;
    const auto sound = toneAt(s.soundRate, 1, s.soundRate / s.framesPerSecond, 0);
    int64_t i = 0;
    for (; i < 60 * s.framesPerSecond && !movie->writeFailed(); ++i) {
        const FramePtr f = frameOf(picture(s.width, s.height, int(i)), s.width, s.height);
        movie->addPicture(*f, i);
        movie->addSound(sound.data(), s.soundRate / s.framesPerSecond);
    }
    ASSERT_TRUE(movie->writeFailed()) << i << " pictures fitted";
    const FramePtr f = frameOf(picture(s.width, s.height, 0), s.width, s.height);
    EXPECT_FALSE(movie->addPicture(*f, i));
    EXPECT_FALSE(movie->addSound(sound.data(), s.soundRate / s.framesPerSecond));
    const int64_t pictures = movie->picturesWritten();
    EXPECT_FALSE(movie->finish(double(i) / s.framesPerSecond));
    EXPECT_EQ(movie->picturesWritten(), pictures);
    EXPECT_EQ(probeMovie(path).status, 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

// Room for the movie in fragments but not for its rewrite: the movie stays as it was written,
// whole, which is no failure of the recording (the next start tries the rewrite again).
TEST_F(MovieWriterTest, NoRoomForTheRewriteKeepsTheFragments) {
    // The same movie, written once where there is room, says how much the fragments take.
    const auto write = [&](const std::string& path) {
        const MovieWriterSettings s = settingsFor(path, 320, 240);
        auto movie = MovieWriter::open(s, nullptr);
        if (!movie) return false;
        for (int i = 0; i < 30; ++i) {
            const FramePtr f = frameOf(picture(s.width, s.height, i), s.width, s.height);
            movie->addSound(toneAt(s.soundRate, 1, 800, int64_t(i) * 800).data(), 800);
            movie->addPicture(*f, i);
        }
        return movie->finish(1.0);
    };
    ASSERT_TRUE(write(dir.file("roomy.mp4")));
    const auto size = std::filesystem::file_size(dir.file("roomy.mp4"));
    testsupport::SmallDisk disk(size * 3 / 2);
    ASSERT_TRUE(disk.mounted()) << "a tmpfs cannot be mounted here";
    const std::string path = disk.path() + "/tight.mp4";
    EXPECT_TRUE(write(path)) << "the movie is whole, in its fragments";
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    const std::vector<std::string> boxes = topLevelBoxes(path);
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
    EXPECT_EQ(decodedPictures(path).count, 30);
    EXPECT_TRUE(decodesCleanly(path));
}

// ---------------------------------------------------------------------------------------------
// Quality

TEST_F(MovieWriterTest, QualityRowsAndCeilingsRise) {
    for (int row = 0; row < 3; ++row) {
        EXPECT_GT(movieQualityLevel(row), movieQualityLevel(row + 1));
        EXPECT_LT(movieMaxKbps(1280, 720, row), movieMaxKbps(1280, 720, row + 1));
        EXPECT_LT(movieMaxKbps(160, 120, row), movieMaxKbps(160, 120, row + 1));
    }
    EXPECT_EQ(movieQualityLevel(-1), movieQualityLevel(0));
    EXPECT_EQ(movieQualityLevel(9), movieQualityLevel(3));
    for (int row = 0; row < 4; ++row) {
        // The ceiling follows the pixel count, down to a floor that still shows a picture.
        EXPECT_NEAR(movieMaxKbps(1920, 1080, row), 2.25 * movieMaxKbps(1280, 720, row), 1);
        EXPECT_GE(movieMaxKbps(160, 120, row), 300);
        EXPECT_LE(movieMaxKbps(640, 480, row), movieMaxKbps(1280, 720, row));
    }
}

// The bytes of the video stream.
int64_t videoBytes(const std::string& path) {
    std::istringstream lines(run("ffprobe -v error -select_streams v:0 -show_entries packet=size "
                                 "-of csv=p=0 " +
                                 quote(path) + " 2>/dev/null")
                                 .out);
    int64_t total = 0;
    for (std::string line; std::getline(lines, line);) total += std::atoll(line.c_str());
    return total;
}

// The same pictures take more bytes at each higher row.
TEST_F(MovieWriterTest, HigherRowsSpendMoreOnTheSamePictures) {
    int64_t previous = 0;
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const std::string path = dir.file("row" + std::to_string(row) + ".mp4");
        const MovieWriterSettings s = settingsFor(path, 640, 480, 30, row);
        auto movie = MovieWriter::open(s, nullptr);
        ASSERT_NE(movie, nullptr);
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(movie->addPicture(*frameOf(picture(640, 480, i), 640, 480), i));
        ASSERT_TRUE(movie->finish(2.0));
        const int64_t bytes = videoBytes(path);
        EXPECT_GT(bytes, previous);
        previous = bytes;
    }
}

// Pictures nothing can be predicted in would take any rate: each row's ceiling holds them, as
// far as its buffer allows, and it is the ceiling that does (the rate comes near it).
TEST_F(MovieWriterTest, CeilingHoldsTheRate) {
    const double seconds = 3;
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const std::string path = dir.file("noise.mp4");
        const MovieWriterSettings s = settingsFor(path, 320, 240, 30, row);
        auto movie = MovieWriter::open(s, nullptr);
        ASSERT_NE(movie, nullptr);
        for (int i = 0; i < seconds * s.framesPerSecond; ++i)
            ASSERT_TRUE(movie->addPicture(*noiseFrame(320, 240, uint32_t(i)), i));
        ASSERT_TRUE(movie->finish(seconds));
        const double kbit = double(videoBytes(path)) * 8 / 1000;
        const double ceiling = movieMaxKbps(320, 240, row);
        EXPECT_LE(kbit, ceiling * seconds + 2 * ceiling);
        EXPECT_GE(kbit, ceiling * seconds / 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(MovieWriterTest, RefusesWhatItCannotWrite) {
    struct Bad {
        const char* what;
        MovieWriterSettings settings;
    };
    std::vector<Bad> bad = {
        {"odd width", settingsFor(dir.file("a.mp4"), 321, 240)},
        {"no height", settingsFor(dir.file("a.mp4"), 320, 0)},
        {"three channels", settingsFor(dir.file("a.mp4"), 320, 240, 30, 2, 3)},
        {"no such folder", settingsFor(dir.file("none/a.mp4"), 320, 240)},
        {"a folder", settingsFor(dir.path(), 320, 240)},
    };
    for (const Bad& b : bad) {
        std::string why;
        EXPECT_EQ(MovieWriter::open(b.settings, &why), nullptr) << b.what;
        EXPECT_FALSE(why.empty()) << b.what;
    }

    // Pictures that do not fit are refused; the movie goes on.
    const MovieWriterSettings s = settingsFor(dir.file("ok.mp4"), 320, 240);
    auto movie = MovieWriter::open(s, nullptr);
    ASSERT_NE(movie, nullptr);
    EXPECT_TRUE(movie->addPicture(*frameOf(picture(320, 240, 0), 320, 240), 5));
    EXPECT_FALSE(movie->addPicture(*frameOf(picture(320, 240, 1), 320, 240), 5));  // not later
    EXPECT_FALSE(movie->addPicture(*frameOf(picture(640, 480, 1), 640, 480), 6));  // other size
    EXPECT_TRUE(movie->addPicture(*frameOf(picture(320, 240, 2), 320, 240), 6));
    EXPECT_FALSE(movie->writeFailed());
    ASSERT_TRUE(movie->finish(-1));
    EXPECT_FALSE(movie->addPicture(*frameOf(picture(320, 240, 3), 320, 240), 7));
    EXPECT_FALSE(movie->addSound(toneAt(8000, 1, 80, 0).data(), 80));
    EXPECT_EQ(decodedPictures(s.path).count, 2);
}

}  // namespace
