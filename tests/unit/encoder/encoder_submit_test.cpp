// Submitting pictures and sound, and closing: what reaches the codecs and the written movie.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encoder/encoder.h"
#include "encoder/encoder_session.h"
#include "tests/support/movie_test_util.h"

using namespace movietest;

namespace {

class EncoderSubmit : public testing::Test {
  protected:
    void SetUp() override { Encoder_SetTrace(); }
    void TearDown() override { Encoder_Close(enc, 1); }
    TempDir dir;
    MovieEncoder enc;
};

// Each picture is one packet with the caller's presentation time and duration.
TEST_F(EncoderSubmit, PicturesKeepTheirPresentationTimesAndDurations) {
    const std::string path = dir.file("pts.mp4");
    ASSERT_EQ(openMovie(enc, path), ENCODER_OK);
    const int64_t pts[] = {0, 1, 5};
    const int32_t counts[] = {1, 4, 1};
    for (int i = 0; i < 3; ++i) {
        const auto p = picture(320, 240, i);
        proc_2(enc, p.data(), pts[i], counts[i], 320, 240, nullptr, 0);
        EXPECT_EQ(Encoder_Stream(enc, 0)->frameNumber, i + 1);
    }
    proc_2(enc, nullptr, 0, 0, 0, 0, nullptr, 0);  // only counted
    EXPECT_EQ(Encoder_FrameCount(enc), 4);
    Encoder_Close(enc, 1);

    const std::vector<Packet> got = packets(path, "v:0");
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pts, pts[i]);
        EXPECT_EQ(got[i].duration, counts[i]);
    }
    EXPECT_TRUE(got[0].key);
    EXPECT_EQ(probeMovie(path).stream("video").at("duration"), "0.300000");
}

// Key frames every 2 s of pictures (40 at 20 a second), flagged on their packets.
TEST_F(EncoderSubmit, KeyFramesAreFlagged) {
    const std::string path = dir.file("keys.mp4");
    ASSERT_EQ(openMovie(enc, path, 320, 240, 1, 0), ENCODER_OK);
    feed(enc, 4.5, 320, 240, true, false);
    Encoder_Close(enc, 1);
    const std::vector<Packet> got = packets(path, "v:0");
    ASSERT_EQ(got.size(), 90u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, i % 40 == 0) << i;
}

// Sound goes to the AAC encoder in whole frames of 1024 stereo samples (4096 bytes); the rest
// waits.
TEST_F(EncoderSubmit, SoundIsHandedOverInWholeCodecFrames) {
    struct Step {
        int bytes;
        int64_t frames;  // frames handed to the codec so far
        int64_t queued;  // bytes waiting
    };
    const std::vector<std::vector<Step>> cases = {
        {{6000, 1, 1904}, {6000, 2, 3808}, {6000, 4, 1616}},
        {{32768, 8, 0}},
        {{4092, 0, 4092}, {4, 1, 0}},
        {{100, 0, 100}, {0, 0, 100}},
    };
    for (const auto& steps : cases) {
        SCOPED_TRACE(steps.front().bytes);
        ASSERT_EQ(openMovie(enc, dir.file("queue.mp4")), ENCODER_OK);
        EXPECT_EQ(Encoder_AudioFramesHanded(enc), 0);
        int64_t start = 0;
        for (const Step& s : steps) {
            const auto sound = tone(s.bytes / 4, start);
            start += s.bytes / 4;
            proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), s.bytes);
            EXPECT_EQ(Encoder_AudioFramesHanded(enc), s.frames) << s.bytes;
            EXPECT_EQ(Encoder_AudioBytesQueued(enc), s.queued) << s.bytes;
        }
        Encoder_Close(enc, 1);
    }
    EXPECT_EQ(Encoder_AudioFramesHanded(enc), -1);  // nothing open
}

