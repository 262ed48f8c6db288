/*
 * Runs one encoding job on a worker thread while the calling thread waits for news, shows progress
 * and turns stop signals into a stop request. The worker's callbacks store percentages in atomics
 * and add to an eventfd; the foreground polls that descriptor beside the signals' one and looks at
 * the job's state after each wake-up. The job's result is read only once the worker has been
 * joined. runEncodeJob makes a CommandJob and brings it forward at once, while a caller holding
 * its own CommandJob can let it work first.
 */
#include "cli/job_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "encoder/encoder.h"
#include "platform/sleep_inhibitor.h"
#include "platform/stop_signals.h"
#include "store/cavstorage.h"
#include "store/encode_job.h"

namespace {

double secondsOfSound(const char* folder) {
    return double(CAVStorage_SoundBytes(folder)) / double(kStoredSoundBytesPerSecond);
}

void showProgress(bool terminal, int percent, double elapsed, double speed) {
    if (terminal) {
        constexpr int kWidth = 30;
        // Whole-number division rounds down: 45 percent gives 45 * 30 / 100 = 13 marks and 17
        // dots, and only 100 fills the bar.
        const int filled = percent * kWidth / 100;
        std::printf("\r[%s%s] %3d%%  %02d:%02d  %.1fx real time ",
                    std::string(size_t(filled), '#').c_str(),
                    std::string(size_t(kWidth - filled), '.').c_str(), percent, int(elapsed) / 60,
                    int(elapsed) % 60, speed);
    } else {
        std::printf("progress %d%% elapsed %.1f s speed %.1fx\n", percent, elapsed, speed);
    }
    // The bar ends without a newline and a pipe is buffered in blocks, so without the flush
    // progress would show late.
    std::fflush(stdout);
}

// Wakes the foreground; a full counter already has a wake-up waiting.
void wakeForeground(int news) {
    const uint64_t one = 1;
    if (news >= 0 && ::write(news, &one, sizeof one) < 0) {
    }
}

// Waits for the job's news or a stop signal; true when a stop signal came.
bool awaitNewsOrSignal(int news, StopSignals& stopSignals) {
    // Without a signal descriptor poll is given the first entry alone; the second's revents stays
    // 0, so take() is not called.
    pollfd waits[2] = {{news, POLLIN, 0}, {stopSignals.fd(), POLLIN, 0}};
    if (::poll(waits, stopSignals.fd() >= 0 ? 2 : 1, -1) < 0) return false;  // EINTR
    // Reading sets the counter back to zero, so several wake-ups merge into one; left unread, it
    // would make every later poll return at once.
    uint64_t count = 0;
    if (waits[0].revents && ::read(news, &count, sizeof count) < 0) {
        // Emptied by an earlier read: the news is looked at all the same.
    }
    return waits[1].revents && stopSignals.take();
}

}  // namespace

// Members are built in the order they are declared: project_ copies the path before the record is
// moved away, and worker_ comes last, so its thread finds the eventfd, the atomics and the job
// ready.
CommandJob::CommandJob(std::unique_ptr<ENCODE_CONFIG> record, std::shared_ptr<ProjectFollow> follow)
    : project_(record ? record->projectPath : ""),
      news_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      job_(std::move(record),
           {[this](int percent) {
                int none = -1;
                // Only the first report replaces the -1: a run resumed at 40 keeps 40 here while
                // reached_ moves on.
                startPercent_.compare_exchange_strong(none, percent);
                reached_ = percent;
                wakeForeground(news_);
            },
            [this] { wakeForeground(news_); },
            {}},
           std::move(follow)),
      worker_([this] { EncodeThreadProc(job_); }) {}

CommandJob::~CommandJob() {
    // After bringForward the worker is already joined, so only a job that never came to the
    // foreground is abandoned. The eventfd is closed after the join because the worker's callbacks
    // write to it.
    if (worker_.joinable()) {
        job_.abandon();
        worker_.join();
    }
    if (news_ >= 0) ::close(news_);
}

int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> record, StopSignals& stopSignals,
                 SleepInhibitor& inhibitor) {
    CommandJob job(std::move(record));
    return job.bringForward(stopSignals, inhibitor);
}

int CommandJob::bringForward(StopSignals& stopSignals, SleepInhibitor& inhibitor) {
    const SleepHold encodingHold(QStringLiteral("Encoding a movie"), &inhibitor);
    const bool terminal = isatty(STDOUT_FILENO);
    const double total = secondsOfSound(project_.c_str());
    const auto start = start_;
    int shown = -1;
    // A line for each whole percent from where the run started up to `upTo` (the bar on a
    // terminal shows the last alone); 100 is said only of a complete movie.
    auto showUpTo = [&](int upTo, bool complete) {
        const int first = startPercent_;
        if (first < 0) return;
        upTo = complete ? 100 : std::min(upTo, 99);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int percent = std::max(shown + 1, first); percent <= upTo; ++percent) {
            if (terminal && percent < upTo) continue;
            // Only sound covered by this run counts: with 600 s in total, a start at 40 and 70
            // reached, 180 s are done, which after 60 s is 3.0x.
            const double done = total * (percent - first) / 100.0;
            showProgress(terminal, percent, elapsed, elapsed > 0 ? done / elapsed : 0.0);
            shown = percent;
        }
    };
    // poll ignores a negative descriptor, so without the eventfd the wait would never hear that
    // the job had ended.
    if (news_ < 0) {
        std::perror("kestrel-cli: eventfd");
        job_.abandon();
        worker_.join();
        return 1;
    }
    EncodeJob& job = job_;
    job.confirm();  // a followed recording is over: it becomes the movie
    for (;;) {
        if (awaitNewsOrSignal(news_, stopSignals)) job.requestStop();
        // A stop request does not leave the loop; only progress above 100 does, so the job can
        // wind up first.
        if (job.progress() > 100) break;
        showUpTo(reached_, false);
    }
    worker_.join();
    const EncodeJobResult& result = job.result();
    showUpTo(reached_, result.outcome == Outcome::Completed);
    if (terminal && shown >= 0) std::printf("\n");

    if (result.outcome == Outcome::Stopped)
        std::fprintf(stderr, "%s\n",
                     result.kept.empty()
                         ? "Stopped before anything was encoded; the project is as it was"
                         : "Stopped; the project keeps its resume point");
    if (!result.failed() && !result.kept.empty()) std::printf("%s\n", result.kept.c_str());
    return exitStatusOf(result);
}
