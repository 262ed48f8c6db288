// The movie encoder over FFmpeg: open (proc_1 and the stream start proc_4), submissions (proc_2),
// close, each on the MovieEncoder passed; and the routing of library log messages into the log.

#include "encoder/encoder.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "config/encode_config.h"
#include "config/log.h"
#include "config/regular_file.h"
#include "encoder/encoder_session.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// ---------------------------------------------------------------------------------------------
// Trace lines and library log hook

constexpr int print_prefix = 1;

// The log is the one sink: the library's hook has no room for one of ours, being process-wide.
void DisplayDebug(const char* text) {
    logLine(LogLevel::Trace, "encoder", "%s", text);
}

void av_log_none_default_callback(void* ptr, int /*level*/, const char* fmt, va_list vl) {
    // The library may log from any thread, so each thread assembles its lines apart.
    thread_local char line[1024];
    thread_local char message[128];
    line[0] = '\0';
    const AVClass* avc = ptr ? *static_cast<const AVClass* const*>(ptr) : nullptr;
    if (avc && print_prefix) {
        const char* item = avc->item_name ? avc->item_name(ptr) : avc->class_name;
        std::snprintf(line, sizeof line, "[%s @ %p]", item ? item : "",
                      static_cast<const void*>(avc));
    }
    std::vsnprintf(message, sizeof message, fmt ? fmt : "", vl);
    std::strncat(line, message, std::min<size_t>(256, sizeof line - 1 - std::strlen(line)));
    DisplayDebug(line);
}

// ---------------------------------------------------------------------------------------------
// Options

int32_t kbps_to_bits(int32_t kbps) {
    return int32_t(std::clamp<int64_t>(int64_t(kbps) * 1000, INT32_MIN, INT32_MAX));
}

// Case-insensitive comparison of the text after the name's last '.' with a list "a,b,c".
bool match_ext(const char* name, const char* extensions) {
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    const char* ext = dot + 1;
    const size_t len = std::strlen(ext);
    for (const char* p = extensions; *p;) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma ? size_t(comma - p) : std::strlen(p);
        if (n == len && strncasecmp(p, ext, n) == 0) return true;
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

// This FFmpeg spells some of the encoders the extension table names otherwise.
const char* encoder_stand_in(const std::string& name) {
    if (name == "libfaac") return "aac";
    if (name == "xvid") return "libxvid";
    return name.c_str();
}

int32_t opt_format(EncoderSession& s, const char* name) {
    const AVOutputFormat* fmt = av_guess_format(name, nullptr, nullptr);
    if (!fmt) {
        logLine(LogLevel::Error, "encoder", "Unknown output format '%s'", name);
        return ENCODER_UNKNOWN_CONTAINER;
    }
    s.forced_format = fmt;
    return 0;
}

void opt_video_codec(EncoderSession& s, const char* name) {
    s.video_codec_name = name;
}
void opt_audio_codec(EncoderSession& s, const char* name) {
    s.audio_codec_name = name;
}

int32_t opt_frame_size(EncoderSession& s, const char* arg) {
    int w = 0, h = 0;
    if (av_parse_video_size(&w, &h, arg) < 0) {
        logLine(LogLevel::Error, "encoder", "Incorrect frame size");
        return ENCODER_BAD_FRAME_SIZE;
    }
    if ((w % 2) != 0 || (h % 2) != 0) {
        logLine(LogLevel::Error, "encoder", "Frame size must be a multiple of 2");
        return ENCODER_BAD_FRAME_SIZE;
    }
    s.frame_width = w;
    s.frame_height = h;
    return 0;
}

int32_t opt_frame_rate(EncoderSession& s, const char* arg) {
    AVRational r;
    if (av_parse_video_rate(&r, arg) < 0) {
        logLine(LogLevel::Error, "encoder", "Incorrect frame rate");
        return ENCODER_BAD_FRAME_RATE;
    }
    s.frame_rate = r;
    return 0;
}

// Remembers a library option for the stream kinds (or else the container) that know it; it is
// set on every new stream of such a kind.
void opt_default(EncoderSession& s, const char* name, const char* value) {
    static const int kind_flags[OPT_KINDS] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                                              AV_OPT_FLAG_SUBTITLE_PARAM};
    const AVClass* codec_class = avcodec_get_class();
    bool known = false;
    for (int k = 0; k < OPT_KINDS; ++k) {
        if (!kind_flags[k]) continue;  // no data stream is ever made
        if (av_opt_find(&codec_class, name, nullptr, kind_flags[k] | AV_OPT_FLAG_ENCODING_PARAM,
                        AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ)) {
            av_dict_set(&s.codec_opts[k], name, value, 0);
            known = true;
        }
    }
    const AVClass* format_class = avformat_get_class();
    if (!known && av_opt_find(&format_class, name, nullptr, AV_OPT_FLAG_ENCODING_PARAM,
                              AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(&s.format_opts, name, value, 0);
}

void apply_named_options(AVCodecContext* c, const AVDictionary* opts) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX)))
        av_opt_set(c, e->key, e->value, AV_OPT_SEARCH_CHILDREN);  // only where this encoder has it
}

int32_t opt_target_2(EncoderSession& s, int preset, bool isNtsc) {
    int32_t rc = 0;
    switch (preset) {
        case 0:  // VCD
            opt_video_codec(s, "mpeg1video");
            opt_audio_codec(s, "mp2");
            if ((rc = opt_format(s, "vcd")) < 0) return rc;
            if ((rc = opt_frame_size(s, isNtsc ? "352x240" : "352x288")) < 0) return rc;
            if ((rc = opt_frame_rate(s, isNtsc ? "30000/1001" : "25")) < 0) return rc;
            s.video_bit_rate = 1150000;
            s.audio_bit_rate = 224000;
            s.audio_sample_rate = 44100;
            s.mux_packet_size = 2324;
            s.mux_rate = 2352 * 75 * 8;
            s.mux_preload = 0.44f;
            return 0;
        case 1:  // SVCD
            opt_video_codec(s, "mpeg2video");
            opt_audio_codec(s, "mp2");
            if ((rc = opt_format(s, "svcd")) < 0) return rc;
            if ((rc = opt_frame_size(s, isNtsc ? "480x480" : "480x576")) < 0) return rc;
            if ((rc = opt_frame_rate(s, isNtsc ? "30000/1001" : "25")) < 0) return rc;
            s.video_bit_rate = 2040000;
            // Room for the SVCD scan offsets; this FFmpeg keeps the switch with the MPEG-2 encoder.
            opt_default(s, "scan_offset", "1");
            s.audio_bit_rate = 224000;
            s.audio_sample_rate = 44100;
            s.mux_packet_size = 2324;
            return 0;
        case 3:
            s.mux_packet_size = 2324;
            return 0;
        default:
            return 0;
    }
}

