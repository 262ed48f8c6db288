/*
 * Reads finished movies back through FFmpeg's demuxer, to check how far their pictures and sound
 * reach, to describe their streams, and to turn a fragmented movie into an ordinary MP4. A rewrite
 * runs as a chain of steps that stops at the first failure: create and lock the temporary file,
 * open the input, start the output, copy the packets, write the held last picture, replace the
 * movie. While packets pass through, the rewrite notes where pictures and sound end, and the same
 * check that serves outside callers then holds the temporary file to those ends. Only after that
 * does a rename put it in the movie's place.
 */
#include "encoder/movie_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/encoder.h"
#include "platform/ffmpeg_ptr.h"

namespace {

using InputCloser = FfFree<avformat_close_input>;
// A written container's file is closed before the context goes.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        // avformat_free_context does not close the file. avio_closep leaves pb null, so an output
        // already closed by replaceMovie is not closed a second time here.
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using PacketFree = FfFree<av_packet_free>;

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
    // A failed open frees the context and leaves nothing to own, so the owning pointer is made
    // only after success.
    if (!path || avformat_open_input(&raw, path, nullptr, nullptr) < 0)
        return fail("the movie cannot be opened again");
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);

    // The count is taken once, before reading. A stream that the demuxer adds later has no slot in
    // `ends`, and the index test below passes its packets over.
    const unsigned count = input->nb_streams;
    std::vector<double> ends(count, 0.0);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return fail("out of memory");
    for (;;) {
        const int r = av_read_frame(input.get(), packet.get());
        if (r == AVERROR_EOF) break;
        // Only a clean end of file counts as read through; any other error fails the movie, even
        // if its packets so far reach far enough.
        if (r < 0) return fail("the movie cannot be read to its end");
        const unsigned index = unsigned(packet->stream_index);
        if (index < count && packet->pts != AV_NOPTS_VALUE) {
            const AVRational tb = input->streams[index]->time_base;
            const double end =
                double(packet->pts + std::max<int64_t>(0, packet->duration)) * av_q2d(tb);
            // The furthest end is kept, not the last one: packets come in decoding order, so with
            // reordered pictures the last packet read need not be the last one shown.
            ends[index] = std::max(ends[index], end);
        }
        av_packet_unref(packet.get());
    }

    // Finds the furthest end among all streams of one kind, and returns false when there is none.
    // For sound it also gives the length of a codec frame, taking 1024 samples where the stream
    // names no size: at 44100 Hz about 0.023 s. Without a sample rate the caller's `frame` stays
    // as it was.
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
        // With 10 s expected and a period of 0.05 s, pictures ending at 9.96 s pass and pictures
        // ending at 9.94 s fail. The tiny extra term absorbs rounding in the conversion to
        // seconds.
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

// A file that does not open, or whose first read fails with anything but the end of file, gives
// false, so a damaged movie is not reported as an empty one.
bool Encoder_MovieIsEmpty(const char* path) {
    AVFormatContext* raw = nullptr;
    if (!path || avformat_open_input(&raw, path, nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return false;
    const int r = av_read_frame(input.get(), packet.get());
    av_packet_unref(packet.get());
    return r == AVERROR_EOF;
}

namespace {

constexpr const char* kRewriteNotWritten = "the rewrite could not be written (is the disk full?)";

// One rewrite of a movie: its packets copied into "<movie>.part", created exclusively and held
// locked while it is written, which replaces the movie once it has been read back whole.
class Rewrite {
  public:
    // Both pointers are kept as they are, so the path and the string must outlive the object.
    Rewrite(const char* path, std::string* why) : path_(path), why_(why) {}
    bool run(double videoEndSeconds, const std::function<void(double)>& progress);

  private:
    bool fail(const std::string& text) {
        if (why_) *why_ = text;
        return false;
    }
    // For failures after run() has created the temporary file. The name goes while the lock is
    // still held, then closing the descriptor drops the lock. It must run once per rewrite, since
    // a second call would close the descriptor again; a step that has called it just returns false
    // up the chain.
    bool failAndRemove(const std::string& text) {
        ::unlink(temporary_.c_str());
        ::close(lock_);
        return fail(text);
    }
    bool openInput();
    bool copyStreams();
    bool startOutput();
    bool copyPackets(const std::function<void(double)>& progress);
    bool writeLastPicture(double videoEndSeconds);
    bool write(AVPacket* p);
    bool replaceMovie();

    const char* const path_;
    std::string* const why_;
    std::string temporary_;
    // Held from run() until success or failure. The packets are written through a separate
    // descriptor that avio_open makes; this one only carries the lock.
    int lock_ = -1;
    std::unique_ptr<AVFormatContext, InputCloser> input_;
    std::unique_ptr<AVFormatContext, OutputFree> output_;
    // Where the copied streams end, for reading the rewrite back.
    MovieExpectation expected_;
    // The last picture is written only once it is known to be the last.
    std::unique_ptr<AVPacket, PacketFree> heldPicture_;
    bool holding_ = false;
    // In the time base of its stream; writeLastPicture uses it to allow for a track that starts
    // late.
    int64_t firstPicture_ = AV_NOPTS_VALUE;
};

bool Rewrite::run(double videoEndSeconds, const std::function<void(double)>& progress) {
    if (!path_) return fail("no movie");
    temporary_ = std::string(path_) + kPartialMovieSuffix;
    // O_EXCL makes this fail when the name is already taken, and that path calls plain fail(), so
    // another rewrite's file is neither overwritten nor removed.
    lock_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock_ < 0)
        return fail(std::string("no room for the rewrite (") + std::strerror(errno) + ")");
    ::flock(lock_, LOCK_EX | LOCK_NB);  // a job's clean-up leaves it alone
    // Each step has already cleaned up and set the reason when it returns false, so nothing is
    // left to do here.
    return openInput() && startOutput() && copyPackets(progress) &&
           writeLastPicture(videoEndSeconds) && replaceMovie();
}

bool Rewrite::openInput() {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path_, nullptr, nullptr) < 0)
        return failAndRemove("the movie cannot be opened");
    input_.reset(raw);
    // The picture size of a fragmented movie's stream is known only from its first pictures.
    if (avformat_find_stream_info(input_.get(), nullptr) < 0)
        return failAndRemove("the movie's streams cannot be read");
    return true;
}