// The close encodes the partial frame and drains the encoder: the movie's sound lasts as long as
// the sound submitted.
TEST_F(EncoderSubmit, SoundLastsAsLongAsSubmitted) {
    const std::vector<std::vector<int>> cases = {
        {100}, {4092}, {4096}, {6000}, {6000, 6000, 6000}, {32768}, {32772}, {64000, 1600, 44},
    };
    for (const auto& blocks : cases) {
        int64_t samples = 0;
        for (int b : blocks) samples += b / 4;
        SCOPED_TRACE(samples);
        const std::string path = dir.file("length.mp4");
        ASSERT_EQ(openMovie(enc, path, 320, 240, 0, 1), ENCODER_OK);
        int64_t start = 0;
        for (int b : blocks) {
            const auto sound = tone(b / 4, start);
            start += b / 4;
            proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), b);
        }
        Encoder_Close(enc, 1);
        EXPECT_NEAR(number(probeMovie(path).stream("audio"), "duration"), double(samples) / 8000.0,
                    0.002);
        EXPECT_TRUE(decodesCleanly(path));
    }
}

TEST_F(EncoderSubmit, MovieWithoutSubmissionsIsValid) {
    const std::string path = dir.file("empty.mp4");
    ASSERT_EQ(openMovie(enc, path), ENCODER_OK);
    EXPECT_EQ(Encoder_Close(enc, 1), 0);
    // A header, an index without tracks and no media.
    const Movie m = probeMovie(path);
    EXPECT_EQ(m.status, 0);
    EXPECT_TRUE(m.streams.empty());
    EXPECT_NE(m.format.at("format_name").find("mp4"), std::string::npos);
    EXPECT_EQ(run("ffprobe -v error " + quote(path) + " 2>&1").out, "");
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin("moov"), std::end("moov") - 1),
              bytes.end());
}

// A picture the encoder refuses is traced and the movie goes on.
TEST_F(EncoderSubmit, RefusedPicturesAreTracedAndSkipped) {
    const LogCapture log;
    const std::string path = dir.file("refused.mp4");
    ASSERT_EQ(openMovie(enc, path), ENCODER_OK);
    const auto p = picture(320, 240, 0);
    proc_2(enc, p.data(), 0, 1, 320, 240, nullptr, 0);
    EXPECT_FALSE(Trace::contains("encode video error\n"));
    proc_2(enc, p.data(), 0, 1, 320, 240, nullptr, 0);  // the same time again
    EXPECT_TRUE(Trace::contains("encode video error\n"));

    // A picture of another size than the movie's is never read.
    Trace::clear();
    const auto small = picture(160, 120, 1);
    proc_2(enc, small.data(), 1, 1, 160, 120, nullptr, 0);
    EXPECT_TRUE(Trace::contains("encode video error\n"));
    proc_2(enc, p.data(), 2, 1, 320, 240, nullptr, 0);
    Encoder_Close(enc, 1);

    const std::vector<Packet> got = packets(path, "v:0");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].pts, 2);
    EXPECT_TRUE(decodesCleanly(path));
}

// A stream whose codec did not open takes nothing; the other stream carries on.
TEST_F(EncoderSubmit, StreamWhoseCodecDidNotOpenIsSkipped) {
    const std::string path = dir.file("no-sound.mpg");
    const EncoderSettings s{5, 2};
    const EncoderTarget t = target(path, 352, 288);
    testing::internal::CaptureStderr();
    // MPEG audio layer 2 has no 8000 Hz.
    ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 1000, 64, 0, 0), ENCODER_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error while opening codec for output stream #0.1 - maybe incorrect "
                       "parameters such as bit_rate, rate, width or height\n"),
              std::string::npos)
        << err;
    ASSERT_EQ(Encoder_StreamCount(enc), 2);
    EXPECT_TRUE(Encoder_Stream(enc, 0)->codecOpen);
    EXPECT_FALSE(Encoder_Stream(enc, 1)->codecOpen);
    feed(enc, 1.0, 352, 288);
    Encoder_Close(enc, 1);
    EXPECT_EQ(packets(path, "v:0").size(), 20u);
}