void apply_target(EncoderSession& s, const EncoderSettings* settings, const EncoderTarget* t,
                  int32_t sampleRate, int32_t videoKbps, int32_t audioKbps) {
    s.frame_width = t->frameWidth;
    s.frame_height = t->frameHeight;
    s.frame_pix_fmt = AV_PIX_FMT_YUV420P;
    s.audio_sample_rate = sampleRate;
    s.audio_bit_rate = kbps_to_bits(audioKbps);
    s.audio_channels = settings->audioChannels;
    s.video_bit_rate = kbps_to_bits(videoKbps);
}

// The extension groups; at most one applies. A name of no group takes the open's own picture
// size, sample rate and sound bit rate: nothing of another movie is left to take them from.
int32_t apply_extension_groups(EncoderSession& s, const char* name, const EncoderSettings* settings,
                               const EncoderTarget* t, int32_t sampleRate, int32_t videoKbps,
                               int32_t audioKbps, int32_t videoChoice, int32_t audioChoice) {
    int32_t rc = 0;
    if (!match_ext(name, "mpg,mpeg,mp4,mov,mp3,m4a,aac,avi")) {
        apply_target(s, settings, t, sampleRate, videoKbps, audioKbps);
        return 0;
    }
    if (match_ext(name, "mpg")) {
        if ((rc = opt_target_2(s, 0, s.ntsc)) < 0) return rc;
        apply_target(s, settings, t, sampleRate, videoKbps, audioKbps);
    }
    if (match_ext(name, "mpeg")) {
        if ((rc = opt_target_2(s, 1, s.ntsc)) < 0) return rc;
    }
    if (match_ext(name, "mp4,mov")) {
        apply_target(s, settings, t, sampleRate, videoKbps, audioKbps);
        opt_target_2(s, 3, s.ntsc);
    }
    if (match_ext(name, "mp3,m4a,aac")) {
        DisplayDebug("finding actual codecs\n");
        opt_target_2(s, 3, s.ntsc);
        s.frame_width = t->frameWidth;
        s.frame_height = t->frameHeight;
        s.frame_pix_fmt = AV_PIX_FMT_YUV420P;
        if (audioChoice == 0) {
            if ((rc = opt_format(s, "mp3")) < 0) return rc;
            opt_audio_codec(s, "libmp3lame");
        } else if (audioChoice == 1 || audioChoice == 2) {
            if ((rc = opt_format(s, "mp4")) < 0) return rc;
            opt_audio_codec(s, "libfaac");
        }
        s.audio_sample_rate = sampleRate;
        s.video_bit_rate = kbps_to_bits(videoKbps);
        s.audio_bit_rate = kbps_to_bits(audioKbps);
        s.audio_channels = settings->audioChannels;
    }
    if (match_ext(name, "avi")) {
        switch (videoChoice) {
            case 0:
                opt_video_codec(s, "xvid");
                opt_video_tag(s, "XVID");
                break;
            case 1:
                opt_video_codec(s, "h263p");
                break;
            case 2:
                opt_video_codec(s, "msmpeg4v1");
                break;
            case 3:
                opt_video_codec(s, "msmpeg4v2");
                break;
            case 4:
                opt_video_codec(s, "msmpeg4");
                break;
            case 5:
                opt_video_codec(s, "h264");
                break;
            default:
                break;
        }
        switch (audioChoice) {
            case 0:
                opt_audio_codec(s, "libmp3lame");
                break;
            case 1:
                opt_audio_codec(s, "mpeg4");
                break;
            case 2:
                opt_audio_codec(s, "libfaac");
                break;
            default:
                break;
        }
        apply_target(s, settings, t, sampleRate, videoKbps, audioKbps);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Codecs

// The codecs these containers are made with; this FFmpeg's own defaults differ for some of them
// (H.264 for MP4, MP3 sound in AVI, cover pictures in MP3).
AVCodecID container_codec(const AVOutputFormat* fmt, const char* name, AVMediaType type) {
    struct Row {
        const char* muxer;
        AVCodecID video, audio;
    };
    static const Row rows[] = {
        {"mp4", AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC},  {"mov", AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC},
        {"ipod", AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC}, {"avi", AV_CODEC_ID_MPEG4, AV_CODEC_ID_MP2},
        {"mp3", AV_CODEC_ID_NONE, AV_CODEC_ID_MP3},
    };
    for (const Row& r : rows)
        if (std::strcmp(fmt->name, r.muxer) == 0)
            return type == AVMEDIA_TYPE_VIDEO ? r.video : r.audio;
    return av_guess_codec(fmt, nullptr, name, nullptr, type);
}

int32_t find_codec_or_die(const std::string& name, AVMediaType type, const AVCodec** out) {
    const char* lookup = encoder_stand_in(name);
    const AVCodec* codec = avcodec_find_encoder_by_name(lookup);
    if (!codec) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown %s '%s'\n", "encoder", lookup);
        return ENCODER_UNKNOWN_ENCODER;
    }
    if (codec->type != type) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", "encoder", lookup);
        return ENCODER_WRONG_ENCODER_KIND;
    }
    *out = codec;
    return 0;
}

bool sample_format_convertible(AVSampleFormat f) {
    switch (av_get_packed_sample_fmt(f)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            return true;
        default:
            return false;
    }
}

// 16-bit samples when the encoder takes them, else its first format we can convert to.
AVSampleFormat choose_sample_fmt(const AVCodec* codec) {
    if (!codec || !codec->sample_fmts) return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S16) return *f;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (sample_format_convertible(*f)) return *f;
    return codec->sample_fmts[0];
}

