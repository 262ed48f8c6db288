#include "encoder/movie_still.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "platform/ffmpeg_ptr.h"

namespace {

using InputCloser = FfFree<avformat_close_input>;
using DecoderFree = FfFree<avcodec_free_context>;
using FrameFree = FfFree<av_frame_free>;
using PacketFree = FfFree<av_packet_free>;
struct ScalerFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

constexpr double kLatestStillSeconds = 5.0;
// Pictures decoded in one search at most: the target is at most 5 s past a keyframe, so only a
// movie whose times are garbage gets this far, and it is not read to its end for a thumbnail.
constexpr int kMostPictures = 1000;

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// FFmpeg asks this at each of its reads: non-zero ends the reading.
int stopWhenCancelled(void* cancel) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

Input openMovie(const std::string& path, std::string* why, const std::atomic<bool>* cancel) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        fail(why, "out of memory");
        return nullptr;
    }
    if (cancel)
        raw->interrupt_callback = {stopWhenCancelled,
                                   const_cast<void*>(static_cast<const void*>(cancel))};
    // Always a file: a relative name with a colon would otherwise be taken for a protocol.
    const std::string url = "file:" + path;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) {
        fail(why, cancelled(cancel) ? "stopped" : "the file does not open as a movie");
        return nullptr;
    }
    Input input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        fail(why, cancelled(cancel) ? "stopped" : "the movie's streams cannot be read");
        return nullptr;
    }
    return input;
}

std::optional<double> lengthOf(const AVFormatContext& input) {
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
        return double(input.duration) / AV_TIME_BASE;
    double longest = 0;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* s = input.streams[i];
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            longest = std::max(longest, double(s->duration) * av_q2d(s->time_base));
    }
    if (longest > 0) return longest;
    return std::nullopt;
}

// The picture's display size, fitted into maxEdge x maxEdge and never enlarged.
void fit(int width, int height, AVRational sampleShape, int maxEdge, int* outWidth,
         int* outHeight) {
    double w = width, h = height;
    if (sampleShape.num > 0 && sampleShape.den > 0) w *= av_q2d(sampleShape);
    const double longer = std::max(w, h);
    const double scale = longer > maxEdge ? maxEdge / longer : 1.0;
    *outWidth = std::max(1, int(std::lround(w * scale)));
    *outHeight = std::max(1, int(std::lround(h * scale)));
}

struct Source {
    const uint8_t* const* planes;
    const int* strides;
    AVPixelFormat format;
    int width, height;
    AVRational sampleShape;
    AVColorSpace matrix;
    AVColorRange range;
};

bool scale(const Source& source, int maxEdge, Still* still) {
    int width = 0, height = 0;
    fit(source.width, source.height, source.sampleShape, maxEdge, &width, &height);
    std::unique_ptr<SwsContext, ScalerFree> scaler(
        sws_getContext(source.width, source.height, source.format, width, height, AV_PIX_FMT_BGRA,
                       SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!scaler) return false;
    // The picture's own matrix and range where it names them (an HD movie's BT.709); otherwise
    // what swscale takes for its pixel format.
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler.get(), &inverse, &sourceRange, &table, &targetRange,
                                 &brightness, &contrast, &saturation) >= 0) {
        const int* matrix = inverse;
        switch (source.matrix) {
            case AVCOL_SPC_BT709:
            case AVCOL_SPC_FCC:
            case AVCOL_SPC_BT470BG:
            case AVCOL_SPC_SMPTE170M:
            case AVCOL_SPC_SMPTE240M:
            case AVCOL_SPC_BT2020_NCL:
                matrix = sws_getCoefficients(source.matrix);
                break;
            default:
                break;
        }
        if (source.range == AVCOL_RANGE_JPEG) sourceRange = 1;
        if (source.range == AVCOL_RANGE_MPEG) sourceRange = 0;
        sws_setColorspaceDetails(scaler.get(), matrix, sourceRange, table, targetRange, brightness,
                                 contrast, saturation);
    }
    Still out;
    out.width = width;
    out.height = height;
    out.pixels.assign(size_t(width) * size_t(height) * 4, 0);
    uint8_t* const target[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {width * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), source.planes, source.strides, 0, source.height, target,
                  targetStrides) != height)
        return false;
    // A picture with transparency is shown whole, as the movie plays it.
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0xff;
    *still = std::move(out);
    return true;
}

// One video stream of an open movie and its decoder.
class PictureReader {
  public:
    PictureReader(AVFormatContext* input, int stream, AVCodecContext* decoder)
        : input_(input), stream_(stream), decoder_(decoder) {}

