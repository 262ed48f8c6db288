// Opening movies: containers, codecs and stream parameters as the written files show them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "encoder/encoder.h"
#include "encoder/encoder_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/movie_test_util.h"

extern "C" {
#include <libavutil/opt.h>
}

using namespace movietest;

namespace {

class EncoderOpen : public testing::Test {
  protected:
    void SetUp() override { Encoder_SetTrace(); }
    void TearDown() override { Encoder_Close(enc, 1); }
    TempDir dir;
    MovieEncoder enc;
};

TEST_F(EncoderOpen, Mp4MovieHasTheProgramsStreamParameters) {
    const std::string path = dir.file("movie.mp4");
    const LogCapture log;
    ASSERT_EQ(openMovie(enc, path, 320, 240, 1, 1, 600, 32), ENCODER_OK);
    const std::string out = log.text(LogLevel::Trace);
    EXPECT_NE(out.find("Find format mp4\n"), std::string::npos) << out;

    // Video first, then sound, each with its record.
    ASSERT_EQ(Encoder_StreamCount(enc), 2);
    EXPECT_EQ(Encoder_Stream(enc, 0)->streamIndex, 0);
    EXPECT_EQ(Encoder_Stream(enc, 0)->codec->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(Encoder_Stream(enc, 1)->streamIndex, 1);
    EXPECT_EQ(Encoder_Stream(enc, 1)->codec->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_TRUE(Encoder_IsOpen(enc));

    feed(enc, 8.0);
    Encoder_Close(enc, 1);

    const Movie m = probeMovie(path);
    EXPECT_EQ(m.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
    const auto v = m.stream("video");
    EXPECT_EQ(v.at("codec_name"), "mpeg4");
    EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
    EXPECT_EQ(v.at("width"), "320");
    EXPECT_EQ(v.at("height"), "240");
    EXPECT_EQ(v.at("time_base"), "1/20");
    EXPECT_EQ(v.at("r_frame_rate"), "20/1");
    EXPECT_EQ(v.at("nb_frames"), "160");
    // Rate control by bit rate: the average lands near 600 kbit/s.
    EXPECT_GT(number(v, "bit_rate"), 600000 * 0.75);
    EXPECT_LT(number(v, "bit_rate"), 600000 * 1.25);

    const auto a = m.stream("audio");
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_EQ(a.at("channels"), "2");
    EXPECT_EQ(a.at("sample_rate"), "8000");
    EXPECT_EQ(a.at("time_base"), "1/8000");
    EXPECT_GT(number(a, "bit_rate"), 32000 * 0.8);
    EXPECT_LT(number(a, "bit_rate"), 32000 * 1.2);
    EXPECT_TRUE(decodesCleanly(path));
}

TEST_F(EncoderOpen, SoundOnlyWhenVideoIsNotWanted) {
    const std::string path = dir.file("sound.mp4");
    ASSERT_EQ(openMovie(enc, path, 320, 240, /*hasVideo=*/0, 1), ENCODER_OK);
    ASSERT_EQ(Encoder_StreamCount(enc), 1);
    feed(enc, 1.0);  // pictures submitted anyway have no stream to go to
    Encoder_Close(enc, 1);
    EXPECT_EQ(probeMovie(path).codecs(), std::vector<std::string>{"aac"});
    EXPECT_TRUE(decodesCleanly(path));
}

TEST_F(EncoderOpen, NoStreamAtAllIsRefused) {
    const LogCapture log;
    ASSERT_EQ(openMovie(enc, dir.file("none.mp4"), 320, 240, 0, 0), ENCODER_NO_STREAM);
    EXPECT_TRUE(Trace::contains("[ERROR] No Stream Avaliable\n"));
    EXPECT_FALSE(Encoder_IsOpen(enc));
}

// Extensions choose the container whatever their case; "mpeg4" is no extension of the table.
TEST_F(EncoderOpen, ExtensionsCompareWithoutCase) {
    struct Case {
        const char* name;
        int32_t result;
        const char* format;  // ffprobe's format list holds this
    };
    const Case cases[] = {
        {"a.mp4", ENCODER_OK, "mp4"},         {"b.MP4", ENCODER_OK, "mp4"},
        {"c.Mp4", ENCODER_OK, "mp4"},         {"d.mov", ENCODER_OK, "mov"},
        {"e.MOV", ENCODER_OK, "mov"},         {"f.mpeg4", ENCODER_NO_CONTAINER, nullptr},
        {"g", ENCODER_NO_CONTAINER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_EQ(openMovie(enc, path), c.result);
        if (c.result != ENCODER_OK) {
            EXPECT_FALSE(Encoder_IsOpen(enc));
            continue;
        }
        feed(enc, 0.5);
        Encoder_Close(enc, 1);
        const Movie m = probeMovie(path);
        EXPECT_EQ(m.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
        EXPECT_NE(m.format.at("format_name").find(c.format), std::string::npos);
    }
}

// The frame-rate table entry becomes the video time base; the two NTSC rates are exact.
TEST_F(EncoderOpen, TimeBaseFollowsTheFrameRateIndex) {
    struct Case {
        int index;
        AVRational timeBase;
        const char* rate;  // as ffprobe reads it back from the file
    };
    const Case cases[] = {{0, {1001, 24000}, "24000/1001"},
                          {3, {1001, 30000}, "30000/1001"},
                          {5, {1, 20}, "20/1"},
                          {8, {1, 100}, "100/1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string path = dir.file("rate" + std::to_string(c.index) + ".mp4");
        const EncoderSettings s{c.index, 2};
        const EncoderTarget t = target(path);
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 600, 32, 0, 1), ENCODER_OK);
        ASSERT_GE(Encoder_StreamCount(enc), 1);
        const AVRational tb = Encoder_Stream(enc, 0)->codec->time_base;
        EXPECT_EQ(tb.num, c.timeBase.num);
        EXPECT_EQ(tb.den, c.timeBase.den);
        for (int i = 0; i < 6; ++i) {
            const auto p = picture(320, 240, i);
            proc_2(enc, p.data(), i, 1, 320, 240, nullptr, 0);
        }
        Encoder_Close(enc, 1);
        EXPECT_EQ(probeMovie(path).stream("video").at("r_frame_rate"), c.rate);
        EXPECT_EQ(packets(path, "v:0").size(), 6u);
    }
}

// "m4a", "mp3" and "aac" take their container and sound encoder from the audio choice.
TEST_F(EncoderOpen, SoundExtensionsFollowTheAudioChoice) {
    struct Case {
        const char* name;
        int audioChoice;
        const char* format;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"a.m4a", 0, "mp3", {"mp3"}},          {"b.m4a", 1, "mp4", {"mpeg4", "aac"}},
        {"c.m4a", 2, "mp4", {"mpeg4", "aac"}}, {"d.MP3", 0, "mp3", {"mp3"}},
        {"e.aac", 1, "mp4", {"mpeg4", "aac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        const EncoderSettings s{5, 2};
        const EncoderTarget t = target(path);
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 600, 32, 0, c.audioChoice), ENCODER_OK);
        feed(enc, 1.0);
        Encoder_Close(enc, 1);
        const Movie m = probeMovie(path);
        EXPECT_EQ(m.codecs(), c.codecs);
        EXPECT_NE(m.format.at("format_name").find(c.format), std::string::npos);
        EXPECT_TRUE(decodesCleanly(path));
    }
}

// AVI choices name encoders; what this FFmpeg lacks fails the open, nothing else.
TEST_F(EncoderOpen, AviChoicesTheLibraryLacksFailOnlyTheOpen) {
    const LogCapture log;
    struct Case {
        int videoChoice, audioChoice;
        int32_t result;
        const char* message;
    };
    const Case cases[] = {
        {2, 0, ENCODER_UNKNOWN_ENCODER, "Unknown encoder 'msmpeg4v1'\n"},
        {5, 0, ENCODER_UNKNOWN_ENCODER, "Unknown encoder 'h264'\n"},
        {9, 1, ENCODER_WRONG_ENCODER_KIND, "Invalid encoder type 'mpeg4'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Trace::clear();
        const std::string path = dir.file("bad.avi");
        const EncoderSettings s{5, 2};
        const EncoderTarget t = target(path);
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 600, 32, c.videoChoice, c.audioChoice), c.result);
        EXPECT_TRUE(Trace::contains(c.message));
        EXPECT_FALSE(Encoder_IsOpen(enc));
        EXPECT_EQ(Encoder_StreamCount(enc), 0);
        // Nothing is open: submissions and the close do nothing.
        feed(enc, 0.2);
        EXPECT_EQ(Encoder_Close(enc, 1), 0);

        // The next open is a movie of its own, with nothing left over from the failed one.
        const std::string next = dir.file("next.mp4");
        ASSERT_EQ(openMovie(enc, next), ENCODER_OK);
        feed(enc, 0.5);
        Encoder_Close(enc, 1);
        EXPECT_EQ(probeMovie(next).codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
        EXPECT_TRUE(decodesCleanly(next));
    }
}

TEST_F(EncoderOpen, AviChoicesTheLibraryHas) {
    struct Case {
        int videoChoice, audioChoice;
        std::vector<std::string> codecs;
        const char* videoTag;
    };
    const Case cases[] = {
        {0, 0, {"mpeg4", "mp3"}, "XVID"},      // xvid with its tag
        {1, 2, {"h263", "aac"}, "H263"},       // h263p
        {3, 0, {"msmpeg4v2", "mp3"}, "MP42"},  //
        {4, 0, {"msmpeg4v3", "mp3"}, "MP43"},  // msmpeg4
        {9, 0, {"mpeg4", "mp3"}, "FMP4"},      // the container's video
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoChoice);
        const std::string path = dir.file("good.avi");
        const EncoderSettings s{5, 2};
        const EncoderTarget t = target(path);
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 600, 32, c.videoChoice, c.audioChoice), ENCODER_OK);
        feed(enc, 1.0);
        Encoder_Close(enc, 1);
        const Movie m = probeMovie(path);
        EXPECT_EQ(m.codecs(), c.codecs);
        EXPECT_EQ(m.stream("video").at("codec_tag_string"), c.videoTag);
        EXPECT_TRUE(decodesCleanly(path));

        // The tag went with that open: an MP4 made next carries its own.
        const std::string next = dir.file("after-avi.mp4");
        ASSERT_EQ(openMovie(enc, next), ENCODER_OK);
        feed(enc, 0.25);
        Encoder_Close(enc, 1);
        EXPECT_EQ(probeMovie(next).stream("video").at("codec_tag_string"), "mp4v");
    }
}

TEST_F(EncoderOpen, MissingDirectoryCannotOpenTheFile) {
    const std::string path = dir.file("no/such/dir/movie.mp4");
    const LogCapture log;
    EXPECT_EQ(openMovie(enc, path), ENCODER_CANNOT_OPEN_FILE);
    const std::string out = log.text(LogLevel::Error);
    EXPECT_NE(out.find("Cannot open file " + path + "\n"), std::string::npos) << out;
    EXPECT_FALSE(Encoder_IsOpen(enc));
    feed(enc, 0.2);

    // The append mode fails the same way, with its own trace line.
    const EncoderSettings s{5, 2};
    const EncoderTarget t = target(path);
    EXPECT_EQ(proc_1(enc, &s, &t, 8000, 0, 600, 32, 0, 1), ENCODER_CANNOT_OPEN_FILE);
    EXPECT_TRUE(Trace::contains("Error in Opening file without header"));
    EXPECT_FALSE(Encoder_IsOpen(enc));
}

TEST_F(EncoderOpen, HeaderFlagReplacesAnExistingFile) {
    const std::string path = dir.file("taken.mp4");
    writeFile(path, std::vector<uint8_t>(2000000, 0xAB));
    ASSERT_EQ(openMovie(enc, path), ENCODER_OK);
    feed(enc, 0.5);
    Encoder_Close(enc, 1);
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
    EXPECT_LT(bytes.size(), 2000000u);  // nothing of the old content is left behind
    EXPECT_TRUE(decodesCleanly(path));
}

// Appending keeps every byte of the file and adds the new movie after it.
TEST_F(EncoderOpen, AppendModeWritesAfterTheExistingContent) {
    const LogCapture log;
    const EncoderSettings s{5, 2};
    for (const char* name : {"append.mp3", "append.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const EncoderTarget t = target(path);
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 1, 600, 32, 0, 0), ENCODER_OK);
        feed(enc, 1.0);
        Encoder_Close(enc, 1);
        const std::vector<uint8_t> first = readFile(path);

        Trace::clear();
        ASSERT_EQ(proc_1(enc, &s, &t, 8000, 0, 600, 32, 0, 0), ENCODER_OK);
        EXPECT_TRUE(Trace::contains("Opening file without header"));
        feed(enc, 1.0);
        Encoder_Close(enc, 1);
        const std::vector<uint8_t> both = readFile(path);
        ASSERT_GT(both.size(), first.size() + 1000);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
    }
    // A stream format without a header of its own plays on into the appended part.
    const std::string mp3 = dir.file("append.mp3");
    EXPECT_NEAR(decodedSeconds(mp3, 8000), 2.0, 0.25);
    EXPECT_TRUE(decodesCleanly(mp3));
}

