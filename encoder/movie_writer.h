#pragma once
// A camera movie written while it is recorded: H.264 (libx264) pictures and AAC sound in MP4,
// one object per movie, so nothing of one movie reaches the next. The file is written in short
// fragments, each flushed as it is done, so a kill, a power cut or a full disk leaves a movie
// that plays up to its last fragment; finishing it rewrites it with one index at the front.
//
// Thread model: one thread submits pictures and another sound; each encodes on its own thread
// and only the container's writes share the object's lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct AVFrame;

struct MovieWriterSettings {
    std::string path;            // the movie, created (or truncated) by open()
    int width = 0, height = 0;   // the pictures' size, even numbers
    int framesPerSecond = 30;    // a picture's index counts periods of this
    int imageQuality = 2;        // the "Image quality" row, 0 (lowest) .. 3
    int soundRate = 8000;        // what addSound() is given: 16-bit interleaved at this rate
    int soundChannels = 1;       // and this many channels, kept in the movie
    int movieSoundRate = 48000;  // the movie's AAC sample rate
    int audioKbps = 64;          // the movie's AAC bit rate
    int64_t fragmentMicroseconds = 1000000;
};

// libx264's constant-quality level for an "Image quality" row, and the bit-rate ceiling in
// kbit/s that grows with the picture size.
int movieQualityLevel(int imageQuality);
int movieMaxKbps(int width, int height, int imageQuality);

// Whether this FFmpeg can write such movies (libx264 and AAC); when not, why.
bool movieWriterAvailable(std::string* why);

class MovieWriter {
  public:
    // Creates the file and writes the header. Null, with the reason in `why`, when it cannot.
    static std::unique_ptr<MovieWriter> open(const MovieWriterSettings& settings, std::string* why);
    ~MovieWriter();  // a movie not finished is left as its last flushed fragment has it
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // A picture in YUV 4:2:0 of the movie's size (any line sizes), at `index` periods from time
    // zero; indexes must rise. False for a picture refused (another size or format, an index
    // not after the last one) and once the movie cannot be written.
    bool addPicture(const AVFrame& picture, int64_t index);
    // Sound: `frames` frames of 16-bit interleaved samples at the settings' rate and channels;
    // the first sound given is at time zero.
    bool addSound(const int16_t* samples, int frames);
    // Drains both codecs, ends the last fragment, closes the file and rewrites it with its index
    // at the front (a movie that cannot be rewritten stays whole in its fragments, logged).
    // `videoEndSeconds` (when not negative) is where the last picture ends, on the periods' grid.
    // False when anything of the movie could not be written. Once only, after the last addPicture()
    // and addSound().
    bool finish(double videoEndSeconds);

    // Anything of the movie could not be written (a full disk). Any thread may ask.
    bool writeFailed() const;
    // Pictures handed to the file so far; x264 holds the latest few back while it looks ahead.
    int64_t picturesWritten() const;
    // How far finish() has come, 0 to 1: mostly the rewrite's read of the movie. Any thread.
    double finishedFraction() const;

  private:
    struct State;
    explicit MovieWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