    // Decodes on from where the demuxer stands: the first picture at or after `target` (in the
    // stream's time base; AV_NOPTS_VALUE takes the first one), else the last one before the
    // pictures end. False when none decodes.
    bool read(int64_t target, AVFrame* picture) {
        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        Frame decoded(av_frame_alloc());
        if (!packet || !decoded) return false;
        bool found = false;
        int pictures = 0;
        for (bool ended = false; !ended;) {
            const int r = av_read_frame(input_, packet.get());
            if (r < 0) {
                // The end, or damage past which nothing can be trusted: what is held comes out.
                ended = true;
                avcodec_send_packet(decoder_, nullptr);
            } else {
                const bool ours = packet->stream_index == stream_;
                // A damaged packet is passed over; the decoder picks up at the next good one.
                if (ours) avcodec_send_packet(decoder_, packet.get());
                av_packet_unref(packet.get());
                if (!ours) continue;
            }
            while (avcodec_receive_frame(decoder_, decoded.get()) >= 0) {
                const int64_t time = decoded->best_effort_timestamp;
                av_frame_unref(picture);
                av_frame_move_ref(picture, decoded.get());
                found = true;
                if (target == AV_NOPTS_VALUE || time == AV_NOPTS_VALUE || time >= target ||
                    ++pictures >= kMostPictures)
                    return true;
            }
        }
        return found;
    }

    // Back to the first picture; false when the movie cannot be read from its start again.
    bool rewind() {
        const AVStream* s = input_->streams[stream_];
        const int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        if (av_seek_frame(input_, stream_, start, AVSEEK_FLAG_BACKWARD) < 0 &&
            av_seek_frame(input_, -1, 0, AVSEEK_FLAG_BYTE) < 0)
            return false;
        avcodec_flush_buffers(decoder_);
        return true;
    }

  private:
    AVFormatContext* const input_;
    const int stream_;
    AVCodecContext* const decoder_;
};

}  // namespace

bool Movie_ReadLength(const std::string& path, double* seconds, std::string* why,
                      const std::atomic<bool>* cancel) {
    const Input input = openMovie(path, why, cancel);
    if (!input) return false;
    const std::optional<double> length = lengthOf(*input);
    if (!length) return fail(why, "the movie does not say how long it is");
    if (seconds) *seconds = *length;
    return true;
}

bool Movie_ReadStill(const std::string& path, int32_t maxEdge, Still* still, double* lengthSeconds,
                     std::string* why, const std::atomic<bool>* cancel) {
    if (!still || maxEdge <= 0) return fail(why, "no room for a picture");
    const Input input = openMovie(path, why, cancel);
    if (!input) return false;
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index == AVERROR_DECODER_NOT_FOUND)
        return fail(why, "the movie's pictures are in a form that cannot be decoded");
    if (index < 0 || !codec) return fail(why, "the movie has no pictures");
    AVStream* stream = input->streams[index];

    std::unique_ptr<AVCodecContext, DecoderFree> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return fail(why, "out of memory");
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = 0;  // as many as the machine has
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return fail(why, "the movie's pictures cannot be decoded");
    // Only the picture stream is read.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != index) input->streams[i]->discard = AVDISCARD_ALL;

    const std::optional<double> length = lengthOf(*input);
    if (lengthSeconds) *lengthSeconds = length.value_or(-1);
    Frame picture(av_frame_alloc());
    if (!picture) return fail(why, "out of memory");
    PictureReader reader(input.get(), index, decoder.get());
    bool found = false;
    if (length) {
        const double seconds = std::min(*length / 3, kLatestStillSeconds);
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        const int64_t target = start + std::llround(seconds / av_q2d(stream->time_base));
        // The seek lands on the keyframe before the target, or fails on a movie that cannot
        // seek: either way the pictures are decoded forward to the target.
        if (av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(decoder.get());
        found = reader.read(target, picture.get());
    }
    if (cancelled(cancel)) return fail(why, "stopped");
    if (!found && (!length || reader.rewind())) found = reader.read(AV_NOPTS_VALUE, picture.get());
    if (cancelled(cancel)) return fail(why, "stopped");
    if (!found) return fail(why, "no picture of the movie could be decoded");

    const Source source{picture->data,
                        picture->linesize,
                        AVPixelFormat(picture->format),
                        picture->width,
                        picture->height,
                        av_guess_sample_aspect_ratio(input.get(), stream, picture.get()),
                        picture->colorspace,
                        picture->color_range};
    if (source.width <= 0 || source.height <= 0 || !scale(source, maxEdge, still))
        return fail(why, "the movie's picture cannot be converted");
    return true;
}

bool Picture_ToStill(const uint8_t* yuv420, int32_t width, int32_t height, int32_t maxEdge,
                     Still* still) {
    if (!yuv420 || !still || width <= 0 || height <= 0 || maxEdge <= 0) return false;
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const uint8_t* u = yuv420 + size_t(width) * size_t(height);
    const uint8_t* v = u + size_t(chromaWidth) * size_t(chromaHeight);
    const uint8_t* const planes[4] = {yuv420, u, v, nullptr};
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    return scale({planes, strides, AV_PIX_FMT_YUV420P, width, height, AVRational{1, 1},
                  AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
                 maxEdge, still);
}