// Makes one output stream for each input stream in the same order, which lets write() use a
// packet's stream index for both sides.
bool Rewrite::copyStreams() {
    // Replaces the default allowance of 0.05 s: packets are copied with their times, so the
    // pictures may fall short by no more than one tick of the coarsest picture time base.
    expected_.picturePeriod = 0;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const AVStream* in = input_->streams[i];
        AVStream* out = avformat_new_stream(output_.get(), nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
            return failAndRemove("a stream cannot be copied");
        // The tag belongs to the input's container; zero lets the MP4 writer choose one that it
        // accepts for the codec.
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        if (in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Without this the writer may choose a timescale of its own; keeping the input's means
            // picture times need no rounding.
            av_opt_set_int(output_.get(), "video_track_timescale", in->time_base.den,
                           AV_OPT_SEARCH_CHILDREN);
            expected_.picturePeriod = std::max(expected_.picturePeriod, av_q2d(in->time_base));
        }
    }
    return true;
}

bool Rewrite::startOutput() {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
        return failAndRemove("no MP4 writer");
    output_.reset(raw);
    // copyStreams has already removed the temporary file on failure, so failAndRemove must not be
    // called again.
    if (!copyStreams()) return false;
    // The prefix keeps a path with a colon in it from being taken for a protocol.
    const std::string url = "file:" + temporary_;
    // Moving the index to the front reads the written file back by its name.
    if (!(output_->url = av_strdup(url.c_str())) ||
        av_opt_set(output_.get(), "movflags", "+faststart", AV_OPT_SEARCH_CHILDREN) < 0)
        return failAndRemove("the rewrite cannot be started");
    // Streams and options have to be in place before the header is written. Writing it may change
    // the streams' time bases, which is why write() converts each packet's times.
    if (avio_open(&output_->pb, url.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(output_.get(), nullptr) < 0)
        return failAndRemove("the rewrite cannot be started");
    return true;
}

// Pictures go out one behind: reading A, B, C writes A when B arrives and B when C arrives, and
// leaves C held for writeLastPicture. Other packets are written at once.
bool Rewrite::copyPackets(const std::function<void(double)>& progress) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    heldPicture_.reset(av_packet_alloc());
    if (!packet || !heldPicture_) return failAndRemove("out of memory");
    // Stays 0 without a callback, and is negative when the size cannot be told; either way the
    // test in the loop keeps `progress` from being called.
    const int64_t movieBytes = progress ? avio_size(input_->pb) : 0;
    int64_t readTo = -1;
    for (;;) {
        const int r = av_read_frame(input_.get(), packet.get());
        if (r == AVERROR_EOF) return true;
        if (r < 0) return failAndRemove("the movie cannot be read to its end");
        // The demuxer reads ahead and back; where its packets lie only rises.
        if (movieBytes > 0 && packet->pos > readTo) {
            readTo = packet->pos;
            // In a movie of 1000 bytes, a packet of 100 bytes at position 400 reports 0.5.
            progress(std::min(1.0, double(readTo + packet->size) / double(movieBytes)));
        }
        const unsigned index = unsigned(packet->stream_index);
        if (index >= input_->nb_streams) {
            av_packet_unref(packet.get());
            continue;
        }
        if (input_->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (firstPicture_ == AV_NOPTS_VALUE) firstPicture_ = packet->pts;
            // write() hands the packet's contents to the muxer and leaves it blank, so the next
            // picture can be moved in without leaking the old one.
            if (holding_ && !write(heldPicture_.get())) return failAndRemove(kRewriteNotWritten);
            av_packet_move_ref(heldPicture_.get(), packet.get());
            holding_ = true;
            continue;
        }
        // Sound may be handed over ahead of an earlier picture that is still held; the
        // interleaving writer puts packets in order by decoding time.
        if (!write(packet.get())) return failAndRemove(kRewriteNotWritten);
    }
}