// How the program's own MPEG-4 video spends its bits, on every road that writes it. Chosen by
// measuring picture quality per byte and CPU time per second of movie on moving, textured
// footage (bench/quality): a dB and more of PSNR-Y above the library's defaults for the same
// bytes at 300 kbit/s and up, at 11 to 22 times real time on one core, which a follower keeps up
// with easily. Every choice keeps the stream in the Simple Profile that players and phones
// decode, which the library declares by itself: no B-pictures (they would also hold pictures
// back past a fragment's flush), no quarter-pel, no global motion compensation, no interlace
// tools, H.263 quantisation. The rate control still aims at the bit rate asked for; where even
// the coarsest quantiser overshoots it, these choices are what saves bytes (a larger quantiser
// is not in the syntax).
void tune_mpeg4_video(AVCodecContext* c) {
    c->max_b_frames = 0;
    // Intra blocks predicted from their neighbours' coefficients, and a motion vector for each
    // of a macroblock's four blocks where that pays.
    c->flags |= AV_CODEC_FLAG_AC_PRED | AV_CODEC_FLAG_4MV;
    // A keyframe every 2 s of the movie's rate (40 pictures at 20 a second) rather than every 12
    // pictures: fewer costly intra pictures, and a seek still decodes no more than those.
    if (c->time_base.num > 0) c->gop_size = std::max(1, 2 * c->time_base.den / c->time_base.num);
    // Each macroblock's kind chosen by its rate and distortion, and its coefficients quantised
    // by the same measure (trellis); the half-pel search by the transformed difference; a wider
    // motion search, started also from the previous picture's vectors.
    const struct {
        const char* name;
        const char* value;
    } options[] = {{"mbd", "rd"},  {"mbcmp", "satd"}, {"subcmp", "satd"}, {"last_pred", "2"},
                   {"mepre", "2"}, {"dia_size", "2"}, {"trellis", "1"}};
    for (const auto& o : options)
        if (av_opt_set(c, o.name, o.value, AV_OPT_SEARCH_CHILDREN) < 0)
            logLine(LogLevel::Warning, "encoder", "The video encoder refused %s=%s", o.name,
                    o.value);
}

// Submitted pictures are 8-bit planar 4:2:0.
bool takes_420_pictures(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && d->nb_components == 3 && (d->flags & AV_PIX_FMT_FLAG_PLANAR) &&
           !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
           d->comp[0].depth == 8;
}

// ---------------------------------------------------------------------------------------------
// Appending to an existing file: everything this movie writes lands after the file's old end.
// The container still writes its header, so that it is fully started, but those bytes and any
// later rewrite of them are dropped: the old content is never touched.

struct AppendFile {
    int fd = -1;
    int64_t base = 0;        // the file's size when opened
    int64_t headerEnd = -1;  // container offset where the dropped header ends; -1 while writing it
    int64_t pos = 0;         // the container's write offset
    int64_t size = 0;        // the container's idea of the output size
};

int append_write(void* opaque, uint8_t* buf, int len) {
    auto* f = static_cast<AppendFile*>(opaque);
    const int64_t start = f->pos, end = f->pos + len;
    f->pos = end;
    f->size = std::max(f->size, end);
    if (f->headerEnd < 0) return len;
    int64_t from = std::max(start, f->headerEnd);
    while (from < end) {
        const ssize_t n = pwrite(f->fd, buf + (from - start), size_t(end - from),
                                 off_t(f->base + (from - f->headerEnd)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        from += n;
    }
    return len;
}

int64_t append_seek(void* opaque, int64_t offset, int whence) {
    auto* f = static_cast<AppendFile*>(opaque);
    int64_t pos;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return f->size;
        case SEEK_SET:
            pos = offset;
            break;
        case SEEK_CUR:
            pos = f->pos + offset;
            break;
        case SEEK_END:
            pos = f->size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (pos < 0) return AVERROR(EINVAL);
    f->pos = pos;
    return pos;
}

bool open_append_io(AVFormatContext* oc, const char* filename) {
    const int fd = open(filename, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    constexpr int kBufferSize = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    auto* f = new AppendFile;
    f->fd = fd;
    f->base = end < 0 ? 0 : end;
    AVIOContext* pb =
        buffer ? avio_alloc_context(buffer, kBufferSize, 1, f, nullptr, append_write, append_seek)
               : nullptr;
    if (!pb) {
        av_free(buffer);
        close(fd);
        delete f;
        return false;
    }
    oc->pb = pb;
    oc->opaque = f;
    return true;
}

void close_append_io(AVFormatContext* oc) {
    auto* f = static_cast<AppendFile*>(oc->opaque);
    avio_flush(oc->pb);
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    close(f->fd);
    delete f;
    oc->opaque = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Output creation

int32_t new_video_stream(EncoderSession& s, AVFormatContext* oc, const char* filename) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        logLine(LogLevel::Error, "encoder", "Could not alloc stream");
        return ENCODER_STREAM_ALLOC;
    }
    st->id = int(oc->nb_streams) - 1;

    const AVCodec* codec = nullptr;
    AVCodecID id;
    if (s.video_codec_name) {
        if (int32_t rc = find_codec_or_die(*s.video_codec_name, AVMEDIA_TYPE_VIDEO, &codec); rc < 0)
            return rc;
        id = codec->id;
    } else {
        id = container_codec(oc->oformat, filename, AVMEDIA_TYPE_VIDEO);
        codec = avcodec_find_encoder(id);
    }
    CodecContextPtr c(avcodec_alloc_context3(codec));
    if (!c) {
        logLine(LogLevel::Error, "encoder", "Could not alloc stream");
        return ENCODER_STREAM_ALLOC;
    }
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->codec_id = id;
    if (s.video_codec_tag) c->codec_tag = s.video_codec_tag;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    apply_named_options(c.get(), s.codec_opts[OPT_VIDEO]);

    c->time_base = AVRational{s.frame_rate.den, s.frame_rate.num};
    c->bit_rate = s.video_bit_rate;
    if (codec && codec->supported_framerates) {
        // The nearest rate the encoder allows; the first of equal distance wins.
        const double want = av_q2d(s.frame_rate);
        const AVRational* best = codec->supported_framerates;
        for (const AVRational* r = best; r->num || r->den; ++r)
            if (std::fabs(av_q2d(*r) - want) < std::fabs(av_q2d(*best) - want)) best = r;
        c->time_base = AVRational{best->den, best->num};
    }
    c->framerate = AVRational{c->time_base.den, c->time_base.num};
    c->width = s.frame_width;
    c->height = s.frame_height;
    c->sample_aspect_ratio = AVRational{0, 1};
    c->pix_fmt = AVPixelFormat(s.frame_pix_fmt);
    if (codec && codec->pix_fmts) {
        bool listed = false;
        for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            listed = listed || *p == c->pix_fmt;
        if (!listed) c->pix_fmt = codec->pix_fmts[0];
    }
    float quality = 0;
    if (s.video_qscale != 0) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        quality = float(FF_QP2LAMBDA) * s.video_qscale;
        c->global_quality = int(quality);
    }
    c->max_qdiff = 3;
    c->intra_dc_precision = 0;
    c->strict_std_compliance = 0;
    c->thread_count = 1;
    if (codec && std::strcmp(codec->name, "mpeg4") == 0) tune_mpeg4_video(c.get());
    if (c->time_base.num > 0 && c->time_base.den > 0) st->time_base = c->time_base;

    s.new_streams.push_back({std::move(c), quality});
    s.video_codec_name.reset();
    return 0;
}

int32_t new_audio_stream(EncoderSession& s, AVFormatContext* oc, const char* filename) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        DisplayDebug("Could not alloc stream\n");
        return ENCODER_STREAM_ALLOC;
    }
    st->id = int(oc->nb_streams) - 1;
    DisplayDebug("before getcontextdefault2\n");
    DisplayDebug("before threadinit\n");

    DisplayDebug("before guess codec\n");
    AVCodecID id = container_codec(oc->oformat, filename, AVMEDIA_TYPE_AUDIO);
    DisplayDebug("before findcodecordie\n");
    logLine(LogLevel::Trace, "encoder", "finding %s",
            s.audio_codec_name ? s.audio_codec_name->c_str() : "");
    const AVCodec* codec = nullptr;
    if (s.audio_codec_name) {
        if (int32_t rc = find_codec_or_die(*s.audio_codec_name, AVMEDIA_TYPE_AUDIO, &codec); rc < 0)
            return rc;
        id = codec->id;
    } else {
        codec = avcodec_find_encoder(id);
    }
    DisplayDebug("after findordir\n");

    CodecContextPtr c(avcodec_alloc_context3(codec));
    if (!c) {
        DisplayDebug("Could not alloc stream\n");
        return ENCODER_STREAM_ALLOC;
    }
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    c->codec_id = id;
    c->strict_std_compliance = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    apply_named_options(c.get(), s.codec_opts[OPT_AUDIO]);

    if (s.audio_channels > 0) av_channel_layout_default(&c->ch_layout, s.audio_channels);
    c->sample_fmt = choose_sample_fmt(codec);
    c->sample_rate = s.audio_sample_rate;
    c->time_base = AVRational{1, s.audio_sample_rate};
    c->bit_rate = s.audio_bit_rate;
    c->thread_count = 1;
    if (s.audio_sample_rate > 0) st->time_base = c->time_base;

    DisplayDebug("before exit newaudiostream\n");
    s.new_streams.push_back({std::move(c), 0});
    s.audio_codec_name.reset();
    return 0;
}

