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
    // Where the run started and how far it has got, as the job said on its own thread.
    std::atomic<int> startPercent{-1}, reached{-1};
    int shown = -1;
    // A line for each whole percent from where the run started up to `upTo` (the bar on a
    // terminal shows the last alone); 100 is said only of a complete movie.
    auto showUpTo = [&](int upTo, bool complete) {
        const int first = startPercent;
        if (first < 0) return;
        upTo = complete ? 100 : std::min(upTo, 99);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int percent = std::max(shown + 1, first); percent <= upTo; ++percent) {
            if (terminal && percent < upTo) continue;
            const double done = total * (percent - first) / 100.0;
            showProgress(terminal, percent, elapsed, elapsed > 0 ? done / elapsed : 0.0);
            shown = percent;
        }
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
    auto progressed = [&startPercent, &reached, tell](int percent) {
        int none = -1;
        startPercent.compare_exchange_strong(none, percent);
        reached = percent;
        tell();
    };
    EncodeJob job(std::move(record), {progressed, tell});
    std::thread worker([&job] { EncodeThreadProc(job); });
    for (;;) {
        pollfd waits[2] = {{news, POLLIN, 0}, {stopSignals.fd(), POLLIN, 0}};
        if (::poll(waits, stopSignals.fd() >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR
        if (waits[1].revents && stopSignals.take()) job.requestStop();
        uint64_t count = 0;
        if (waits[0].revents && ::read(news, &count, sizeof count) < 0) continue;
        if (job.progress() > 100) break;
        showUpTo(reached, false);
    }
    worker.join();
    ::close(news);
    const EncodeJobResult& result = job.result();
    showUpTo(reached, result.outcome == Outcome::Completed);
    if (terminal && shown >= 0) std::printf("\n");

    if (result.outcome == Outcome::Stopped)
        std::fprintf(stderr, "%s\n",
                     result.kept.empty()
                         ? "Stopped before anything was encoded; the project is as it was"
                         : "Stopped; the project keeps its resume point");
    if (!result.failed() && !result.kept.empty()) std::printf("%s\n", result.kept.c_str());
    return exitStatusOf(result);
}