// "mpg" and "mpeg" take the VCD and SVCD presets; NTSC rates choose the NTSC preset values.
TEST_F(EncoderOpen, MpegPresets) {
    struct Case {
        const char* name;
        int index, w, h;
        AVRational timeBase;
        const char* codec;
    };
    const Case cases[] = {
        {"pal.mpg", 5, 352, 288, {1, 25}, "mpeg1video"},
        {"ntsc.mpg", 3, 352, 240, {1001, 30000}, "mpeg1video"},
        {"film.mpg", 0, 352, 240, {1001, 30000}, "mpeg1video"},
        {"svcd.mpeg", 5, 480, 576, {1, 25}, "mpeg2video"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        const EncoderSettings s{c.index, 2};
        const EncoderTarget t = target(path, c.w, c.h);
        ASSERT_EQ(proc_1(enc, &s, &t, 44100, 1, 1000, 224, 0, 0), ENCODER_OK);
        ASSERT_EQ(Encoder_StreamCount(enc), 2);
        const AVCodecContext* v = Encoder_Stream(enc, 0)->codec.get();
        EXPECT_EQ(v->time_base.num, c.timeBase.num);
        EXPECT_EQ(v->time_base.den, c.timeBase.den);
        // SVCD reserves room for its scan offsets.
        int64_t scanOffset = -1;
        av_opt_get_int(Encoder_Stream(enc, 0)->codec.get(), "scan_offset", AV_OPT_SEARCH_CHILDREN,
                       &scanOffset);
        EXPECT_EQ(scanOffset, std::string(c.codec) == "mpeg2video" ? 1 : 0);
        EXPECT_EQ(Encoder_Stream(enc, 1)->codec->sample_rate, 44100);
        EXPECT_EQ(Encoder_Stream(enc, 1)->codec->bit_rate, 224000);
        for (int i = 0; i < 10; ++i) {
            const auto p = picture(c.w, c.h, i);
            const auto s = tone(1764, 1764 * i);
            proc_2(enc, p.data(), i, 1, c.w, c.h, s.data(), int32_t(s.size() * 2));
        }
        Encoder_Close(enc, 1);
        const Movie m = probeMovie(path);
        EXPECT_EQ(m.codecs(), (std::vector<std::string>{c.codec, "mp2"}));
        const auto vp = m.stream("video");
        EXPECT_EQ(vp.at("width"), std::to_string(c.w));
        EXPECT_EQ(vp.at("height"), std::to_string(c.h));
    }
}

// "3gp" is in no group: it codes with the fixed quantiser 4 at the open's own picture size and
// sound, whatever the movie before had; the next movie is rate-controlled again.
TEST_F(EncoderOpen, ThreeGpUsesAFixedQuantiserForItsOwnMovieOnly) {
    ASSERT_EQ(openMovie(enc, dir.file("before.mp4"), 320, 240), ENCODER_OK);
    Encoder_Close(enc, 1);

    const std::string path = dir.file("small.3gp");
    const EncoderSettings mono{5, 1};
    const EncoderTarget t = target(path, 176, 144);
    ASSERT_EQ(proc_1(enc, &mono, &t, 8000, 1, 600, 12, 0, 1), ENCODER_OK);
    ASSERT_NE(Encoder_Session(enc), nullptr);
    EXPECT_EQ(Encoder_Session(enc)->frame_width, 176);
    EXPECT_EQ(Encoder_Session(enc)->audio_sample_rate, 8000);
    EXPECT_EQ(Encoder_Session(enc)->audio_bit_rate, 12000);
    ASSERT_GT(Encoder_StreamCount(enc), 0);
    const AVCodecContext* v = Encoder_Stream(enc, 0)->codec.get();
    EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
    EXPECT_EQ(v->global_quality, 472);
    feed(enc, 0.5, 176, 144, true, false);
    Encoder_Close(enc, 1);
    EXPECT_EQ(probeMovie(path).codecs(), (std::vector<std::string>{"h263", "amr_nb"}));
    EXPECT_EQ(packets(path, "v:0").size(), 10u);

    ASSERT_EQ(openMovie(enc, dir.file("after-3gp.mp4")), ENCODER_OK);
    EXPECT_FALSE(Encoder_Stream(enc, 0)->codec->flags & AV_CODEC_FLAG_QSCALE);
}

// Names of no group take the open's sample rate, not the movie before's; PCM sound is written as
// given.
TEST_F(EncoderOpen, WaveTakesItsOwnSampleRateAndKeepsTheSamples) {
    ASSERT_EQ(openMovie(enc, dir.file("sets-8000.mp4")), ENCODER_OK);
    Encoder_Close(enc, 1);

    const std::string path = dir.file("sound.wav");
    const EncoderSettings s{5, 2};
    const EncoderTarget t = target(path);
    ASSERT_EQ(proc_1(enc, &s, &t, 22050, 1, 600, 32, 0, 1), ENCODER_OK);
    ASSERT_NE(Encoder_Session(enc), nullptr);
    EXPECT_EQ(Encoder_Session(enc)->audio_sample_rate, 22050);
    const std::vector<int16_t> a = tone(3000), b = tone(70000, 3000);
    proc_2(enc, nullptr, 0, 0, 0, 0, a.data(), int32_t(a.size() * 2));
    proc_2(enc, nullptr, 0, 0, 0, 0, b.data(),
           int32_t(b.size() * 2));  // more than one queue's worth
    Encoder_Close(enc, 1);

    const auto p = probeMovie(path).stream("audio");
    EXPECT_EQ(p.at("codec_name"), "pcm_s16le");
    EXPECT_EQ(p.at("sample_rate"), "22050");
    EXPECT_EQ(p.at("channels"), "2");
    const std::string raw = dir.file("sound.raw");
    ASSERT_EQ(
        run("ffmpeg -nostdin -v error -i " + quote(path) + " -f s16le -c:a pcm_s16le " + quote(raw))
            .status,
        0);
    std::vector<int16_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    const std::vector<uint8_t> got = readFile(raw);
    ASSERT_EQ(got.size(), want.size() * 2);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
}

// What an open chose, every value the stream creation reads.
std::string configuration(const EncoderSession& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "picture %dx%d format %d at %d/%d, video %d bit/s qscale %g tag %08x, sound %d "
                  "bit/s %d Hz %d ch, mux packet %d rate %d preload %g delay %g",
                  s.frame_width, s.frame_height, s.frame_pix_fmt, s.frame_rate.num,
                  s.frame_rate.den, s.video_bit_rate, double(s.video_qscale), s.video_codec_tag,
                  s.audio_bit_rate, s.audio_sample_rate, s.audio_channels, s.mux_packet_size,
                  s.mux_rate, double(s.mux_preload), double(s.mux_max_delay));
    return text;
}

