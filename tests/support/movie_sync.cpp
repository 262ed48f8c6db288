/*
 * Turns a movie into numbers with the ffprobe and ffmpeg command lines, then looks for the sync
 * marks in them. decodeMovie yields a brightness and a time per picture plus the sound samples;
 * measureSync reduces these to flash and beep onsets and pairs them; syncFaults words the result
 * against the limits. A failed decode travels along as an error text, which each later step hands
 * on in place of a measurement.
 */
#include "tests/support/movie_sync.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace synccheck {
namespace {

// Inside single quotes the shell takes all but the quote itself literally, so that one closes the
// word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool readCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return pclose(p) == 0;
}

constexpr double kWhiteLuma = 200;  // the flash is a white picture; the pattern stays below
constexpr int kLoud = 1500;         // a beep sample; silence is 0 and noise stays far below
// Seconds without a loud sample before a new beep counts. A tone passes through zero many times
// within one beep, so a single quiet sample does not end it.
constexpr double kQuietBeforeBeep = 0.3;
constexpr size_t kUnderWayAtStart = 2;  // a 1 kHz beep under way is loud by the second sample

}  // namespace

DecodedMovie decodeMovie(const std::string& movie) {
    DecodedMovie d;
    std::string text;
    if (!readCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                     "-of csv=p=0:s=x " +
                         quote(movie),
                     &text)) {
        d.error = "ffprobe could not read " + movie;
        return d;
    }
    int w = 0, h = 0;
    if (std::sscanf(text.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
        d.error = "no video stream in " + movie;
        return d;
    }
    readCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                    quote(movie),
                &text);
    std::istringstream times(text);
    for (std::string line; std::getline(times, line);)
        if (!line.empty()) d.pictureTimes.push_back(std::atof(line.c_str()));

    std::string pixels;
    readCommand("ffmpeg -v error -i " + quote(movie) +
                    " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray -",
                &pixels);
    // Gray output is one byte per pixel, so 320x240 gives 76800 bytes a picture; an incomplete
    // last picture is left out.
    const size_t frameBytes = size_t(w) * size_t(h);
    for (size_t at = 0; at + frameBytes <= pixels.size(); at += frameBytes) {
        double sum = 0;
        // The cast matters where char is signed: a luma of 235 would otherwise add -21.
        for (size_t i = 0; i < frameBytes; ++i) sum += uint8_t(pixels[at + i]);
        d.pictureLuma.push_back(sum / double(frameBytes));
    }
    // measureSync uses one index for both lists, so they must match in length.
    if (d.pictureLuma.size() != d.pictureTimes.size()) {
        d.error = "picture count and time count differ";
        return d;
    }

    readCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 " +
            quote(movie),
        &text);
    d.soundStart = std::atof(text.c_str());
    std::string sound;
    readCommand("ffmpeg -v error -i " + quote(movie) + " -map 0:a:0 -ac 1 -ar 8000 -f s16le -",
                &sound);
    d.sound.resize(sound.size() / 2);
    // Samples arrive low byte first: 0x10 then 0xFF makes 0xFF10, which is -240.
    for (size_t i = 0; i < d.sound.size(); ++i)
        d.sound[i] = short(uint8_t(sound[2 * i]) | (uint8_t(sound[2 * i + 1]) << 8));
    return d;
}

SyncReport measureSync(const std::string& movie) {
    SyncReport r;
    const DecodedMovie d = decodeMovie(movie);
    if (!d.error.empty()) {
        r.error = d.error;
        return r;
    }
    // A mark already showing or sounding when the movie starts has no onset to measure.
    bool white = !d.pictureLuma.empty() && d.pictureLuma[0] > kWhiteLuma;
    // Only the step from dark to white counts, so a flash lasting several pictures is recorded
    // once, at its first.
    for (size_t i = 0; i < d.pictureLuma.size(); ++i) {
        const bool now = d.pictureLuma[i] > kWhiteLuma;
        if (now && !white) r.flashes.push_back(d.pictureTimes[i]);
        white = now;
    }
    const size_t quiet = size_t(kQuietBeforeBeep * 8000);
    size_t lastLoud = 0;
    bool heardAny = false;
    for (size_t i = 0; i < d.sound.size(); ++i) {
        // lastLoud moves on loud samples only. With loud samples up to 8799 and the next at 16000,
        // the gap of 7201 exceeds 2400, so a beep starts 2.0 s after soundStart.
        if (std::abs(int(d.sound[i])) < kLoud) continue;
        // A beep sounding from the first samples on started before the movie: no onset.
        if (heardAny ? i - lastLoud > quiet : i >= kUnderWayAtStart)
            r.beeps.push_back(d.soundStart + double(i) / 8000.0);
        heardAny = true;
        lastLoud = i;
    }
    for (double f : r.flashes) {
        // Keeps its sign, positive when the flash comes after the beep. Without beeps it stays
        // huge and the flash gets no offset.
        double best = 1e9;
        for (double b : r.beeps)
            if (std::fabs(f - b) < std::fabs(best)) best = f - b;
        if (std::fabs(best) < 0.5) {
            r.offsets.push_back(best);
            r.worst = std::max(r.worst, std::fabs(best));
            r.mean += best;
        }
    }
    // Signed offsets cancel here: +10 ms and -10 ms give a mean of 0, while worst stays 10 ms.
    if (!r.offsets.empty()) r.mean /= double(r.offsets.size());
    return r;
}

std::string syncFaults(const SyncReport& r, size_t minimumMarks) {
    if (!r.error.empty()) return r.error;
    std::string faults;
    char line[160];
    if (r.offsets.size() < minimumMarks) {
        std::snprintf(line, sizeof line,
                      "%zu flashes met a beep (%zu flashes, %zu beeps), at least %zu expected\n",
                      r.offsets.size(), r.flashes.size(), r.beeps.size(), minimumMarks);
        faults += line;
    }
    // The index counts from zero over the flashes that met a beep. An offset of 0.0605 s reads
    // +60.5 ms against the limit of 57.0 ms.
    for (size_t i = 0; i < r.offsets.size(); ++i) {
        if (std::fabs(r.offsets[i]) <= kFlashLimit) continue;
        std::snprintf(line, sizeof line, "flash %zu is %+.1f ms from its beep (limit %.1f ms)\n", i,
                      r.offsets[i] * 1000, kFlashLimit * 1000);
        faults += line;
    }
    return faults;
}

}  // namespace synccheck