bool Rewrite::writeLastPicture(double videoEndSeconds) {
    if (!holding_) return true;
    const AVRational tb = input_->streams[heldPicture_->stream_index]->time_base;
    if (videoEndSeconds >= 0 && heldPicture_->pts != AV_NOPTS_VALUE) {
        // The writer's edit list counts a track's length from its first picture, so a track
        // that starts late would lose that much of its last picture: it is given it back.
        const int64_t end = int64_t(std::llround(videoEndSeconds / av_q2d(tb))) +
                            std::max<int64_t>(0, firstPicture_);
        // In a time base of 1/1000, with an end of 10 s, a first picture at 40 and the last at
        // 9960, `end` is 10040 and the duration becomes 80. An end at or before the picture's
        // start leaves its duration alone, so it cannot become zero or negative.
        if (end > heldPicture_->pts) heldPicture_->duration = end - heldPicture_->pts;
    }
    // Saved because write() raises the expected end to that of the lengthened picture, late start
    // included: 10.04 s in the example above. The file is then checked against the intended 10 s,
    // or against the end of the earlier pictures if that is later.
    const double wanted = expected_.videoSeconds;
    if (!write(heldPicture_.get())) return failAndRemove(kRewriteNotWritten);
    // Read back, the last picture must end where it was meant to.
    if (videoEndSeconds >= 0) expected_.videoSeconds = std::max(wanted, videoEndSeconds);
    return true;
}

// Takes a packet in its input stream's time base and gives up its contents to the muxer, whether
// or not the write succeeds.
bool Rewrite::write(AVPacket* p) {
    const AVStream* in = input_->streams[p->stream_index];
    const AVMediaType type = in->codecpar->codec_type;
    if (p->pts != AV_NOPTS_VALUE && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        const double end =
            double(p->pts + std::max<int64_t>(0, p->duration)) * av_q2d(in->time_base);
        double& want = type == AVMEDIA_TYPE_VIDEO ? expected_.videoSeconds : expected_.audioSeconds;
        // The expected ends start at -1, so the first timed packet of a kind switches on the check
        // for that kind; a movie without sound is not asked for any. This must come before the
        // rescaling, which moves the times to the output's time base.
        want = std::max(want, end);
    }
    av_packet_rescale_ts(p, in->time_base, output_->streams[p->stream_index]->time_base);
    p->pos = -1;
    return av_interleaved_write_frame(output_.get(), p) >= 0;
}

bool Rewrite::replaceMovie() {
    // A write error can surface late, from buffered data: in the trailer, in the I/O context's
    // error field, or only when closing flushes the rest. All three are checked before the file is
    // read back.
    if (av_write_trailer(output_.get()) < 0 || output_->pb->error < 0 ||
        avio_closep(&output_->pb) < 0)
        return failAndRemove(kRewriteNotWritten);
    input_.reset();
    output_.reset();
    std::string problem;
    if (!Encoder_VerifyMovie(temporary_.c_str(), expected_, &problem))
        return failAndRemove("the rewrite is not whole: " + problem);
    // Until this succeeds, the path still names the fragmented movie. Afterwards the temporary
    // name no longer exists, so success only closes the lock.
    if (std::rename(temporary_.c_str(), path_) != 0)
        return failAndRemove(std::string("the rewrite cannot replace the movie (") +
                             std::strerror(errno) + ")");
    ::close(lock_);
    return true;
}

}  // namespace

bool Encoder_Defragment(const char* path, double videoEndSeconds, std::string* why,
                        const std::function<void(double)>& progress) {
    return Rewrite(path, why).run(videoEndSeconds, progress);
}

