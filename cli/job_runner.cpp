/*
 * Runs one encoding job on a worker thread while the calling thread sleeps in poll() and prints
 * progress. The job's callbacks write to an eventfd and signals arrive on a second descriptor, so
 * one wait covers both. A signal asks the job to stop, and the loop goes on until progress passes
 * 100. Then the worker is joined, and the result gives the messages and the exit status.
 */
#include "cli/job_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
        // Integer division rounds down: 50 % fills 15 of 30 cells, 99 % fills 29. A percentage
        // outside 0 to 100 would make one of the two string lengths negative.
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

int runEncodeJob(std::unique_ptr<ENCODE_CONFIG> record, StopSignals& stopSignals,
                 SleepInhibitor& inhibitor) {
    const SleepHold encodingHold(QStringLiteral("Encoding a movie"), &inhibitor);
    const bool terminal = isatty(STDOUT_FILENO);
    const double total = secondsOfSound(record->projectPath);
    const auto start = std::chrono::steady_clock::now();
    int firstPercent = -1, lastShown = -1;
    auto show = [&](int progress) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (firstPercent < 0) firstPercent = progress;
        // Counts the sound encoded in this run, so a job that starts part way does not look too
        // fast: from 40 % to 60 % of 100 s is 20 s, and 10 s elapsed gives 2.0x.
        const double done = total * (progress - firstPercent) / 100.0;
        if (terminal || progress != lastShown)
            showProgress(terminal, progress, elapsed, elapsed > 0 ? done / elapsed : 0.0);
        lastShown = progress;
    };

    // The job's news (a new percentage, its end) wakes this thread as a signal does.
    const int news = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (news < 0) {
        std::perror("kestrel-cli: eventfd");
        return 1;
    }
    auto tell = [news] {
        const uint64_t one = 1;
        if (::write(news, &one, sizeof one) < 0) {
            // The counter is full: a wake-up is already waiting.
        }
    };
    EncodeJob job(std::move(record), {[tell](int) { tell(); }, tell});
    // Called before the worker starts, so firstPercent is the percentage the job begins with.
    show(job.progress());
    std::thread worker([&job] { EncodeThreadProc(job); });
    for (;;) {
        // Without a signal descriptor poll() gets the first entry alone, and the second keeps its
        // zero revents.
        pollfd waits[2] = {{news, POLLIN, 0}, {stopSignals.fd(), POLLIN, 0}};
        if (::poll(waits, stopSignals.fd() >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR
        if (waits[1].revents && stopSignals.take()) job.requestStop();
        // One read empties the counter, however many callbacks wrote to it. Progress is read
        // afterwards, so news that comes later wakes the next poll().
        uint64_t count = 0;
        if (waits[0].revents && ::read(news, &count, sizeof count) < 0) continue;
        const int progress = job.progress();
        if (progress > 100) break;
        show(progress);
    }
    // The worker's callbacks write to the eventfd, so it is closed after the join; the result is
    // read after it too.
    worker.join();
    ::close(news);
    if (terminal) std::printf("\n");

    const EncodeJobResult& result = job.result();
    if (result.outcome == Outcome::Stopped)
        std::fprintf(stderr, "%s\n",
                     result.kept.empty()
                         ? "Stopped before anything was encoded; the project is as it was"
                         : "Stopped; the project keeps its resume point");
    if (!result.failed() && !result.kept.empty()) std::printf("%s\n", result.kept.c_str());
    return exitStatusOf(result);
}
