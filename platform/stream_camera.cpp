#include "platform/stream_camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "config/log.h"
#include "platform/camera_feed.h"
#include "platform/ffmpeg_ptr.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"
#include "platform/source_thread.h"

namespace {

// Opening covers connecting, the headers and the first pictures; RTSP waits 10 s for UDP
// before it turns to TCP, which this leaves room for. A live stream that gives nothing for as
// long as makes a camera stalled has dropped, also when its connection stays open.
constexpr uint64_t kOpenTimeout = 15 * kHostTicksPerSecond;
constexpr uint64_t kReadTimeout = kCameraSilentTime;
// Between attempts to reopen a dropped stream, doubling up to the last.
constexpr uint64_t kFirstRetryDelay = kHostTicksPerSecond / 4;
constexpr uint64_t kLastRetryDelay = 2 * kHostTicksPerSecond;
constexpr AVRational kHostTimeBase{1, int(kHostTicksPerSecond)};

using FormatPtr = std::unique_ptr<AVFormatContext, FfFree<avformat_close_input>>;
using DecoderPtr = std::unique_ptr<AVCodecContext, FfFree<avcodec_free_context>>;
using PacketPtr = std::unique_ptr<AVPacket, FfFree<av_packet_free>>;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string secondsText(uint64_t ticks) {
    return std::to_string(ticks / kHostTicksPerSecond) + " s";
}

struct Input {
    FormatPtr format;
    DecoderPtr decoder;
    int stream = -1;
    AVRational timeBase{1, 1};
    uint64_t pictureStep = 0;  // host ticks between pictures by the stream's frame rate
    bool paced = false;        // a movie, not a live stream
};

// The host times of a movie's pictures played at its own pace: the first when it is first
// shown, each later one its distance in the movie after the first of its pass, and each pass
// one picture after the last of the one before.
class Pace {
  public:
    explicit Pace(uint64_t step) : step_(step) {}

    uint64_t due(int64_t pts, AVRational timeBase, uint64_t now) {
        if (origin_ == 0) origin_ = now;
        if (first_ == AV_NOPTS_VALUE) first_ = pts;
        uint64_t at = origin_;
        if (pts == AV_NOPTS_VALUE || first_ == AV_NOPTS_VALUE) {
            if (shown_) at = last_ + step_;
        } else {
            const int64_t offset = av_rescale_q(pts - first_, timeBase, kHostTimeBase);
            at = uint64_t(std::max<int64_t>(0, int64_t(origin_) + offset));
        }
        if (shown_ && at > last_) step_ = at - last_;
        last_ = at;
        shown_ = true;
        return at;
    }

    void restart() {
        origin_ = last_ + step_;
        first_ = AV_NOPTS_VALUE;
    }

  private:
    uint64_t step_;
    uint64_t origin_ = 0;
    int64_t first_ = AV_NOPTS_VALUE;
    uint64_t last_ = 0;
    bool shown_ = false;
};

// Which of a stream's pictures a tap gets when the stream gives more a second than the tap
// wishes: a grid of the wished rate that each picture kept moves a step along, so the pictures
// kept are as evenly spaced as the stream's own allow (every other one of 60 for 30): the one
// nearest each grid moment, counting from half a stream's step (at most a third of the grid's)
// before it, so jitter in the stamps does not decide. A picture more than a step past its moment
// (after a gap) starts the grid anew. The stream's step is the one seen, as a live stream's
// stated rate may be a guess.
class Thinning {
  public:
    // `statedStep`: between pictures by the stream's stated rate, until some are seen.
    explicit Thinning(uint64_t statedStep) : streamStep_(std::max<uint64_t>(1, statedStep)) {}

    // Whether the picture at host time `time` goes to a tap wishing `rate` a second. Told of
    // every picture, also while no tap is open, to know the stream's step when one opens.
    bool keep(uint64_t time, int rate) {
        if (last_ != 0 && time > last_) {
            // A stall moves the step little; a stream turned slower, a little every picture.
            const uint64_t seen = std::min(time - last_, 2 * streamStep_);
            streamStep_ = std::max<uint64_t>(1, (7 * streamStep_ + seen) / 8);
        }
        last_ = time;
        // No wish is the most.
        const int perSecond = rate > 0 ? std::min(rate, kMostPerSecond) : kMostPerSecond;
        const uint64_t step = kHostTicksPerSecond / uint64_t(perSecond);
        if (step != step_) {
            step_ = step;
            next_ = 0;
        }
        // A stream no faster than the wish (a tenth over it for jitter) gives all it has.
        if (10 * streamStep_ >= 9 * step) return true;
        const uint64_t early = std::min(step / 3, streamStep_ / 2);
        if (next_ != 0 && time + early < next_) return false;
        next_ = next_ == 0 || time > next_ + step ? time + step : next_ + step;
        return true;
    }

