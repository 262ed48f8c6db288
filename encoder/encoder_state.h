#pragma once
// Module-wide state of the movie encoder. The encoder's own code and the tests read it; nothing
// else should. The configuration globals outlive the open movie: a value not set by an open keeps
// the previous open's value (or the initial one).

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
}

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
};

// Configuration globals.
extern int32_t frame_width;
extern int32_t frame_height;
extern int32_t frame_pix_fmt;  // -1 none; the open sets 0, planar YUV 4:2:0
extern AVRational frame_rate;
extern int32_t video_bit_rate;
extern int32_t audio_bit_rate;
extern int32_t audio_sample_rate;
extern int32_t audio_channels;
extern float video_qscale;
extern uint32_t video_codec_tag;
extern int32_t mux_packet_size;
extern int32_t mux_rate;
extern float mux_preload;
extern float mux_max_delay;
extern int32_t g_append_header;

// The open movie.
extern FramePtr p_single_frame;
extern OutputContextPtr output_files[1];
extern int32_t nb_output_files;
extern std::vector<std::unique_ptr<OutputStream>> ost_table;
extern int32_t g_nb_ostreams;
extern int32_t g_frame_count;

// Sets video_codec_tag from a number (decimal, or hexadecimal or octal by prefix), or else from
// the first four characters of the text as a little-endian four-character code.
void opt_video_tag(const char* arg);

// Introspection for tests: the open movie's sound stream, or -1 without one.
int64_t Encoder_AudioFramesHanded();  // codec frames handed to the audio encoder
int64_t Encoder_AudioBytesQueued();   // bytes waiting in the sound queue
