#include "encoder/movie_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

}  // namespace

bool Encoder_VerifyMovie(const char* path, const MovieExpectation& expected, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    AVFormatContext* raw = nullptr;
    if (!path || avformat_open_input(&raw, path, nullptr, nullptr) < 0)
        return fail("the movie cannot be opened again");
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);

    const unsigned count = input->nb_streams;
    std::vector<double> ends(count, 0.0);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return fail("out of memory");
    for (;;) {
        const int r = av_read_frame(input.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) return fail("the movie cannot be read to its end");
        const unsigned index = unsigned(packet->stream_index);
        if (index < count && packet->pts != AV_NOPTS_VALUE) {
            const AVRational tb = input->streams[index]->time_base;
            const double end =
                double(packet->pts + std::max<int64_t>(0, packet->duration)) * av_q2d(tb);
            ends[index] = std::max(ends[index], end);
        }
        av_packet_unref(packet.get());
    }

    auto reach = [&](AVMediaType type, double* end, double* frame) {
        bool found = false;
        for (unsigned i = 0; i < count; ++i) {
            const AVCodecParameters* par = input->streams[i]->codecpar;
            if (par->codec_type != type) continue;
            found = true;
            *end = std::max(*end, ends[i]);
            if (type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0)
                *frame = double(par->frame_size > 0 ? par->frame_size : 1024) / par->sample_rate;
        }
        return found;
    };
    if (expected.videoSeconds >= 0) {
        double end = 0, unused = 0;
        if (!reach(AVMEDIA_TYPE_VIDEO, &end, &unused)) return fail("the movie has no pictures");
        if (end + expected.picturePeriod + 1e-6 < expected.videoSeconds)
            return fail("the movie's pictures end at " + seconds(end) + " instead of " +
                        seconds(expected.videoSeconds));
    }
    if (expected.audioSeconds >= 0) {
        double end = 0, frame = 0.128;
        if (!reach(AVMEDIA_TYPE_AUDIO, &end, &frame)) return fail("the movie has no sound");
        if (end + frame + 1e-6 < expected.audioSeconds)
            return fail("the movie's sound ends at " + seconds(end) + " instead of " +
                        seconds(expected.audioSeconds));
    }
    return true;
}