TEST_F(EncoderSubmit, CallsWithoutAnOpenMovieAreHarmless) {
    const auto p = picture(320, 240, 0);
    const auto s = tone(1000);
    const int32_t before = Encoder_FrameCount(enc);
    EXPECT_EQ(proc_2(enc, p.data(), 0, 1, 320, 240, s.data(), 4000), 0);
    EXPECT_EQ(Encoder_FrameCount(enc), before + 1);
    EXPECT_EQ(Encoder_Close(enc, 1), 0);
    EXPECT_EQ(Encoder_Close(enc, 0), 0);
}

}  // namespace

namespace {

// Whatever the numbers, an open either fails with nothing left open or gives a movie that takes
// submissions of its own size and closes; nothing is read or written out of bounds.
TEST(EncoderArguments, UnusualNumbersFailCleanlyOrEncode) {
    Encoder_SetTrace();
    TempDir dir;
    MovieEncoder enc;
    struct Case {
        int w, h, rate, channels, videoKbps, audioKbps, rateIndex;
    };
    const Case cases[] = {
        {0, 0, 8000, 2, 600, 32, 5},          {1, 1, 8000, 2, 600, 32, 5},
        {321, 241, 8000, 2, 600, 32, 5},      {2, 2, 8000, 1, 600, 32, 5},
        {-4, -4, 8000, 2, 600, 32, 5},        {9000, 16, 8000, 2, 600, 32, 5},
        {320, 240, 0, 2, 600, 32, 5},         {320, 240, -8000, 2, 600, 32, 5},
        {320, 240, 7000, 2, 600, 32, 5},      {320, 240, 96000, 2, 600, 32, 5},
        {320, 240, INT32_MAX, 2, 600, 32, 5}, {320, 240, 8000, 0, 600, 32, 5},
        {320, 240, 8000, -1, 600, 32, 5},     {320, 240, 8000, 9, 600, 32, 5},
        {320, 240, 8000, 64, 600, 32, 5},     {320, 240, 8000, 2, 0, 0, 5},
        {320, 240, 8000, 2, -5, -5, 5},       {320, 240, 8000, 2, INT32_MAX, INT32_MAX, 5},
        {320, 240, 8000, 2, 600, 32, -1},     {320, 240, 8000, 2, 600, 32, 10},
        {320, 240, 8000, 2, 600, 32, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " " << c.rate << " Hz " << c.channels << " ch "
                     << c.videoKbps << "/" << c.audioKbps << " #" << c.rateIndex);
        const EncoderSettings s{c.rateIndex, c.channels};
        const EncoderTarget t = target(dir.file("odd.mp4"), c.w, c.h);
        const int32_t r = proc_1(enc, &s, &t, c.rate, 1, c.videoKbps, c.audioKbps, 0, 1);
        EXPECT_LE(r, 0);
        if (r < 0) {
            EXPECT_FALSE(Encoder_IsOpen(enc));
            EXPECT_EQ(Encoder_StreamCount(enc), 0);
        }
        const int w = std::clamp(c.w, 1, 9000), h = std::clamp(c.h, 1, 240);
        const std::vector<uint8_t> p = picture(w, h, 0);
        const int ch = std::clamp(c.channels, 1, 64);
        const std::vector<int16_t> sound(size_t(ch) * 3000, 100);
        for (int i = 0; i < 3; ++i) {
            proc_2(enc, p.data(), i, 1, w, h, nullptr, 0);
            proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
        }
        EXPECT_EQ(Encoder_Close(enc, 1), 0);
    }
}

TEST(EncoderArguments, NullRecordsAreRefused) {
    MovieEncoder enc;
    const EncoderSettings s{5, 2};
    const EncoderTarget t = target("/tmp/never.mp4");
    EXPECT_EQ(proc_1(enc, nullptr, &t, 8000, 1, 600, 32, 0, 1), ENCODER_BAD_ARGUMENT);
    EXPECT_EQ(proc_1(enc, &s, nullptr, 8000, 1, 600, 32, 0, 1), ENCODER_BAD_ARGUMENT);
    EXPECT_FALSE(Encoder_IsOpen(enc));
}

}  // namespace

