#pragma once
// Measures audio/video sync in a movie made from the sync marks (the test pattern's white flash
// and the test tone's beep at every whole second), using the ffmpeg/ffprobe command-line tools
// as independent judges.

#include <string>
#include <vector>

namespace synccheck {

struct SyncReport {
    std::vector<double> flashes;  // seconds: first picture of each run of white pictures
    std::vector<double> beeps;    // seconds: onset of each beep
    std::vector<double> offsets;  // flash - nearest beep, for every flash that has a beep
    double worst = 0;             // largest |offset|
    double mean = 0;              // of the offsets
    std::string error;            // set when the movie could not be read
};

SyncReport measureSync(const std::string& movie);

// The limits, from what the movie and the measurement can resolve. A flash is seen at the
// start of the picture period that first shows it. Pictures are shown from the period they
// were taken in, or (when an earlier picture holds that one) from the next: a flash shows up
// to one period early or late. A beep's onset is found in steps of 1/8000 s, up to two
// samples late, and the sound codec smears it by about a millisecond. The test pattern and
// the test tone keep to the clock within a few milliseconds on a busy machine.
constexpr double kPicturePeriod = 1.0 / 20;
constexpr double kSoundStep = 0.002;
constexpr double kSourceJitter = 0.005;
// Every flash within one picture period of its beep, plus the sound's step and the sources'
// jitter.
constexpr double kFlashLimit = kPicturePeriod + kSoundStep + kSourceJitter;

// What is wrong with the sync in `r` for a movie that should have `minimumMarks` flashes each
// with its beep; empty when nothing is.
std::string syncFaults(const SyncReport& r, size_t minimumMarks);

// Decoded pictures' mean luma (0..255) with their presentation times, and the sound as mono
// 8000 Hz samples with the time of the first; exposed for tests that look at more than sync.
struct DecodedMovie {
    std::vector<double> pictureTimes;
    std::vector<double> pictureLuma;
    std::vector<short> sound;
    double soundStart = 0;
    std::string error;
};
DecodedMovie decodeMovie(const std::string& movie);

}  // namespace synccheck