// Sets a container option by name where the container has it; false when it refused the value.
bool set_muxer_option(AVFormatContext* oc, const char* name, int64_t value) {
    const int rc = av_opt_set_int(oc, name, value, AV_OPT_SEARCH_CHILDREN);
    return rc >= 0 || rc == AVERROR_OPTION_NOT_FOUND;
}

// The streams the container and the caller want, each with its encoder's context.
int32_t add_output_streams(EncoderSession& s, AVFormatContext* oc, const char* typeName,
                           int32_t hasVideo, int32_t hasAudio) {
    const AVOutputFormat* fmt = oc->oformat;
    bool use_video = container_codec(fmt, typeName, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE;
    bool use_audio = container_codec(fmt, typeName, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE;
    if (!hasVideo) use_video = false;
    if (!hasAudio) use_audio = false;

    DisplayDebug("Before new video stream\n");
    if (use_video)
        if (int32_t rc = new_video_stream(s, oc, typeName); rc < 0) return rc;
    DisplayDebug("Before new audio stream\n");
    if (use_audio)
        if (int32_t rc = new_audio_stream(s, oc, typeName); rc < 0) return rc;
    if (oc->nb_streams == 0) {
        DisplayDebug("[ERROR] No Stream Avaliable\n");
        return ENCODER_NO_STREAM;
    }
    return 0;
}

// A new file with a header, or the end of an existing one to append to.
int32_t open_output_io(EncoderSession& s, AVFormatContext* oc, const char* filename) {
    if (s.g_append_header) {
        DisplayDebug("Opening file with header");
        // Only a regular file is written: a named pipe there would hold the open for ever.
        FILE* f = openRegularFile(filename, "wb", true);
        if (f) std::fclose(f);
        // The "file:" prefix keeps a ':' in the name from being read as a protocol.
        const std::string url = std::string("file:") + filename;
        if (!f || avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
            logLine(LogLevel::Error, "encoder", "Cannot open file %s", filename);
            return ENCODER_CANNOT_OPEN_FILE;
        }
        DisplayDebug("End of open file with header");
    } else {
        DisplayDebug("Opening file without header");
        DisplayDebug(filename);
        if (!open_append_io(oc, filename)) {
            DisplayDebug("Error in Opening file without header");
            return ENCODER_CANNOT_OPEN_FILE;
        }
    }
    return 0;
}

// A playable movie at every moment: an index up front, then self-contained fragments, each
// flushed to the file as it is done. The first fragment states its own start: a movie whose
// pictures begin later than its sound keeps them where they were.
bool set_fragmented_output(AVFormatContext* oc, int64_t fragment_us) {
    const bool ok = av_opt_set(oc, "movflags", "+empty_moov+default_base_moof+frag_discont",
                               AV_OPT_SEARCH_CHILDREN) >= 0 &&
                    set_muxer_option(oc, "frag_duration", fragment_us) &&
                    set_muxer_option(oc, "use_editlist", 1);
    oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    return ok;
}

// The container's options from the session; false when it refused one.
bool set_muxer_parameters(EncoderSession& s, AVFormatContext* oc) {
    oc->packet_size = unsigned(std::max(s.mux_packet_size, 0));
    oc->max_delay = int(s.mux_max_delay * 1000000);
    bool ok = set_muxer_option(oc, "muxrate", s.mux_rate) &&
              set_muxer_option(oc, "preload", int64_t(s.mux_preload * 1000000));
    // No looping, where a container can say so (some have no value for it).
    set_muxer_option(oc, "loop", -1);
    // MP4 and MOV keep the video time base as the track's time scale.
    for (const NewStream& n : s.new_streams)
        if (ok && n.codec->codec_type == AVMEDIA_TYPE_VIDEO && n.codec->time_base.den > 0)
            ok = set_muxer_option(oc, "video_track_timescale", n.codec->time_base.den);
    const AVDictionaryEntry* e = nullptr;
    while (ok && (e = av_dict_get(s.format_opts, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const int rc = av_opt_set(oc, e->key, e->value, AV_OPT_SEARCH_CHILDREN);
        ok = rc >= 0 || rc == AVERROR_OPTION_NOT_FOUND;
    }
    const char* name = oc->oformat->name;
    if (ok && s.fragment_us > 0 && (std::strcmp(name, "mp4") == 0 || std::strcmp(name, "mov") == 0))
        ok = set_fragmented_output(oc, s.fragment_us);
    return ok;
}

// `typeName` is the name whose extension chooses the container: the file name, less the
// temporary ".part" a movie is written under until it is finished.
int32_t analyze_output_file(EncoderSession& s, const char* filename, const char* typeName,
                            int32_t hasVideo, int32_t hasAudio) {
    const AVOutputFormat* fmt = s.forced_format;
    if (!fmt) fmt = av_guess_format(nullptr, typeName, nullptr);
    if (!fmt) return ENCODER_NO_CONTAINER;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, fmt, nullptr, nullptr) < 0 || !raw)
        return ENCODER_NO_CONTAINER;
    OutputContextPtr oc(raw);
    logLine(LogLevel::Trace, "encoder", "Find format %s", fmt->name);
    oc->url = av_strndup(filename, 1024);

    if (int32_t rc = add_output_streams(s, oc.get(), typeName, hasVideo, hasAudio); rc < 0)
        return rc;
    if (!(fmt->flags & AVFMT_NOFILE))
        if (int32_t rc = open_output_io(s, oc.get(), filename); rc < 0) return rc;

    DisplayDebug("Before av_set_parameters\n");
    if (!set_muxer_parameters(s, oc.get())) {
        DisplayDebug("err when set parameters");
        return ENCODER_BAD_PARAMETERS;
    }
    DisplayDebug("set parameters");

    s.output_files[0] = std::move(oc);
    s.nb_output_files = 1;
    s.forced_format = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Stream start

bool make_sound_frame(OutputStream& ost) {
    AVCodecContext* c = ost.codec.get();
    FramePtr frame(av_frame_alloc());
    if (!frame) return false;
    frame->format = c->sample_fmt;
    frame->sample_rate = c->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0) return false;
    // Fixed-frame codecs get one codec frame; sample-by-sample codecs take a queue's worth.
    const int ch = std::max(c->ch_layout.nb_channels, 1);
    frame->nb_samples = c->frame_size > 1 ? c->frame_size : SAMPLE_FIFO_BYTES / (2 * ch);
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    ost.frame = std::move(frame);
    return true;
}

bool make_picture_buffer(EncoderSession& s, const AVCodecContext* c) {
    if (!s.p_single_frame) s.p_single_frame.reset(av_frame_alloc());
    if (!s.p_single_frame) return false;
    av_frame_unref(s.p_single_frame.get());
    s.p_single_frame->format = c->pix_fmt;
    s.p_single_frame->width = c->width;
    s.p_single_frame->height = c->height;
    return av_frame_get_buffer(s.p_single_frame.get(), 0) >= 0;
}

// One output stream for each of the files' streams, taking the encoder context made for it.
void make_output_streams(EncoderSession& s, OutputContextPtr* files, int32_t nb_files) {
    s.g_nb_ostreams = 0;
    for (int i = 0; i < nb_files; ++i) s.g_nb_ostreams += int32_t(files[i]->nb_streams);

    s.ost_table.clear();
    for (int i = 0; i < nb_files; ++i) {
        for (unsigned j = 0; j < files[i]->nb_streams; ++j) {
            auto ost = std::make_unique<OutputStream>();
            ost->fileIndex = i;
            ost->streamIndex = int32_t(j);
            ost->stream = files[i]->streams[j];
            ost->codec = std::move(s.new_streams[j].codec);
            ost->quality = s.new_streams[j].quality;
            s.ost_table.push_back(std::move(ost));
        }
    }
    s.new_streams.clear();
}

// Which streams are encoded, and the sound's sample queue.
int32_t prepare_output_streams(EncoderSession& s) {
    for (auto& ost : s.ost_table) {
        switch (ost->codec->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                ost->videoResample = 0;
                ost->encodingNeeded = 1;
                break;
            case AVMEDIA_TYPE_AUDIO:
                ost->sampleFifo.reset(av_fifo_alloc2(SAMPLE_FIFO_BYTES, 1, 0));
                if (!ost->sampleFifo) return ENCODER_NO_SAMPLE_QUEUE;
                ost->encodingNeeded = 1;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                ost->encodingNeeded = 1;
                break;
            default:  // only video and sound streams are made
                break;
        }
    }
    return 0;
}

// Opens each stream's encoder; a stream whose encoder cannot be opened stays closed (and is
// said in the log), the others go on.
void open_stream_codecs(EncoderSession& s) {
    for (auto& ost : s.ost_table) {
        if (!ost->encodingNeeded) continue;
        AVCodecContext* c = ost->codec.get();
        const AVCodec* codec = c->codec ? c->codec : avcodec_find_encoder(c->codec_id);
        if (!codec) {
            logLine(LogLevel::Error, "encoder", "Unsupported codec for output stream #%d.%d",
                    ost->fileIndex, ost->streamIndex);
        } else if (avcodec_open2(c, codec, nullptr) < 0) {
            logLine(LogLevel::Error, "encoder",
                    "Error while opening codec for output stream #%d.%d - maybe incorrect "
                    "parameters such as bit_rate, rate, width or height",
                    ost->fileIndex, ost->streamIndex);
        } else if (c->codec_type == AVMEDIA_TYPE_AUDIO) {
            ost->codecOpen = sample_format_convertible(c->sample_fmt) && make_sound_frame(*ost);
        } else if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
            ost->codecOpen = takes_420_pictures(c->pix_fmt) && make_picture_buffer(s, c);
        }
        c->dct_algo = 1;   // fast integer DCT
        c->idct_algo = 1;  // integer IDCT
        avcodec_parameters_from_context(ost->stream->codecpar, c);
    }
}

// Appending: each stream's time base must convert the encoder's timestamps.
bool append_time_bases_usable(const EncoderSession& s) {
    for (const auto& ost : s.ost_table) {
        const AVCodecContext* c = ost->codec.get();
        int64_t d = 0;
        if (c->codec_type == AVMEDIA_TYPE_VIDEO)
            d = int64_t(ost->stream->time_base.num) * c->time_base.den;
        else if (c->codec_type == AVMEDIA_TYPE_AUDIO)
            d = int64_t(ost->stream->time_base.num) * c->sample_rate;
        else
            continue;
        if (d <= 0) return false;
    }
    return true;
}

int32_t write_movie_header(EncoderSession& s, AVFormatContext* oc) {
    if (s.g_append_header) {
        if (avformat_write_header(oc, nullptr) < 0) return ENCODER_HEADER_FAILED;
        // A fragmented movie: an empty fragment now, so that every track's first fragment
        // states where it starts (pictures may begin later than the sound).
        if (s.fragment_us > 0 && av_write_frame(oc, nullptr) < 0) return ENCODER_HEADER_FAILED;
        return 0;
    }
    if (!append_time_bases_usable(s)) return ENCODER_BAD_TIME_BASE;
    if (avformat_write_header(oc, nullptr) < 0) return ENCODER_HEADER_FAILED;
    if (auto* f = static_cast<AppendFile*>(oc->opaque)) {
        avio_flush(oc->pb);
        f->headerEnd = f->pos;  // what follows goes after the old end of the file
    }
    return 0;
}

int32_t proc_4(EncoderSession& s, OutputContextPtr* files, int32_t nb_files) {
    make_output_streams(s, files, nb_files);
    if (int32_t rc = prepare_output_streams(s); rc < 0) return rc;
    open_stream_codecs(s);

    // A movie none of whose streams can be coded is no movie; some containers cannot even write
    // a header for a stream without its codec's data.
    const bool anyOpen = std::any_of(s.ost_table.begin(), s.ost_table.end(),
                                     [](const auto& ost) { return ost->codecOpen; });
    if (!s.ost_table.empty() && !anyOpen) return ENCODER_HEADER_FAILED;

    if (int32_t rc = write_movie_header(s, files[0].get()); rc < 0) return rc;
    s.out_packet.reset(av_packet_alloc());
    if (!s.out_packet) return ENCODER_HEADER_FAILED;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Submissions

// Interleaved 16-bit samples into the frame's format and layout.
void convert_samples(const int16_t* in, int nb, int ch, AVFrame* frame) {
    const AVSampleFormat fmt = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    auto store = [&](auto convert, auto* type_tag) {
        using T = std::remove_pointer_t<decltype(type_tag)>;
        if (planar) {
            for (int c = 0; c < ch; ++c) {
                T* out = reinterpret_cast<T*>(frame->extended_data[c]);
                for (int i = 0; i < nb; ++i) out[i] = convert(in[i * ch + c]);
            }
        } else {
            T* out = reinterpret_cast<T*>(frame->extended_data[0]);
            for (int i = 0; i < nb * ch; ++i) out[i] = convert(in[i]);
        }
    };
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_S16:
            store([](int16_t s) { return s; }, static_cast<int16_t*>(nullptr));
            break;
        case AV_SAMPLE_FMT_S32:
            store([](int16_t s) { return int32_t(uint32_t(int32_t(s)) << 16); },
                  static_cast<int32_t*>(nullptr));
            break;
        case AV_SAMPLE_FMT_FLT:
            store([](int16_t s) { return float(s) * (1.0f / 32768.0f); },
                  static_cast<float*>(nullptr));
            break;
        case AV_SAMPLE_FMT_DBL:
            store([](int16_t s) { return double(s) * (1.0 / 32768.0); },
                  static_cast<double*>(nullptr));
            break;
        case AV_SAMPLE_FMT_U8:
            store([](int16_t s) { return uint8_t((int32_t(s) + 32768) >> 8); },
                  static_cast<uint8_t*>(nullptr));
            break;
        default:
            break;
    }
}

void write_packet(EncoderSession& s, OutputStream& ost, AVPacket* pkt, int64_t videoFrames,
                  bool interleaved) {
    AVFormatContext* oc = s.output_files[ost.fileIndex].get();
    const AVRational codec_tb = ost.codec->time_base;
    pkt->stream_index = ost.streamIndex;
    av_packet_rescale_ts(pkt, codec_tb, ost.stream->time_base);
    if (ost.codec->codec_type == AVMEDIA_TYPE_VIDEO)
        pkt->duration = av_rescale_q(videoFrames, codec_tb, ost.stream->time_base);
    else
        pkt->flags |= AV_PKT_FLAG_KEY;
    ost.packetsWritten++;
    if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t end = pkt->pts + std::max<int64_t>(0, pkt->duration);
        ost.writtenEnd = ost.writtenEnd == AV_NOPTS_VALUE ? end : std::max(ost.writtenEnd, end);
    }
    // Write errors do not stop the movie; the next packet is written as if nothing happened,
    // but whoever watches the recording hears of it.
    int written;
    if (interleaved) {
        written = av_interleaved_write_frame(oc, pkt);
    } else {
        written = av_write_frame(oc, pkt);
        av_packet_unref(pkt);
    }
    if (written < 0 || (oc->pb && oc->pb->error < 0)) *s.write_failed = true;
}