namespace {

class EncoderSound : public testing::Test {
  protected:
    void SetUp() override { Encoder_SetTrace(); }
    void TearDown() override { Encoder_Close(enc, 1); }
    TempDir dir;
    MovieEncoder enc;
};

// The 16-bit interleaved sound reaches the AAC encoder at its level and in its channels: a tone on
// the left and silence on the right decode as such.
TEST_F(EncoderSound, LevelsAndChannelsSurviveTheConversion) {
    const std::string path = dir.file("left.mp4");
    ASSERT_EQ(openMovie(enc, path, 320, 240, 0, 1, 600, 64), ENCODER_OK);
    std::vector<int16_t> sound = tone(16000);
    for (size_t i = 1; i < sound.size(); i += 2) sound[i] = 0;
    proc_2(enc, nullptr, 0, 0, 0, 0, sound.data(), int32_t(sound.size() * 2));
    Encoder_Close(enc, 1);

    const CommandResult r =
        run("ffmpeg -nostdin -v error -i " + quote(path) + " -f s16le -ac 2 - 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    std::vector<int16_t> decoded(r.out.size() / 2);
    std::memcpy(decoded.data(), r.out.data(), decoded.size() * 2);
    ASSERT_GE(decoded.size(), 2u * 12000);
    double left = 0, right = 0;
    const size_t from = 2 * 2000, to = 2 * 12000;  // away from the ends
    for (size_t i = from; i < to; i += 2) {
        left += double(decoded[i]) * decoded[i];
        right += double(decoded[i + 1]) * decoded[i + 1];
    }
    const double n = double(to - from) / 2;
    EXPECT_NEAR(std::sqrt(left / n), 9000 / std::sqrt(2.0), 9000 * 0.05);
    EXPECT_LT(std::sqrt(right / n), 9000 * 0.02);
}

// The work buffers are made once per movie: submissions reuse them.
TEST_F(EncoderSound, SubmissionsReuseTheMoviesBuffers) {
    ASSERT_EQ(openMovie(enc, dir.file("buffers.mp4")), ENCODER_OK);
    feed(enc, 0.5);
    const EncoderSession* session = Encoder_Session(enc);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Encoder_StreamCount(enc), 2);
    const uint8_t* pictureBuffer = session->p_single_frame->data[0];
    const uint8_t* soundBuffer = Encoder_Stream(enc, 1)->frame->data[0];
    ASSERT_NE(pictureBuffer, nullptr);
    ASSERT_NE(soundBuffer, nullptr);
    feed(enc, 2.0);
    EXPECT_EQ(session->p_single_frame->data[0], pictureBuffer);
    EXPECT_EQ(Encoder_Stream(enc, 1)->frame->data[0], soundBuffer);
    EXPECT_EQ(av_buffer_get_ref_count(session->p_single_frame->buf[0]), 1);
    EXPECT_EQ(av_buffer_get_ref_count(Encoder_Stream(enc, 1)->frame->buf[0]), 1);
}

}  // namespace

// A movie that could not be written completely must not pass for a finished one: the caller
// deletes the recording behind it on success. A file size limit stands in for a full disk.
TEST_F(EncoderSubmit, CloseReportsAMovieThatCouldNotBeWritten) {
    const std::string complete = dir.file("complete.mp4");
    ASSERT_EQ(openMovie(enc, complete), ENCODER_OK);
    feed(enc, 1.0);
    EXPECT_EQ(Encoder_Close(enc, 1), 0);

    const std::string cut = dir.file("cut.mp4");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (openMovie(enc, cut) != ENCODER_OK) _exit(3);
        feed(enc, 5.0);
        _exit(Encoder_Close(enc, 1) == ENCODER_WRITE_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the movie did not open; 1: the failure was not seen";
}