  private:
    static constexpr int kMostPerSecond = 30;
    uint64_t streamStep_;
    uint64_t last_ = 0;  // the newest picture's time
    uint64_t step_ = 0;
    uint64_t next_ = 0;  // the next grid moment; 0 before the first picture
};

class StreamCamera final : public CameraSource {
  public:
    StreamCamera(std::string url, PreviewImage& target, CameraFeed& feed)
        : url_(std::move(url)),
          // A path may hold a colon that FFmpeg would take for a protocol's.
          input_(url_.find("://") == std::string::npos ? "file:" + url_ : url_),
          target_(target),
          feed_(feed) {}
    ~StreamCamera() override { stop(); }

    bool start() override {
        stop();
        std::string why;
        if (!open(&opened_, &why)) {
            logLine(LogLevel::Warning, "camera", "camera %s: cannot open: %s", url_.c_str(),
                    why.c_str());
            return false;
        }
        thread_.start([this] { run(std::move(opened_)); });
        return true;
    }

    void stop() override { thread_.stop(); }

  private:
    // FFmpeg asks this while it waits: ends the wait on stop() or past the deadline.
    static int interrupted(void* opaque) {
        auto* self = static_cast<StreamCamera*>(opaque);
        if (self->thread_.stopRequested()) return 1;
        if (hostTime100ns() < self->deadline_) return 0;
        self->timedOut_ = true;
        return 1;
    }

    void armDeadline(uint64_t timeout) {
        timedOut_ = false;
        deadline_ = hostTime100ns() + timeout;
    }