// Hands everything the encoder has ready to the container; returns what ended the loop.
int receive_packets(EncoderSession& s, OutputStream& ost, int64_t videoFrames, bool interleaved) {
    for (;;) {
        const int ret = avcodec_receive_packet(ost.codec.get(), s.out_packet.get());
        if (ret < 0) return ret;
        write_packet(s, ost, s.out_packet.get(), videoFrames, interleaved);
    }
}

void do_video_out3(EncoderSession& s, OutputStream& ost, AVFrame* in_picture, int32_t frameCount,
                   int64_t pts) {
    ost.syncCounter = pts;
    in_picture->interlaced_frame = 0;
    in_picture->quality = int(ost.quality);
    in_picture->pict_type = AV_PICTURE_TYPE_NONE;
    in_picture->pts = ost.syncCounter;
    int ret = avcodec_send_frame(ost.codec.get(), in_picture);
    if (ret >= 0) ret = receive_packets(s, ost, frameCount, false);
    if (ret < 0 && ret != AVERROR(EAGAIN)) DisplayDebug("encode video error\n");
    ost.frameNumber++;
}

// Encodes nb samples per channel from interleaved 16-bit sound.
void encode_sound(EncoderSession& s, OutputStream& ost, const int16_t* in, int nb,
                  bool interleaved) {
    AVFrame* frame = ost.frame.get();
    if (av_frame_make_writable(frame) < 0) return;
    frame->nb_samples = nb;
    convert_samples(in, nb, ost.codec->ch_layout.nb_channels, frame);
    frame->pts = ost.samplesHanded;
    ost.samplesHanded += nb;
    ost.framesHanded++;
    if (avcodec_send_frame(ost.codec.get(), frame) >= 0) receive_packets(s, ost, 0, interleaved);
}

