#pragma once
// The project encoding job: turns one project folder into a movie in the media directory, on a
// thread of its own, publishing its progress in curProgress and stopping on encodeExit.

#include <cstdint>
#include <functional>

struct ENCODE_CONFIG;

// Thread entry. Takes ownership of `job` (allocated with new) and deletes it.
void EncodeThreadProc(ENCODE_CONFIG* job);

// Sees every submission the job makes to the encoder, after it was made. For tests and tools
// that need exact values; the movie is written as usual. Set it only while no job runs.
using EncodeSubmissionObserver =
    std::function<void(const uint8_t* picture, int64_t pts, int32_t frameCount, int32_t width,
                       int32_t height, const int16_t* samples, int32_t sampleBytes)>;
void EncodeJob_SetObserver(EncodeSubmissionObserver observer);

// How the last job ended, for callers that report it (the command-line tool).
enum class EncodeJobOutcome {
    Completed,  // everything is in the movie; the folder was removed
    Stopped,    // stopped on request; the folder keeps its resume point
    Refused,    // the folder could not be read; nothing was written
    Failed,     // the movie could not be written; the folder was kept as it was
};
struct EncodeJobResult {
    EncodeJobOutcome outcome = EncodeJobOutcome::Failed;
    char moviePath[1024] = {0};
};
EncodeJobResult EncodeJob_LastResult();