// Every open starts from the defaults: what its name and arguments leave alone is the default,
// never a value of the movie before, so the same open makes the same movie, byte for byte,
// whatever was opened earlier.
TEST_F(EncoderOpen, NothingOfOneMovieReachesTheNext) {
    struct Open {
        const char* name;
        int rateIndex, channels, w, h, sampleRate, videoKbps, audioKbps, videoChoice;
    };
    // Each sets values the others leave alone: a picture size with 8000 Hz mono sound, the
    // NTSC VCD preset's mux rate and preload, a forced video tag.
    const Open before[] = {
        {"qcif.mp4", 5, 1, 176, 144, 8000, 300, 12, 0},
        {"ntsc.mpg", 3, 2, 352, 240, 44100, 1000, 224, 0},
        {"xvid.avi", 5, 2, 320, 240, 8000, 600, 32, 0},
    };
    struct Case {
        Open open;
        const char* configuration;
    };
    const Case cases[] = {
        {{"next.mp4", 5, 2, 320, 240, 8000, 600, 32, 0},
         "picture 320x240 format 0 at 20/1, video 600000 bit/s qscale 0 tag 00000000, sound 32000 "
         "bit/s 8000 Hz 2 ch, mux packet 2324 rate 0 preload 0.5 delay 0.7"},
        {{"next.wav", 5, 2, 320, 240, 22050, 600, 32, 0},
         "picture 320x240 format 0 at 20/1, video 600000 bit/s qscale 0 tag 00000000, sound 32000 "
         "bit/s 22050 Hz 2 ch, mux packet 0 rate 0 preload 0.5 delay 0.7"},
        {{"next.mpeg", 5, 2, 480, 576, 44100, 1000, 224, 0},
         "picture 480x576 format -1 at 25/1, video 2040000 bit/s qscale 0 tag 00000000, sound "
         "224000 bit/s 44100 Hz 2 ch, mux packet 2324 rate 0 preload 0.5 delay 0.7"},
    };
    auto open = [&](const Open& o) {
        const EncoderSettings s{o.rateIndex, o.channels};
        const EncoderTarget t = target(dir.file(o.name), o.w, o.h);
        return proc_1(enc, &s, &t, o.sampleRate, 1, o.videoKbps, o.audioKbps, o.videoChoice, 0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open.name);
        std::vector<uint8_t> first;
        for (const Open& b : before) {
            SCOPED_TRACE(b.name);
            ASSERT_EQ(open(b), ENCODER_OK);
            feed(enc, 0.25, b.w, b.h);
            ASSERT_EQ(Encoder_Close(enc, 1), ENCODER_OK);

            ASSERT_EQ(open(c.open), ENCODER_OK);
            ASSERT_NE(Encoder_Session(enc), nullptr);
            EXPECT_EQ(configuration(*Encoder_Session(enc)), c.configuration);
            feed(enc, 0.25, c.open.w, c.open.h);
            ASSERT_EQ(Encoder_Close(enc, 1), ENCODER_OK);
            const std::vector<uint8_t> movie = readFile(dir.file(c.open.name));
            ASSERT_FALSE(movie.empty());
            if (first.empty())
                first = movie;
            else
                EXPECT_TRUE(movie == first)
                    << "the movie differs from the one made after " << before[0].name;
        }
    }
}

