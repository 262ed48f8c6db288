// A camera movie written while it is recorded: libx264 and AAC into MP4 fragments, each ended
// and flushed to the file once it holds a fragment's time, and rewritten with its index at the
// front when finished.

#include "encoder/movie_writer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/log.h"
#include "config/regular_file.h"
#include "encoder/movie_check.h"
#include "platform/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

using CodecPtr = std::unique_ptr<AVCodecContext, FfFree<avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FfFree<av_packet_free>>;
using ResamplerPtr = std::unique_ptr<SwrContext, FfFree<swr_free>>;

struct AudioFifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

// Closes the file without a trailer: whatever the muxer still holds of an unfinished fragment
// is dropped, and the file stays as its last flushed fragment left it.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

constexpr int kRows = 4;
constexpr int kQualityLevel[kRows] = {28, 25, 23, 20};
// The ceiling at 1280x720; other sizes scale it by their pixel count, down to a fifth.
constexpr int kMaxKbpsAt720p[kRows] = {2500, 4000, 6000, 8000};
constexpr int64_t k720pPixels = 1280 * 720;
// Pictures x264 looks ahead for its rate control: each is some 6 MB at 1080p. The preset's ten
// held 30 MB more than five for a twentieth of a dB, and pictures waiting for a busy encoder
// need the room more.
constexpr int kLookaheadPictures = 5;

int row(int imageQuality) {
    return std::clamp(imageQuality, 0, kRows - 1);
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Each x264 thread at 1080p holds some 20 MB of pictures more and adds a picture of delay; two
// keep 1080p30 in real time on two cores, in well under 200 MB.
int videoThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 2u));
}

}  // namespace

int movieQualityLevel(int imageQuality) {
    return kQualityLevel[row(imageQuality)];
}

int movieMaxKbps(int width, int height, int imageQuality) {
    const int64_t base = kMaxKbpsAt720p[row(imageQuality)];
    const int64_t pixels = int64_t(std::max(width, 0)) * std::max(height, 0);
    const int64_t scaled = (base * pixels + k720pPixels / 2) / k720pPixels;
    return int(std::clamp<int64_t>(scaled, base / 5, INT_MAX / 2000));
}

bool movieWriterAvailable(std::string* why) {
    const char* missing = !avcodec_find_encoder_by_name("libx264")    ? "libx264"
                          : !avcodec_find_encoder_by_name("aac")      ? "the AAC encoder"
                          : !av_guess_format("mp4", nullptr, nullptr) ? "the MP4 writer"
                                                                      : nullptr;
    if (missing && why) *why = std::string("this FFmpeg has no ") + missing;
    return !missing;
}

struct MovieWriter::State {
    MovieWriterSettings settings;

    // The container, its fragment ends and flushes: everything under `lock`.
    std::mutex lock;
    OutputPtr output;
    // Where each stream's first packet in the open fragment starts, in microseconds.
    int64_t videoCutStart = AV_NOPTS_VALUE;
    int64_t soundCutStart = AV_NOPTS_VALUE;
    std::atomic<bool> failed{false};
    std::atomic<int64_t> pictures{0};

    // Pictures: the thread of addPicture() alone, then finish().
    CodecPtr video;
    AVStream* videoStream = nullptr;
    FramePtr picture;
    PacketPtr videoPacket;
    int64_t lastIndex = -1;

    // Sound: the thread of addSound() alone, then finish().
    CodecPtr sound;
    AVStream* soundStream = nullptr;
    ResamplerPtr resampler;
    AudioFifoPtr pending;  // resampled sound short of a whole codec frame
    FramePtr resampled;    // swr_convert's output, grown as blocks need
    FramePtr soundFrame;   // one codec frame on its way to the encoder
    PacketPtr soundPacket;
    int64_t soundPts = 0;  // samples at the movie's rate handed to the encoder

    std::atomic<bool> finished{false};
    std::atomic<double> finishedFraction{0};

    // The steps of MovieWriter::open(), in this order; each false with the reason in `why`.
    bool openContainer(std::string* why);
    bool openVideo(std::string* why);
    bool openSound(std::string* why);
    bool openResampler(std::string* why);
    bool openSoundFrames(std::string* why);
    bool openFile(std::string* why);
    static bool fail(std::string* why, const std::string& text) {
        *why = text;
        return false;
    }

