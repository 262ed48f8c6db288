#pragma once
// The movie encoder: one open movie per MovieEncoder object, its container chosen by the output
// name's extension. Whoever writes movies makes the object and passes it to every call; the
// module keeps nothing of a movie anywhere else, so two objects write two movies at once.
//
//   proc_1        open a movie (container, streams, codecs, header)
//   proc_2        submit one picture and/or one block of sound
//   Encoder_Close finish the open movie
//   Encoder_SetTrace  route the codec library's log into the program's log
//
// All calls for one object come from one thread at a time (Encoder_WriteFailed excepted); the
// module keeps no lock.

#include <atomic>
#include <cstdint>
#include <memory>

struct EncoderSettings {
    int32_t frameRateIndex;  // index into out_fr (fr_index: 20 frames per second)
    int32_t audioChannels;   // channel count of the sound stream
};

struct EncoderTarget {
    char fileName[280];  // zero-terminated path of the movie to write
    int32_t frameWidth;  // size of the pictures that will be submitted
    int32_t frameHeight;
    int32_t hasVideo;  // a stream of a kind is made only when its flag is non-zero
    int32_t hasAudio;  // and the container has a codec of that kind
};

struct EncoderSession;
struct EncoderFlushed;

// What one writer of movies keeps between its calls: the open movie, if any, and what the next
// open takes. Made and destroyed by its owner; destroying it with a movie open releases that
// movie as it stands (no trailer): Encoder_Close is how a movie is finished.
class MovieEncoder {
  public:
    MovieEncoder();
    ~MovieEncoder();
    MovieEncoder(const MovieEncoder&) = delete;
    MovieEncoder& operator=(const MovieEncoder&) = delete;

  private:
    friend int32_t proc_1(MovieEncoder&, const EncoderSettings*, const EncoderTarget*, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t);
    friend int32_t proc_2(MovieEncoder&, const uint8_t*, int64_t, int32_t, int32_t, int32_t,
                          const int16_t*, int32_t);
    friend int32_t Encoder_Close(MovieEncoder&, int32_t);
    friend void Encoder_SetFragmented(MovieEncoder&, int64_t);
    friend bool Encoder_FlushFragment(MovieEncoder&, EncoderFlushed*);
    friend bool Encoder_WriteFailed(const MovieEncoder&);
    friend const EncoderSession* Encoder_Session(const MovieEncoder&);
    friend int32_t Encoder_FrameCount(const MovieEncoder&);

    std::unique_ptr<EncoderSession> session_;  // null while no movie is open
    // proc_2 calls with no movie open are still counted, as they are in a movie.
    int32_t callsWithoutMovie_ = 0;
    // Fragment length asked for the next movie; its open takes it.
    int64_t fragmentUs_ = 0;
    // Whether anything of the open movie failed to be written. Other threads ask while the
    // movie's own thread may be ending the session, so it lives beside the session; each open
    // clears it.
    std::atomic<bool> writeFailed_{false};
};

// Results of proc_1. Whenever the result is negative no movie is open afterwards: proc_2 and
// Encoder_Close do nothing, and the next proc_1 starts afresh.
// A movie is written under NAME.part until it is finished; the container is told by NAME.
inline constexpr const char* kPartialMovieSuffix = ".part";

