#pragma once
// Runs the project encoding job in the foreground of the command-line tool: a progress bar on a
// terminal (plain progress lines otherwise), Ctrl-C as the progress sheet's Stop.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/encode_config.h"
#include "store/encode_job.h"

class ProjectFollow;
class SleepInhibitor;
class StopSignals;

// An encoding job started on a thread of its own as it is made (one that follows a recording
// with `follow`), and brought to the foreground by bringForward(). Made and run on the command's
// main thread; its end joins the job, given up when it never came to the foreground (bringForward).
class CommandJob {
  public:
    explicit CommandJob(std::unique_ptr<ENCODE_CONFIG> record,
                        std::shared_ptr<ProjectFollow> follow = nullptr);
    ~CommandJob();
    CommandJob(const CommandJob&) = delete;
    CommandJob& operator=(const CommandJob&) = delete;

    EncodeJob& job() { return job_; }
    // As runEncodeJob below, for this job; once.
    int bringForward(StopSignals& stopSignals, SleepInhibitor& inhibitor);

  private:
    // The speed shown is of the whole encoding, a follower's from the recording's start.
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::string project_;
    const int news_;  // an eventfd: the job's news wakes the foreground as a signal does
    // Where the run started and how far it has got, as the job said on its own thread.
    std::atomic<int> startPercent_{-1}, reached_{-1};
    EncodeJob job_;
    std::thread worker_;
};

// Returns the exit status: 0 when the folder was fully encoded (and removed), 2 when it was
// stopped and keeps its resume point, 1 when it was refused or the movie could not be written.
// Ctrl-C, a termination request and a closed terminal (SIGINT, SIGTERM, SIGHUP), read from
// `stopSignals`, stop the job instead of ending the process.
int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> job, StopSignals& stopSignals,
                 SleepInhibitor& inhibitor);
