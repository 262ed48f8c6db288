#pragma once
// One open movie of the encoder: everything it uses from proc_1 to Encoder_Close. proc_1 makes a
// new session from the defaults below and its own arguments, and Encoder_Close destroys it, so a
// value that an open leaves alone is the default again, never the previous movie's. The encoder's
// own code and the tests read it; nothing else should.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
}

#include "encoder/encoder.h"
#include "platform/ffmpeg_ptr.h"

using CodecContextPtr = std::unique_ptr<AVCodecContext, FfFree<avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, FfFree<av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FfFree<av_packet_free>>;
using FifoPtr = std::unique_ptr<AVFifo, FfFree<av_fifo_freep2>>;

// Closes the output file (our own appending I/O or the library's) before freeing the context.
struct OutputContextFree {
    void operator()(AVFormatContext* oc) const;
};
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextFree>;

// Capacity of a sound stream's queue, in bytes.
constexpr int SAMPLE_FIFO_BYTES = 262144;

struct OutputStream {
    int32_t fileIndex = 0;    // index in output_files (always 0)
    int32_t streamIndex = 0;  // every packet of the stream carries it
    AVStream* stream = nullptr;
    CodecContextPtr codec;   // the stream's encoder context
    bool codecOpen = false;  // submissions for a stream whose codec did not open are dropped
    int32_t encodingNeeded = 0;
    int32_t frameNumber = 0;    // pictures handed to the video encoder
    int64_t syncCounter = 0;    // presentation time of the picture being encoded
    int32_t videoResample = 0;  // pictures are encoded at the size they arrive in
    float quality = 0;          // fixed-quantiser quality, 0 under rate control
    FifoPtr sampleFifo;         // 16-bit interleaved sound waiting to fill a codec frame
    FramePtr frame;             // the sound frame handed to the codec, made once per movie
    int64_t samplesHanded = 0;  // sound samples (per channel) handed to the codec
    int64_t framesHanded = 0;   // sound frames handed to the codec

    // What the container has been handed: what a flushed fragmented file holds.
    int64_t packetsWritten = 0;
    int64_t writtenEnd = AV_NOPTS_VALUE;  // where the last packet ends, stream time base
};

// Named library options per stream kind, and for the container.
enum { OPT_VIDEO, OPT_AUDIO, OPT_DATA, OPT_SUBTITLE, OPT_KINDS };

// A codec context made with its stream, taken over by the stream record at the start.
struct NewStream {
    CodecContextPtr codec;
    float quality = 0;
};

struct EncoderSession {
    EncoderSession() = default;
    EncoderSession(const EncoderSession&) = delete;
    EncoderSession& operator=(const EncoderSession&) = delete;
    ~EncoderSession();

    // What the open chose (extension groups, presets, arguments); the stream creation reads it.
    int32_t frame_width = 0;
    int32_t frame_height = 0;
    int32_t frame_pix_fmt = -1;  // -1 none; the groups set 0, planar YUV 4:2:0
    AVRational frame_rate = {20, 1};
    int32_t video_bit_rate = 200000;
    int32_t audio_bit_rate = 64000;
    int32_t audio_sample_rate = 44100;
    int32_t audio_channels = 1;
    float video_qscale = 0;
    uint32_t video_codec_tag = 0;
    int32_t mux_packet_size = 0;
    int32_t mux_rate = 0;
    float mux_preload = 0.5f;
    float mux_max_delay = 0.7f;
    int32_t g_append_header = 0;
    int64_t fragment_us = 0;  // fragment length in microseconds; 0 for an ordinary movie
    // Where a failed write is told: the flag of the MovieEncoder that holds the session.
    std::atomic<bool>* write_failed = nullptr;

    // Encoder names and the container chosen by the groups, forgotten once used.
    std::optional<std::string> video_codec_name;
    std::optional<std::string> audio_codec_name;
    const AVOutputFormat* forced_format = nullptr;
    bool ntsc = false;
    AVDictionary* codec_opts[OPT_KINDS] = {};
    AVDictionary* format_opts = nullptr;

    // The movie. Destroyed from the bottom up: work buffers, then the stream records with their
    // codecs, then the output with its file.
    OutputContextPtr output_files[1];
    int32_t nb_output_files = 0;
    std::vector<NewStream> new_streams;
    std::vector<std::unique_ptr<OutputStream>> ost_table;
    int32_t g_nb_ostreams = 0;
    FramePtr p_single_frame;               // the picture header every picture goes through
    PacketPtr out_packet;                  // one packet for everything the encoders hand out
    std::unique_ptr<int16_t[]> audio_buf;  // one codec frame taken out of a sound queue
    int32_t g_frame_count = 0;             // proc_2 calls
};

// Sets s.video_codec_tag from a number (decimal, or hexadecimal or octal by prefix), or else from
// the first four characters of the text as a little-endian four-character code.
void opt_video_tag(EncoderSession& s, const char* arg);

// Reading an object's open movie (tests).
const EncoderSession* Encoder_Session(const MovieEncoder& enc);  // null when no movie is open
bool Encoder_IsOpen(const MovieEncoder& enc);
int32_t Encoder_StreamCount(const MovieEncoder& enc);  // 0 with nothing open
// In container order; null past the end.
const OutputStream* Encoder_Stream(const MovieEncoder& enc, int32_t index);
// proc_2 calls since the open; with nothing open, the calls since the last open or close.
int32_t Encoder_FrameCount(const MovieEncoder& enc);
// Codec frames handed to the audio encoder, -1 without one.
int64_t Encoder_AudioFramesHanded(const MovieEncoder& enc);
// Bytes waiting in the sound queue, -1 without one.
int64_t Encoder_AudioBytesQueued(const MovieEncoder& enc);