constexpr int32_t ENCODER_OK = 0;
constexpr int32_t ENCODER_NO_CONTAINER = -1;        // no container for the name
constexpr int32_t ENCODER_BAD_ARGUMENT = -2;        // null record or frame-rate index out of range
constexpr int32_t ENCODER_NO_STREAM = -3;           // no stream could be created
constexpr int32_t ENCODER_CANNOT_OPEN_FILE = -4;    // the file could not be opened (either mode)
constexpr int32_t ENCODER_BAD_PARAMETERS = -5;      // the container refused its parameters
constexpr int32_t ENCODER_HEADER_FAILED = -7;       // the container could not start (header)
constexpr int32_t ENCODER_BAD_TIME_BASE = -10;      // append mode: a stream's time base is unusable
constexpr int32_t ENCODER_UNKNOWN_CONTAINER = -20;  // a preset names a container the library lacks
constexpr int32_t ENCODER_UNKNOWN_ENCODER = -21;    // an encoder name the library lacks
constexpr int32_t ENCODER_WRONG_ENCODER_KIND = -22;  // an audio name for video or the reverse
constexpr int32_t ENCODER_STREAM_ALLOC = -23;        // a stream could not be allocated
constexpr int32_t ENCODER_BAD_FRAME_SIZE = -24;      // a preset's picture size is unusable
constexpr int32_t ENCODER_BAD_FRAME_RATE = -25;      // a preset's frame rate is unusable
constexpr int32_t ENCODER_NO_SAMPLE_QUEUE = -100;    // the sound queue could not be allocated
// Result of Encoder_Close: the movie could not be written completely (a full disk, a file size
// limit), so it must not be taken for a finished movie.
constexpr int32_t ENCODER_WRITE_FAILED = -30;

// Opens a movie. appendHeader 1 creates the file and writes the container header; 0 keeps the
// existing file and appends what this movie writes after its end. videoCodecChoice (0..5) is
// looked at only for "avi", audioCodecChoice (0..2) only for "avi", "mp3", "m4a" and "aac".
int32_t proc_1(MovieEncoder& enc, const EncoderSettings* settings, const EncoderTarget* target,
               int32_t sampleRate, int32_t appendHeader, int32_t videoKbps, int32_t audioKbps,
               int32_t videoCodecChoice, int32_t audioCodecChoice);

// Submits a picture (planar YUV 4:2:0, Y then U then V, no padding) with its presentation time in
// frame periods and the number of periods it covers, and/or 16-bit interleaved sound in the
// movie's channel count. Either pointer may be null. The buffers are only read during the call.
// Always returns 0.
int32_t proc_2(MovieEncoder& enc, const uint8_t* picture, int64_t pts, int32_t frameCount,
               int32_t width, int32_t height, const int16_t* samples, int32_t sampleBytes);

// Encodes the sound still queued, drains the codecs, writes the trailer when writeTrailer is
// non-zero (an MP4 file needs it) and closes the file. Returns 0, or ENCODER_WRITE_FAILED when
// anything of the movie could not be written.
int32_t Encoder_Close(MovieEncoder& enc, int32_t writeTrailer);

// The next movie opened (MP4 or MOV) is written in fragments of about this many microseconds,
// each flushed to the file when done: a crash, a kill or a full disk then leaves a movie that
// plays up to its last fragment. 0 (and every open after the next) writes an ordinary movie.
void Encoder_SetFragmented(MovieEncoder& enc, int64_t fragmentMicroseconds);

// What the file of a movie written in fragments holds once Encoder_FlushFragment returns.
struct EncoderFlushed {
    int64_t fileBytes = 0;     // the file's length: the movie is whole up to here
    int64_t soundSamples = 0;  // sound from time zero, in samples per channel
    int64_t pictures = 0;      // pictures
    double pictureEnd = -1;    // where the last picture ends, in seconds; -1 with none
};
// Ends the open movie's current fragment and hands the file everything the codecs have given
// out so far, so that the file up to `fileBytes` is a movie of its own once the system has it on
// the disk. False for an ordinary movie, or when the file could not take it.
bool Encoder_FlushFragment(MovieEncoder& enc, EncoderFlushed* out);

// True once anything of the open movie could not be written (a full disk). Any thread holding
// the object may ask.
bool Encoder_WriteFailed(const MovieEncoder& enc);

// Hooks the codec library's log, which is one per process by the library's design, into the
// program's log as the encoder's trace lines (config/log.h: shown only when verbose), and asks
// the library for all it says. The encoder's own trace lines go there with or without it.
void Encoder_SetTrace();