namespace {

// Whether the file's top level holds a movie fragment: what a writer in fragments leaves until
// it is rewritten.
bool inFragments(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bool found = false;
    unsigned char head[16];
    while (!found && std::fread(head, 1, 8, f) == 8) {
        // Each box opens with its size, big-endian and counting the header itself, then a
        // four-letter type: 00 00 00 18 is a box of 24 bytes, of which 16 remain to be skipped.
        uint64_t size = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) |
                        (uint64_t(head[2]) << 8) | head[3];
        // Set before the size is used, so a fragment whose size cannot be followed still counts
        // when the loop breaks off.
        found = std::memcmp(head + 4, "moof", 4) == 0;
        uint64_t headBytes = 8;
        // A size of 1 means that the real size follows the type in 8 more bytes, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (std::fread(head + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
            headBytes = 16;
        }
        // A size of 0 means the box runs to the end of the file, so nothing can follow it. Any
        // size below the header's would wrap around in the subtraction.
        if (size < headBytes || fseeko(f, off_t(size - headBytes), SEEK_CUR) != 0) break;
    }
    std::fclose(f);
    return found;
}

}  // namespace

bool Encoder_FinishFragmentedMovie(const char* path, std::string* why) {
    // Cleared first, so that false with an empty reason tells a movie not in fragments from a
    // rewrite that failed.
    if (why) why->clear();
    if (!path || !inFragments(path)) return false;
    // With -1 the last picture keeps the duration that the demuxer gives it, as no intended end is
    // known here.
    return Encoder_Defragment(path, -1, why);
}

std::vector<std::string> Encoder_DescribeStreams(const char* path) {
    AVFormatContext* raw = nullptr;
    if (!path || avformat_open_input(&raw, path, nullptr, nullptr) < 0) return {};
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return {};
    std::vector<std::string> lines;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVCodecParameters* p = stream->codecpar;
        const AVCodecDescriptor* codec = avcodec_descriptor_get(p->codec_id);
        std::string line = p->codec_type == AVMEDIA_TYPE_VIDEO   ? "video: "
                           : p->codec_type == AVMEDIA_TYPE_AUDIO ? "sound: "
                                                                 : "other: ";
        switch (p->codec_id) {
            case AV_CODEC_ID_H264:
                line += "H.264";
                break;
            case AV_CODEC_ID_MPEG4:
                line += "MPEG-4 Part 2";
                break;
            case AV_CODEC_ID_AAC:
                line += "AAC";
                break;
            default:
                line += codec ? codec->long_name ? codec->long_name : codec->name : "unknown codec";
        }
        // Null for a profile that is unknown or has no name; the line then goes without one.
        if (const char* profile = avcodec_profile_name(p->codec_id, p->profile)) {
            line += std::string(", ") + profile;
            // FFmpeg names MPEG-4 Part 2's profiles "Simple Profile" and the like, H.264's and
            // AAC's without the word ("High", "LC").
            if (!std::string_view(profile).ends_with("Profile")) line += " profile";
        }
        char text[160];
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            const char* form = av_get_pix_fmt_name(AVPixelFormat(p->format));
            // The movie's own rate; the average falls short by a last picture cut with the sound.
            const double rate = av_q2d(stream->r_frame_rate.num > 0 ? stream->r_frame_rate
                                                                    : stream->avg_frame_rate);
            // Four significant digits turn 30000/1001 into 29.97 and leave 20 as 20.
            std::snprintf(text, sizeof text, ", %dx%d, %s, %.4g pictures a second", p->width,
                          p->height, form ? form : "unknown picture format", rate);
            line += text;
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            std::snprintf(text, sizeof text, ", %d Hz, %d channel%s", p->sample_rate,
                          p->ch_layout.nb_channels, p->ch_layout.nb_channels == 1 ? "" : "s");
            line += text;
        }
        if (p->bit_rate > 0) {
            std::snprintf(text, sizeof text, ", %lld kbit/s", (long long)(p->bit_rate / 1000));
            line += text;
        }
        // An unknown duration is AV_NOPTS_VALUE, which is negative, so this test leaves it out
        // too.
        if (stream->duration > 0) {
            std::snprintf(text, sizeof text, ", %.3f s",
                          double(stream->duration) * av_q2d(stream->time_base));
            line += text;
        }
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && stream->nb_frames > 0) {
            std::snprintf(text, sizeof text, ", %lld pictures", (long long)stream->nb_frames);
            line += text;
        }
        lines.push_back(line);
    }
    return lines;
}
