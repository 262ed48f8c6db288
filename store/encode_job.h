#pragma once
// The project encoding job: turns one project folder into a movie in the media directory, on a
// thread of its own. Its Stop, its progress and whether it runs are the job object's own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/encode_config.h"
#include "config/work_result.h"
#include "encoder/encoder.h"

class EncodeJob;
struct EncodeJobResult;
class ProjectFollow;

// Thread entry: runs `job` once, to its end. Returns how it ended, which the job also keeps.
EncodeJobResult EncodeThreadProc(EncodeJob& job);

// Sees every submission a job makes to the encoder, after it was made, with the job that made
// it: a picture (samples null) or a block of sound (picture null). For tests and tools that need
// exact values; the movie is written as usual.
using EncodeSubmissionObserver =
    std::function<void(EncodeJob& job, const uint8_t* picture, int64_t pts, int32_t frameCount,
                       int32_t width, int32_t height, const int16_t* samples, int32_t sampleBytes)>;

// How a job ended (config/work_result.h), for callers that report it. A folder is cleared, and
// a resume point moved, only behind a movie that was read back and found to hold what was put in
// it:
// - Completed: everything is in the movie (`kept`); the folder was removed;
// - Stopped: stopped on request; the folder's resume point covers what the movie (`kept`) holds;
//   no movie when stopped before any sound was encoded;
// - Refused: the folder could not be used (in use, damaged, nothing in it, ...); nothing was
//   written;
// - Failed: no complete movie came out; the folder was kept exactly as it was, or, when a resume
//   point had been saved, as a crash at that point would have left it (`kept`: the movie up to
//   that point).
struct EncodeJobResult : WorkResult {
    EncodeJobResult() { outcome = Outcome::Failed; }
    int32_t damagedPictures = 0;  // pictures left out for capture times that cannot be right
    double seconds = 0;           // how long the job ran, start to finish
};

// One encoding of one project folder. Its owner creates it with the job record and what to tell,
// runs EncodeThreadProc on a thread of its own, joins that thread and only then lets the object
// go. requestStop(), stopRequested(), progress() and running() may be called on any thread; the
// listener's calls come on the job's thread, so they only hand the news on (set a value, wake a
// waiter, queue a call), and never join the job.
class EncodeJob {
  public:
    struct Listener {
        // The progress has reached `percent` (0..100), each value once: first where the run
        // starts (0, or a resumed folder's resume point), then as the sound is read.
        std::function<void(int percent)> progressed;
        // The job has ended: result() and progress() (101) say so. The job's last word.
        std::function<void()> ended;
        // Each submission to the encoder, as it is made.
        EncodeSubmissionObserver submitted;
    };

    // With `follow`, the job follows the recording that is writing the folder, made on the
    // thread that starts the recording's follower before the recording can close: it encodes
    // only what the recording has made durable, as it comes, saves no resume point while the
    // recording runs, and ends once the recording's end is in the movie.
    explicit EncodeJob(std::unique_ptr<ENCODE_CONFIG> record, Listener listener = {},
                       std::shared_ptr<ProjectFollow> follow = nullptr);
    ~EncodeJob();
    EncodeJob(const EncodeJob&) = delete;
    EncodeJob& operator=(const EncodeJob&) = delete;

    // Stops at the next sound step, keeping a resume point; before the start, the job stops
    // before encoding anything. A job following a recording that has not closed yet gives up
    // instead, as abandon() does.
    void requestStop();
    // Gives the movie up and leaves the folder as it was before the job (but for a resume point
    // already saved, which a Stop would have left too): for a recording that is to stay a
    // project after all.
    void abandon();
    // The followed recording is to become its movie. Until this word (or a Stop) the follower
    // encodes what comes, but neither finishes the movie nor lets the folder go, so that its
    // owner decides, once the recording is over, between this and abandon().
    void confirm();
    bool stopRequested() const { return stop_; }
    bool following() const { return follow_ != nullptr; }
    // 0..100 while it runs, 101 once it has ended.
    int progress() const { return progress_; }
    bool running() const { return running_; }
    const ENCODE_CONFIG& record() const { return *record_; }
    // How it ended; read after the job's thread was joined.
    const EncodeJobResult& result() const { return result_; }

  private:
    friend EncodeJobResult EncodeThreadProc(EncodeJob& job);
    class Run;  // one run's state, from the folder's opening to the movie's end
    EncodeJobResult encode();
    void reportProgress(int percent);

    const std::unique_ptr<ENCODE_CONFIG> record_;
    const Listener listener_;
    const std::shared_ptr<ProjectFollow> follow_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<bool> confirmed_{false};
    std::atomic<int> progress_{0};
    std::atomic<bool> running_{false};
    bool progressTold_ = false;  // the job's thread's own
    EncodeJobResult result_;     // written by the job's thread before ended()
};

// Movies are written as "NAME.mp4.part" (kPartialMovieSuffix) and get their name when complete.

// Settles what crashes and kills left in `mediaDirectory`. A partial movie behind a project's
// saved resume point becomes a finished movie up to that point, and the project resumes there,
// as a Stop would have left them; a project in use keeps its partial movie for later. The other
// partial movies that no job is writing any more are removed: their projects were kept with the
// resume point they had, so nothing recorded goes with them.
void EncodeJob_RemoveStaleMovies(const std::string& mediaDirectory);