void do_audio_out3(EncoderSession& s, OutputStream& ost, const uint8_t* buf, int size) {
    if (!s.audio_buf) s.audio_buf.reset(new (std::nothrow) int16_t[SAMPLE_FIFO_BYTES / 2]);
    if (!s.audio_buf) return;
    AVCodecContext* c = ost.codec.get();
    const int ch = c->ch_layout.nb_channels;
    const int frame_bytes = 2 * ch;
    if (ch <= 0) return;

    if (c->frame_size > 1) {
        const int L = c->frame_size * frame_bytes;
        if (L > SAMPLE_FIFO_BYTES) return;
        AVFifo* fifo = ost.sampleFifo.get();
        // A block larger than the queue's free space goes in piece by piece.
        while (size > 0) {
            const int n = int(std::min<size_t>(size_t(size), av_fifo_can_write(fifo)));
            av_fifo_write(fifo, buf, size_t(n));
            buf += n;
            size -= n;
            while (av_fifo_can_read(fifo) >= size_t(L)) {
                av_fifo_read(fifo, s.audio_buf.get(), size_t(L));
                encode_sound(s, ost, s.audio_buf.get(), c->frame_size, false);
            }
        }
    } else {
        // Sample-by-sample codecs take the block as it comes, a frame's capacity at a time.
        const int capacity = ost.frame->nb_samples;
        int samples = size / frame_bytes;
        while (samples > 0) {
            const int n = std::min(samples, capacity);
            std::memcpy(s.audio_buf.get(), buf, size_t(n) * size_t(frame_bytes));
            encode_sound(s, ost, s.audio_buf.get(), n, true);
            buf += size_t(n) * size_t(frame_bytes);
            samples -= n;
        }
    }
}