// One open movie at a time: opening another finishes the first rather than losing it.
TEST_F(EncoderOpen, OpeningAgainFinishesTheOpenMovie) {
    const std::string first = dir.file("first.mp4");
    ASSERT_EQ(openMovie(enc, first), ENCODER_OK);
    feed(enc, 0.5);
    const std::string second = dir.file("second.mp4");
    ASSERT_EQ(openMovie(enc, second), ENCODER_OK);
    feed(enc, 0.25);
    Encoder_Close(enc, 1);
    EXPECT_EQ(packets(first, "v:0").size(), 10u);
    EXPECT_EQ(packets(second, "v:0").size(), 5u);
    EXPECT_TRUE(decodesCleanly(first));
}

}  // namespace

namespace {

uint32_t fourcc(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

TEST(EncoderVideoTag, NumberOrFourCharacterCode) {
    struct Case {
        const char* text;
        uint32_t tag;
    };
    const Case cases[] = {
        {"XVID", fourcc("XVID")},    {"123", 123},
        {"0x44495658", 0x44495658u}, {"010", 8},  // octal by its prefix
        {"12ab", fourcc("12ab")},                 // not wholly a number
        {"DX50x", fourcc("DX50")},   {"AB", uint32_t('A') | uint32_t('B') << 8},
    };
    for (const Case& c : cases) {
        EncoderSession s;
        opt_video_tag(s, c.text);
        EXPECT_EQ(s.video_codec_tag, c.tag) << c.text;
    }
}

// A container none of whose codecs can be opened (no encoder for them) leaves nothing open and
// writes no header: the .rcv muxer would read codec data that is not there.
TEST(EncoderStart, ContainerThatCannotStartFailsTheOpen) {
    Encoder_SetTrace();
    TempDir dir;
    MovieEncoder enc;
    for (const char* name : {"raw.vc1", "raw.rcv"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(openMovie(enc, dir.file(name)), ENCODER_HEADER_FAILED);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Unsupported codec for output stream #0.0\n"), std::string::npos) << err;
        EXPECT_FALSE(Encoder_IsOpen(enc));
        EXPECT_EQ(Encoder_StreamCount(enc), 0);
    }
    feed(enc, 0.2);
    EXPECT_EQ(Encoder_Close(enc, 1), 0);
    ASSERT_EQ(openMovie(enc, dir.file("after.mp4")), ENCODER_OK);
    feed(enc, 0.2);
    Encoder_Close(enc, 1);
    EXPECT_EQ(packets(dir.file("after.mp4"), "v:0").size(), 4u);
}

}  // namespace