    // Hands one packet to the container. Once a stream's packets in the open fragment span the
    // fragment's time, the fragment is ended and flushed to the file: a stream that lags (x264
    // holds pictures back for a while) still has its part cut no longer.
    bool write(AVPacket* packet, const AVCodecContext* codec, AVStream* stream) {
        const std::lock_guard<std::mutex> hold(lock);
        if (failed) {
            av_packet_unref(packet);
            return false;
        }
        AVFormatContext* oc = output.get();
        packet->stream_index = stream->index;
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        const AVRational us{1, 1000000};
        const int64_t start = av_rescale_q(packet->dts, stream->time_base, us);
        const int64_t end = av_rescale_q(packet->dts + std::max<int64_t>(packet->duration, 0),
                                         stream->time_base, us);
        const bool isPicture = stream == videoStream;
        int64_t& first = isPicture ? videoCutStart : soundCutStart;
        if (first == AV_NOPTS_VALUE) first = start;
        int r = av_write_frame(oc, packet);
        av_packet_unref(packet);
        if (r >= 0 && isPicture) ++pictures;
        if (r >= 0 && end - first >= settings.fragmentMicroseconds) {
            r = av_write_frame(oc, nullptr);
            avio_flush(oc->pb);
            videoCutStart = soundCutStart = AV_NOPTS_VALUE;
        }
        if (r < 0 || oc->pb->error < 0) failed = true;
        return !failed;
    }

    // Everything the encoder has ready goes to the container.
    bool drain(AVCodecContext* codec, AVPacket* packet, AVStream* stream) {
        for (;;) {
            const int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return !failed;
            if (r < 0) {
                failed = true;
                return false;
            }
            // A picture lasts until the next; the last one a period, unless finish() says more.
            if (stream == videoStream) packet->duration = 1;
            if (!write(packet, codec, stream)) return false;
        }
    }

    bool encodeSound(AVFrame* frame) {
        if (frame) {
            frame->pts = soundPts;
            soundPts += frame->nb_samples;
        }
        if (avcodec_send_frame(sound.get(), frame) < 0) {
            failed = true;
            return false;
        }
        return drain(sound.get(), soundPacket.get(), soundStream);
    }

    // Encodes what waits in whole codec frames, and with `all` the rest as a last frame filled
    // up with silence: read back, a short last frame would be taken for a whole one anyway.
    bool encodePending(bool all) {
        const int frameSize = sound->frame_size;
        while (av_audio_fifo_size(pending.get()) >= frameSize ||
               (all && av_audio_fifo_size(pending.get()) > 0)) {
            AVFrame* frame = soundFrame.get();
            if (av_frame_make_writable(frame) < 0) {
                failed = true;
                return false;
            }
            const int n = std::min(frameSize, av_audio_fifo_size(pending.get()));
            if (av_audio_fifo_read(pending.get(), reinterpret_cast<void**>(frame->data), n) != n) {
                failed = true;
                return false;
            }
            if (n < frameSize)
                av_samples_set_silence(frame->data, n, frameSize - n, sound->ch_layout.nb_channels,
                                       sound->sample_fmt);
            if (!encodeSound(frame)) return false;
        }
        return true;
    }

    // Resamples `frames` input frames (null input: what the resampler still holds) into the queue.
    bool resample(const int16_t* samples, int frames) {
        const int room = swr_get_out_samples(resampler.get(), frames);
        if (room < 0) return false;
        if (!resampled || resampled->nb_samples < room) {
            FramePtr grown(av_frame_alloc());
            if (!grown) return false;
            grown->format = sound->sample_fmt;
            grown->nb_samples = std::max(room, sound->frame_size);
            if (av_channel_layout_copy(&grown->ch_layout, &sound->ch_layout) < 0 ||
                av_frame_get_buffer(grown.get(), 0) < 0)
                return false;
            resampled = std::move(grown);
        }
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples)};
        const int got = swr_convert(resampler.get(), resampled->data, resampled->nb_samples,
                                    samples ? in : nullptr, samples ? frames : 0);
        return got >= 0 &&
               av_audio_fifo_write(pending.get(), reinterpret_cast<void**>(resampled->data), got) ==
                   got;
    }
};

MovieWriter::MovieWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

MovieWriter::~MovieWriter() {
    // The codecs (and x264's threads) go first, then the file, as the last flush left it.
    if (!state_) return;
    state_->video.reset();
    state_->sound.reset();
    state_->output.reset();
}

namespace {

bool settingsUsable(const MovieWriterSettings& m, std::string* why) {
    if (m.width <= 0 || m.height <= 0 || m.width % 2 || m.height % 2) {
        *why = "the picture size must be even numbers above zero";
        return false;
    }
    if (m.framesPerSecond <= 0 || m.soundRate <= 0 || m.movieSoundRate <= 0 ||
        m.soundChannels < 1 || m.soundChannels > 2 || m.audioKbps <= 0 ||
        m.fragmentMicroseconds <= 0) {
        *why = "the movie's settings are out of range";
        return false;
    }
    return movieWriterAvailable(why);
}

}  // namespace

bool MovieWriter::State::openContainer(std::string* why) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
        return fail(why, "no MP4 writer");
    output.reset(raw);
    return true;
}