    bool open(Input* in, std::string* why) {
        const auto fail = [why](std::string text) {
            *why = std::move(text);
            return false;
        };
        AVFormatContext* raw = avformat_alloc_context();
        if (!raw) return fail("out of memory");
        raw->interrupt_callback = {&StreamCamera::interrupted, this};
        armDeadline(kOpenTimeout);
        // On failure the context is freed and the pointer cleared.
        int r = avformat_open_input(&raw, input_.c_str(), nullptr, nullptr);
        FormatPtr format(raw);
        if (r >= 0) r = avformat_find_stream_info(format.get(), nullptr);
        if (r < 0)
            return fail(timedOut_ ? "no answer within " + secondsText(kOpenTimeout) : errorText(r));
        const AVCodec* codec = nullptr;
        const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream < 0)
            return fail(stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its pictures"
                                                            : "it holds no pictures");
        AVStream* video = format->streams[stream];
        DecoderPtr decoder(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), video->codecpar) < 0)
            return fail("cannot decode its pictures");
        decoder->pkt_timebase = video->time_base;
        if ((r = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
            return fail("cannot decode its pictures: " + errorText(r));
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (int(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;

        const AVRational rate = av_guess_frame_rate(format.get(), video, nullptr);
        in->pictureStep = rate.num > 0 && rate.den > 0
                              ? uint64_t(av_rescale_q(1, av_inv_q(rate), kHostTimeBase))
                              : kHostTicksPerSecond / 20;
        in->paced =
            format->duration > 0 || (format->pb && (format->pb->seekable & AVIO_SEEKABLE_NORMAL));
        in->timeBase = video->time_base;
        in->stream = stream;
        in->decoder = std::move(decoder);
        in->format = std::move(format);
        return true;
    }

    void run(Input input) {
        pthread_setname_np(pthread_self(), "kestrel-stream");
        uint64_t retryDelay = kFirstRetryDelay;
        for (;;) {
            if (input.format) {
                const std::string why = play(input);
                if (thread_.stopRequested()) return;
                logLine(LogLevel::Warning, "camera",
                        "camera %s: the stream dropped (%s), reopening", url_.c_str(), why.c_str());
                input = Input();
                retryDelay = kFirstRetryDelay;
            }
            if (!thread_.waitUntil(hostTime100ns() + retryDelay)) return;
            std::string ignored;  // said once for the drop, not for every attempt
            if (!open(&input, &ignored)) retryDelay = std::min(2 * retryDelay, kLastRetryDelay);
        }
    }

    // Shows the input's pictures until it fails (the reason) or stop() (empty).
    std::string play(Input& in) {
        PacketPtr packet(av_packet_alloc());
        FramePtr frame(av_frame_alloc());
        if (!packet || !frame) return "out of memory";
        Pace pace(in.pictureStep);
        Thinning thinning(in.pictureStep);
        for (;;) {
            armDeadline(kReadTimeout);
            int r = av_read_frame(in.format.get(), packet.get());
            const uint64_t arrival = hostTime100ns();
            // Demuxers may call a connection closed mid-picture bad data: the input knows better.
            if (r < 0 && !timedOut_ && in.format->pb && in.format->pb->eof_reached)
                r = in.format->pb->error < 0 ? in.format->pb->error : AVERROR_EOF;
            if (r == AVERROR_EOF && in.paced) {
                // The pictures the decoder still holds, then the movie again from its start.
                if (!decode(in, nullptr, frame.get(), pace, thinning, arrival)) return {};
                const int64_t start =
                    in.format->start_time == AV_NOPTS_VALUE ? 0 : in.format->start_time;
                const int s = avformat_seek_file(in.format.get(), -1, INT64_MIN, start, start, 0);
                if (s < 0) return "cannot go back to its start: " + errorText(s);
                avcodec_flush_buffers(in.decoder.get());
                pace.restart();
                continue;
            }
            if (r == AVERROR_EOF) return "it ended";
            if (r < 0)
                return timedOut_ ? "nothing came for " + secondsText(kReadTimeout) : errorText(r);
            const bool going = packet->stream_index != in.stream ||
                               decode(in, packet.get(), frame.get(), pace, thinning, arrival);
            av_packet_unref(packet.get());
            if (!going) return {};
        }
    }

    // Feeds the decoder one packet (null: the end) and shows what comes out; false on stop().
    bool decode(Input& in, const AVPacket* packet, AVFrame* frame, Pace& pace, Thinning& thinning,
                uint64_t arrival) {
        // A damaged packet costs its picture, not the stream.
        if (avcodec_send_packet(in.decoder.get(), packet) < 0) return !thread_.stopRequested();
        while (avcodec_receive_frame(in.decoder.get(), frame) >= 0) {
            uint64_t time = arrival;
            if (in.paced) {
                time = pace.due(frame->best_effort_timestamp, in.timeBase, hostTime100ns());
                if (!thread_.waitUntil(time)) return false;
            }
            // The decoder's own picture, a reference to it, for a tap that keeps it whole.
            CameraFeed& feed = feed_;
            const bool wanted = feed.wanted();
            if (thinning.keep(time, wanted ? feed.wish().framesPerSecond : 0) && wanted)
                feed.offer(*frame, time);
            // Nobody looking: the picture is not drawn, but it was the camera's all the same.
            if (target_.watched()) toPreview_.store(*frame, target_, time);
            if (observer_) observer_(time);
            av_frame_unref(frame);
        }
        return !thread_.stopRequested();
    }

    const std::string url_;    // as given, for messages
    const std::string input_;  // as FFmpeg takes it
    PreviewImage& target_;
    CameraFeed& feed_;
    Input opened_;                  // by start(), for the thread to take
    PreviewFrameScaler toPreview_;  // decoding thread only
    std::atomic<uint64_t> deadline_{0};
    std::atomic<bool> timedOut_{false};
    SourceThread thread_;
};

}  // namespace

bool isStreamCamera(std::string_view id) {
    if (id.find("://") != std::string_view::npos) return true;
    std::error_code ec;
    return !id.empty() && std::filesystem::is_regular_file(std::filesystem::path(id), ec);
}

std::unique_ptr<CameraSource> makeStreamCamera(std::string url, PreviewImage& target,
                                               CameraFeed& feed) {
    return std::make_unique<StreamCamera>(std::move(url), target, feed);
}
