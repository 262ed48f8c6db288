#include "cli/job_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "config/shared_state.h"
#include "encoder/encoder.h"
#include "platform/sleep_inhibitor.h"
#include "store/encode_job.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) {
    g_interrupted = 1;
    encodeExit = true;  // lock-free atomic: safe in a signal handler
}

double secondsOfSound(const char* folder) {
    struct stat st;
    const std::string audio = std::string(folder) + "/audio.dat";
    return stat(audio.c_str(), &st) == 0 ? double(st.st_size) / 16000.0 : 0.0;
}

void showProgress(bool terminal, int percent, double elapsed, double speed) {
    if (terminal) {
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        std::printf("\r[%s%s] %3d%%  %02d:%02d  %.1fx real time ",
                    std::string(size_t(filled), '#').c_str(),
                    std::string(size_t(kWidth - filled), '.').c_str(), percent, int(elapsed) / 60,
                    int(elapsed) % 60, speed);
    } else {
        std::printf("progress %d%% elapsed %.1f s speed %.1fx\n", percent, elapsed, speed);
    }
    std::fflush(stdout);
}

}  // namespace

void installStopOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal stops as Ctrl-C does, unless the hang-up was ignored when the program
    // started (nohup): then it stays ignored.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
}

bool interruptRequested() {
    return g_interrupted != 0;
}

int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> job) {
    const SleepHold encodingHold(QStringLiteral("Encoding a movie"));
    const bool terminal = isatty(STDOUT_FILENO);
    const double total = secondsOfSound(job->projectPath);
    curProgress = 0;
    const auto start = std::chrono::steady_clock::now();
    int firstPercent = -1, lastShown = -1;

    // The wait between progress lines ends early when the job does, so the command never
    // outlives its job by a polling interval.
    std::promise<void> finished;
    std::future<void> jobEnded = finished.get_future();
    EncodeJobResult result;  // the job's own, read after the join
    std::thread worker([&finished, &result, record = job.release()] {
        result = EncodeThreadProc(record);
        finished.set_value();
    });
    for (;;) {
        const int progress = curProgress;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (progress > 100) break;
        if (firstPercent < 0) firstPercent = progress;
        const double done = total * (progress - firstPercent) / 100.0;
        if (terminal || progress != lastShown)
            showProgress(terminal, progress, elapsed, elapsed > 0 ? done / elapsed : 0.0);
        lastShown = progress;
        jobEnded.wait_for(std::chrono::milliseconds(terminal ? 200 : 500));
    }
    worker.join();
    if (terminal) std::printf("\n");

    switch (result.outcome) {
        case EncodeJobOutcome::Completed:
            std::printf("%s\n", result.moviePath);
            return 0;
        case EncodeJobOutcome::Stopped:
            if (!result.moviePath[0]) {
                std::fprintf(stderr,
                             "Stopped before anything was encoded; the project is as it "
                             "was\n");
                return 2;
            }
            std::fprintf(stderr, "Stopped; the project keeps its resume point\n");
            std::printf("%s\n", result.moviePath);
            return 2;
        case EncodeJobOutcome::Refused:
        case EncodeJobOutcome::Failed:
            break;
    }
    return 1;
}