// Copies a caller's planar 4:2:0 picture of width x height into the picture header's own buffer;
// the library would copy a picture it does not own anyway, and this way nothing is allocated.
void fill_picture(AVFrame* frame, const uint8_t* picture, int width, int height) {
    const int cw = (width + 1) / 2, chh = (height + 1) / 2;
    const uint8_t* src[4] = {picture, picture + size_t(width) * height,
                             picture + size_t(width) * height + size_t(cw) * chh, nullptr};
    const int src_linesize[4] = {width, cw, cw, 0};
    av_image_copy(frame->data, frame->linesize, src, src_linesize, AVPixelFormat(frame->format),
                  width, height);
}

int32_t proc_3(EncoderSession& s, const uint8_t* picture, int64_t pts, int32_t frameCount,
               int32_t width, int32_t height, const int16_t* samples, int32_t sampleBytes) {
    s.g_frame_count++;
    if (s.nb_output_files <= 0) return 0;
    for (auto& ost : s.ost_table) {
        if (!ost->codecOpen) continue;  // a stream whose codec did not open takes nothing
        const AVCodecContext* c = ost->codec.get();
        if (c->codec_type == AVMEDIA_TYPE_VIDEO && picture) {
            // A picture of another size would be read past its end.
            if (width != c->width || height != c->height ||
                av_frame_make_writable(s.p_single_frame.get()) < 0) {
                DisplayDebug("encode video error\n");
                continue;
            }
            fill_picture(s.p_single_frame.get(), picture, width, height);
            do_video_out3(s, *ost, s.p_single_frame.get(), frameCount, pts);
        } else if (c->codec_type == AVMEDIA_TYPE_AUDIO && samples && sampleBytes > 0) {
            do_audio_out3(s, *ost, reinterpret_cast<const uint8_t*>(samples), sampleBytes);
        }
    }
    return 0;
}

// Encodes the sound left in the queues and feeds every encoder a null frame until it has given
// out all it holds.
void drain_encoders(EncoderSession& s) {
    for (auto& ost : s.ost_table) {
        if (!ost->codecOpen) continue;
        AVCodecContext* c = ost->codec.get();
        const bool sound = c->codec_type == AVMEDIA_TYPE_AUDIO;
        const bool interleaved = sound && c->frame_size <= 1;
        if (sound && ost->sampleFifo && s.audio_buf) {
            const int frame_bytes = 2 * c->ch_layout.nb_channels;
            const int left = int(av_fifo_can_read(ost->sampleFifo.get())) / frame_bytes;
            if (left > 0) {
                av_fifo_read(ost->sampleFifo.get(), s.audio_buf.get(), size_t(left) * frame_bytes);
                encode_sound(s, *ost, s.audio_buf.get(), left, interleaved);
            }
            av_fifo_reset2(ost->sampleFifo.get());
        }
        if (avcodec_send_frame(c, nullptr) >= 0) receive_packets(s, *ost, 1, interleaved);
    }
}

}  // namespace

EncoderSession::~EncoderSession() {
    for (AVDictionary*& d : codec_opts) av_dict_free(&d);
    av_dict_free(&format_opts);
}

// A number (decimal, or hexadecimal or octal by prefix), else the first four characters as a
// little-endian four-character code.
void opt_video_tag(EncoderSession& s, const char* arg) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(arg, &end, 0);
    if (end != arg && *end == '\0') {
        s.video_codec_tag = uint32_t(n);
        return;
    }
    uint8_t c[4] = {};
    for (int i = 0; i < 4 && arg[i]; ++i) c[i] = uint8_t(arg[i]);
    s.video_codec_tag =
        uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

void OutputContextFree::operator()(AVFormatContext* oc) const {
    if (oc->oformat && !(oc->oformat->flags & AVFMT_NOFILE) && oc->pb) {
        if (oc->opaque)
            close_append_io(oc);
        else
            avio_closep(&oc->pb);
    }
    avformat_free_context(oc);
}

MovieEncoder::MovieEncoder() = default;
MovieEncoder::~MovieEncoder() = default;

const EncoderSession* Encoder_Session(const MovieEncoder& enc) {
    return enc.session_.get();
}

bool Encoder_IsOpen(const MovieEncoder& enc) {
    return Encoder_Session(enc) != nullptr;
}

int32_t Encoder_StreamCount(const MovieEncoder& enc) {
    const EncoderSession* s = Encoder_Session(enc);
    return s ? int32_t(s->ost_table.size()) : 0;
}

const OutputStream* Encoder_Stream(const MovieEncoder& enc, int32_t index) {
    if (index < 0 || index >= Encoder_StreamCount(enc)) return nullptr;
    return Encoder_Session(enc)->ost_table[size_t(index)].get();
}

int32_t Encoder_FrameCount(const MovieEncoder& enc) {
    return enc.session_ ? enc.session_->g_frame_count : enc.callsWithoutMovie_;
}