bool MovieWriter::State::openVideo(std::string* why) {
    const MovieWriterSettings& m = settings;
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    video.reset(avcodec_alloc_context3(x264));
    videoStream = avformat_new_stream(output.get(), nullptr);
    if (!video || !videoStream) return fail(why, "out of memory");
    AVCodecContext* v = video.get();
    v->width = m.width;
    v->height = m.height;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->time_base = AVRational{1, m.framesPerSecond};
    v->framerate = AVRational{m.framesPerSecond, 1};
    v->sample_aspect_ratio = AVRational{1, 1};
    v->gop_size = 2 * m.framesPerSecond;
    v->profile = FF_PROFILE_H264_HIGH;
    const int64_t maxKbps = movieMaxKbps(m.width, m.height, m.imageQuality);
    v->rc_max_rate = maxKbps * 1000;
    v->rc_buffer_size = int(std::min<int64_t>(2 * maxKbps * 1000, INT_MAX));
    v->thread_count = videoThreads();
    v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(v->priv_data, "preset", "veryfast", 0);
    av_opt_set(v->priv_data, "profile", "high", 0);
    // No B-pictures: with them decoding starts before time zero, which fragments behind an index
    // without samples cannot state, and every picture would show two periods late.
    av_opt_set(v->priv_data, "x264-params", "bframes=0", 0);
    av_opt_set_double(v->priv_data, "crf", movieQualityLevel(m.imageQuality), 0);
    av_opt_set_int(v->priv_data, "rc-lookahead", kLookaheadPictures, 0);
    if (int r = avcodec_open2(v, x264, nullptr); r < 0)
        return fail(why, "libx264 refused the pictures' settings (" + errorText(r) + ")");
    if (avcodec_parameters_from_context(videoStream->codecpar, v) < 0)
        return fail(why, "out of memory");
    videoStream->time_base = v->time_base;
    videoStream->avg_frame_rate = v->framerate;
    picture.reset(av_frame_alloc());
    videoPacket.reset(av_packet_alloc());
    return true;
}

bool MovieWriter::State::openSound(std::string* why) {
    const MovieWriterSettings& m = settings;
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    sound.reset(avcodec_alloc_context3(aac));
    soundStream = avformat_new_stream(output.get(), nullptr);
    if (!sound || !soundStream) return fail(why, "out of memory");
    AVCodecContext* a = sound.get();
    av_channel_layout_default(&a->ch_layout, m.soundChannels);
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = m.movieSoundRate;
    a->time_base = AVRational{1, m.movieSoundRate};
    a->bit_rate = int64_t(m.audioKbps) * 1000;
    a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int r = avcodec_open2(a, aac, nullptr); r < 0)
        return fail(why, "the AAC encoder refused the sound's settings (" + errorText(r) + ")");
    if (avcodec_parameters_from_context(soundStream->codecpar, a) < 0)
        return fail(why, "out of memory");
    soundStream->time_base = a->time_base;
    return openResampler(why) && openSoundFrames(why);
}

bool MovieWriter::State::openResampler(std::string* why) {
    AVCodecContext* a = sound.get();
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, settings.soundChannels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &a->ch_layout, a->sample_fmt, a->sample_rate, &inLayout,
                            AV_SAMPLE_FMT_S16, settings.soundRate, 0, nullptr) < 0)
        return fail(why, "out of memory");
    resampler.reset(swr);
    if (swr_init(swr) < 0) return fail(why, "the sound cannot be resampled");
    return true;
}

bool MovieWriter::State::openSoundFrames(std::string* why) {
    const AVCodecContext* a = sound.get();
    pending.reset(av_audio_fifo_alloc(a->sample_fmt, settings.soundChannels, a->frame_size));
    soundFrame.reset(av_frame_alloc());
    soundPacket.reset(av_packet_alloc());
    if (!picture || !videoPacket || !pending || !soundFrame || !soundPacket)
        return fail(why, "out of memory");
    soundFrame->format = a->sample_fmt;
    soundFrame->sample_rate = a->sample_rate;
    soundFrame->nb_samples = a->frame_size;
    if (av_channel_layout_copy(&soundFrame->ch_layout, &a->ch_layout) < 0 ||
        av_frame_get_buffer(soundFrame.get(), 0) < 0)
        return fail(why, "out of memory");
    return true;
}

