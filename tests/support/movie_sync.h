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
    std::string error;            // set when the movie could not be read
};

SyncReport measureSync(const std::string& movie);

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