int64_t Encoder_AudioFramesHanded(const MovieEncoder& enc) {
    for (int32_t i = 0; i < Encoder_StreamCount(enc); ++i)
        if (const OutputStream* ost = Encoder_Stream(enc, i);
            ost->codec->codec_type == AVMEDIA_TYPE_AUDIO)
            return ost->framesHanded;
    return -1;
}

int64_t Encoder_AudioBytesQueued(const MovieEncoder& enc) {
    for (int32_t i = 0; i < Encoder_StreamCount(enc); ++i)
        if (const OutputStream* ost = Encoder_Stream(enc, i);
            ost->codec->codec_type == AVMEDIA_TYPE_AUDIO && ost->sampleFifo)
            return int64_t(av_fifo_can_read(ost->sampleFifo.get()));
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Interface

int32_t proc_1(MovieEncoder& enc, const EncoderSettings* settings, const EncoderTarget* target,
               int32_t sampleRate, int32_t appendHeader, int32_t videoKbps, int32_t audioKbps,
               int32_t videoCodecChoice, int32_t audioCodecChoice) {
    // One open movie per object: a movie left open is finished rather than lost.
    if (enc.session_) Encoder_Close(enc, 1);
    enc.callsWithoutMovie_ = 0;
    enc.writeFailed_ = false;
    // Everything this open leaves alone keeps the session's default.
    auto s = std::make_unique<EncoderSession>();
    s->fragment_us = std::exchange(enc.fragmentUs_, 0);
    s->write_failed = &enc.writeFailed_;
    if (!settings || !target || settings->frameRateIndex < 0 ||
        settings->frameRateIndex >= FRAME_RATE_COUNT)
        return ENCODER_BAD_ARGUMENT;

    const double f = out_fr[settings->frameRateIndex];
    s->video_bit_rate = kbps_to_bits(videoKbps);
    s->frame_rate = AVRational{int(f), 1};
    if (std::fabs(f - 23.976023976023978) < 0.00001) {
        s->frame_rate = AVRational{24000, 1001};
        s->ntsc = true;
    } else if (std::fabs(f - 29.97002997002997) < 0.00001) {
        s->frame_rate = AVRational{30000, 1001};
        s->ntsc = true;
    }
    DisplayDebug("Before finding output codec\n");

    char filename[280];
    const size_t len = strnlen(target->fileName, sizeof filename - 1);
    std::memcpy(filename, target->fileName, len);
    filename[len] = '\0';

    char typeName[sizeof filename];
    std::memcpy(typeName, filename, len + 1);
    const size_t partLen = std::strlen(kPartialMovieSuffix);
    if (len > partLen && std::strcmp(typeName + len - partLen, kPartialMovieSuffix) == 0)
        typeName[len - partLen] = '\0';

    int32_t r = apply_extension_groups(*s, typeName, settings, target, sampleRate, videoKbps,
                                       audioKbps, videoCodecChoice, audioCodecChoice);
    if (r < 0) return r;
    s->audio_channels = settings->audioChannels;
    s->g_append_header = appendHeader;
    s->p_single_frame.reset(av_frame_alloc());
    if (match_ext(typeName, "3gp")) s->video_qscale = 4.0f;
    r = analyze_output_file(*s, filename, typeName, target->hasVideo, target->hasAudio);
    // The streams are started only on an output that was made.
    if (r == 0) r = proc_4(*s, s->output_files, s->nb_output_files);
    // A movie that did not start is not open: its session ends here.
    if (r == 0) enc.session_ = std::move(s);
    return r;
}

int32_t proc_2(MovieEncoder& enc, const uint8_t* picture, int64_t pts, int32_t frameCount,
               int32_t width, int32_t height, const int16_t* samples, int32_t sampleBytes) {
    if (!enc.session_) {
        enc.callsWithoutMovie_++;
        return 0;
    }
    return proc_3(*enc.session_, picture, pts, frameCount, width, height, samples, sampleBytes);
}

int32_t Encoder_Close(MovieEncoder& enc, int32_t writeTrailer) {
    int32_t result = 0;
    if (enc.session_ && enc.session_->output_files[0]) {
        AVFormatContext* oc = enc.session_->output_files[0].get();
        drain_encoders(*enc.session_);
        if (writeTrailer && av_write_trailer(oc) < 0) result = ENCODER_WRITE_FAILED;
        // A failed write anywhere in the movie leaves its error on the file; a caller about to
        // delete the recording behind the movie must hear of it.
        if (oc->pb) {
            avio_flush(oc->pb);
            if (oc->pb->error < 0) result = ENCODER_WRITE_FAILED;
        }
    }
    enc.session_.reset();
    enc.callsWithoutMovie_ = 0;
    return result;
}

bool Encoder_FlushFragment(MovieEncoder& enc, EncoderFlushed* out) {
    const EncoderSession* s = enc.session_.get();
    if (!s || !s->output_files[0] || s->fragment_us <= 0 || !out) return false;
    AVFormatContext* oc = s->output_files[0].get();
    // Packets waiting to be interleaved first, then the fragment they end up in.
    if (av_interleaved_write_frame(oc, nullptr) < 0 || av_write_frame(oc, nullptr) < 0)
        enc.writeFailed_ = true;
    if (oc->pb) {
        avio_flush(oc->pb);
        if (oc->pb->error < 0) enc.writeFailed_ = true;
    }
    if (enc.writeFailed_ || !oc->pb) return false;
    *out = EncoderFlushed{};
    out->fileBytes = avio_tell(oc->pb);
    for (const auto& ost : s->ost_table) {
        if (ost->writtenEnd == AV_NOPTS_VALUE) continue;
        const AVRational tb = ost->stream->time_base;
        if (ost->codec->codec_type == AVMEDIA_TYPE_AUDIO && ost->codec->sample_rate > 0) {
            out->soundSamples = std::max<int64_t>(
                0, av_rescale_q(ost->writtenEnd, tb, AVRational{1, ost->codec->sample_rate}));
        } else if (ost->codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            out->pictures = ost->packetsWritten;
            out->pictureEnd = double(ost->writtenEnd) * av_q2d(tb);
        }
    }
    return true;
}

void Encoder_SetFragmented(MovieEncoder& enc, int64_t fragmentMicroseconds) {
    enc.fragmentUs_ = std::max<int64_t>(0, fragmentMicroseconds);
}

bool Encoder_WriteFailed(const MovieEncoder& enc) {
    return enc.writeFailed_;
}

void Encoder_SetTrace() {
    DisplayDebug("Setting av log callback");
    av_log_set_callback(av_log_none_default_callback);
    av_log_set_level(AV_LOG_DEBUG);
}