bool MovieWriter::State::openFile(std::string* why) {
    AVFormatContext* oc = output.get();
    // An index without samples at the front, then fragments that this writer ends itself. Each
    // track's first fragment states where it starts: AAC's first packet lies before time zero,
    // and pictures may start after the sound. With edit lists allowed the writer leaves the
    // times as they are instead of shifting them by whichever packet came first.
    if (av_opt_set(oc, "movflags", "+empty_moov+default_base_moof+frag_custom+frag_discont",
                   AV_OPT_SEARCH_CHILDREN) < 0 ||
        av_opt_set_int(oc, "use_editlist", 1, AV_OPT_SEARCH_CHILDREN) < 0 ||
        av_opt_set_int(oc, "video_track_timescale", settings.framesPerSecond,
                       AV_OPT_SEARCH_CHILDREN) < 0)
        return fail(why, "the MP4 writer refused its settings");
    // Only a regular file is written: a named pipe there would hold the open for ever.
    std::string problem;
    FILE* f = openRegularFile(settings.path, "wb", true, &problem);
    if (!f) return fail(why, "the movie cannot be created (" + problem + ")");
    std::fclose(f);
    const std::string url = "file:" + settings.path;
    if (int r = avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE); r < 0)
        return fail(why, "the movie cannot be opened (" + errorText(r) + ")");
    if (int r = avformat_write_header(oc, nullptr); r < 0)
        return fail(why, "the movie's header cannot be written (" + errorText(r) + ")");
    avio_flush(oc->pb);
    if (oc->pb->error < 0)
        return fail(why, "the movie's header cannot be written (is the disk full?)");
    return true;
}

std::unique_ptr<MovieWriter> MovieWriter::open(const MovieWriterSettings& settings,
                                               std::string* why) {
    auto s = std::make_unique<State>();
    s->settings = settings;
    std::string problem;
    if (settingsUsable(settings, &problem) && s->openContainer(&problem) &&
        s->openVideo(&problem) && s->openSound(&problem) && s->openFile(&problem))
        return std::unique_ptr<MovieWriter>(new MovieWriter(std::move(s)));
    if (why) *why = problem;
    return nullptr;
}

bool MovieWriter::addPicture(const AVFrame& picture, int64_t index) {
    State& s = *state_;
    if (s.failed || s.finished) return false;
    const AVCodecContext* v = s.video.get();
    if (picture.width != v->width || picture.height != v->height ||
        (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) ||
        index <= s.lastIndex || index < 0)
        return false;
    AVFrame* frame = s.picture.get();
    // A reference where the caller's picture has buffers of its own, else a copy.
    if (av_frame_ref(frame, &picture) < 0) return false;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->pts = index;
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    const int r = avcodec_send_frame(s.video.get(), frame);
    av_frame_unref(frame);
    if (r < 0) {
        s.failed = true;
        return false;
    }
    s.lastIndex = index;
    return s.drain(s.video.get(), s.videoPacket.get(), s.videoStream);
}

bool MovieWriter::addSound(const int16_t* samples, int frames) {
    State& s = *state_;
    if (s.failed || s.finished) return false;
    if (!samples || frames <= 0) return true;
    if (!s.resample(samples, frames)) {
        s.failed = true;
        return false;
    }
    return s.encodePending(false);
}

bool MovieWriter::finish(double videoEndSeconds) {
    State& s = *state_;
    if (s.finished) return false;
    s.finished = true;
    bool ok = !s.failed;
    // What the resampler holds, the last frame, then what the encoders hold.
    if (ok) ok = s.resample(nullptr, 0) && s.encodePending(true);
    if (ok) ok = s.encodeSound(nullptr);
    if (ok) {
        ok = avcodec_send_frame(s.video.get(), nullptr) >= 0 &&
             s.drain(s.video.get(), s.videoPacket.get(), s.videoStream);
    }
    AVFormatContext* oc = s.output.get();
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        if (ok && av_write_trailer(oc) < 0) ok = false;
        if (oc->pb) {
            avio_flush(oc->pb);
            if (oc->pb->error < 0) ok = false;
        }
        if (!ok) s.failed = true;
    }
    s.video.reset();
    s.sound.reset();
    s.output.reset();
    if (!ok) return false;

    // One index at the front: the movie plays before it is all read. Without room for that the
    // movie is whole in its fragments, which play as well, and the next start tries again.
    std::string why;
    const double end = videoEndSeconds >= 0 && s.lastIndex >= 0 ? videoEndSeconds : -1.0;
    // The codecs' last pictures are a small part of the work; the rewrite reads it all.
    s.finishedFraction = 0.1;
    if (!Encoder_Defragment(s.settings.path.c_str(), end, &why,
                            [&s](double read) { s.finishedFraction = 0.1 + 0.9 * read; }))
        logLine(LogLevel::Warning, "encoder", "%s stays in fragments: %s", s.settings.path.c_str(),
                why.c_str());
    s.finishedFraction = 1.0;
    return true;
}

bool MovieWriter::writeFailed() const {
    return state_->failed;
}

double MovieWriter::finishedFraction() const {
    return state_->finishedFraction;
}

int64_t MovieWriter::picturesWritten() const {
    return state_->pictures;
}
