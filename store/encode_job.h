#pragma once
// The project encoding job: turns one project folder into a movie in the media directory, on a
// thread of its own, publishing its progress in curProgress and stopping on encodeExit.

#include <cstdint>
#include <functional>
#include <string>

struct ENCODE_CONFIG;
struct EncodeJobResult;

// Thread entry. Takes ownership of `job` (allocated with new) and deletes it. Returns how the
// job ended; whoever runs the thread keeps that for whoever started the job.
EncodeJobResult EncodeThreadProc(ENCODE_CONFIG* job);

// Sees every submission the job makes to the encoder, after it was made. For tests and tools
// that need exact values; the movie is written as usual. Set it only while no job runs.
using EncodeSubmissionObserver =
    std::function<void(const uint8_t* picture, int64_t pts, int32_t frameCount, int32_t width,
                       int32_t height, const int16_t* samples, int32_t sampleBytes)>;
void EncodeJob_SetObserver(EncodeSubmissionObserver observer);

// How a job ended, for callers that report it (the command-line tool, the window).
// A folder is cleared, and a resume point moved, only behind a movie that was read back and
// found to hold what was put in it.
enum class EncodeJobOutcome {
    Completed,  // everything is in the movie; the folder was removed
    Stopped,    // stopped on request; the folder's resume point covers what the movie holds
    Refused,    // the folder could not be used (in use, damaged, nothing in it, ...); nothing
                // was written
    Failed,     // no complete movie came out; the folder was kept exactly as it was, or, when a
                // resume point had been saved, as a crash at that point would have left it
};
struct EncodeJobResult {
    EncodeJobOutcome outcome = EncodeJobOutcome::Failed;
    char moviePath[1024] = {0};   // the finished movie; empty when there is none (a Stop
                                  // before any sound was encoded makes none)
    std::string reason;           // Refused, Failed: what went wrong, in plain words
    int32_t damagedPictures = 0;  // pictures left out for capture times that cannot be right
    double seconds = 0;           // how long the job ran, start to finish
};

// Movies are written as "NAME.mp4.part" and get their name when complete.
inline constexpr const char* kPartialMovieSuffix = ".part";

// Settles what crashes and kills left in `mediaDirectory`. A partial movie behind a project's
// saved resume point becomes a finished movie up to that point, and the project resumes there,
// as a Stop would have left them; a project in use keeps its partial movie for later. The other
// partial movies that no job is writing any more are removed: their projects were kept with the
// resume point they had, so nothing recorded goes with them.
void EncodeJob_RemoveStaleMovies(const std::string& mediaDirectory);
