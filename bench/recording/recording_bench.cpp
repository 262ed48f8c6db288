// Store-road recordings in real time with the test sources (the test pattern camera and the
// test tone), driving the recording controller in-process:
//
//   1. a short recording in each store mode (1, 2, 3): pictures stored per second against the
//      ideal rate (one picture per grab period, at most the camera's 30), pictures identical to
//      the one before (the pattern's 150 ms white flash repeats by itself, about 2 to 4 a
//      second; beyond that they are grabs of an unchanged camera picture),
//      project bytes per second against the camera's own rate, CPU time per second of
//      recording against the sources alone, measured just before for as long (the peer);
//   2. a soak in mode 1 (10 minutes by default, after a minute of the sources alone): audio
//      overruns, dropped pictures, audio.dat against the recording's length, the resident set
//      sampled over time, the deepest pending-frame queue, CPU per second.
//
//   recording_bench [--mode-seconds 20] [--soak-seconds 600] [--sample-seconds 10]
//
// HOME is pointed at a temporary folder (under TMPDIR), so nothing is written to the user's
// media folder.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/recording/bench_home.h"
#include "capture/recording_controller.h"
#include "config/app_config.h"
#include "platform/audio_input_queue.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "store/cavstorage.h"
#include "tests/support/fixed_owner.h"

namespace {

namespace fs = std::filesystem;

using BenchOwner = FixedOwner;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rssMiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

double nowSeconds() {
    return double(hostTime100ns()) / double(kHostTicksPerSecond);
}

uint64_t fileSize(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : uint64_t(size);
}

// Stored pictures: the video files' sizes over the record size.
uint64_t storedPictures(const fs::path& folder, int64_t frameBytes) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video-", 0) == 0) bytes += fileSize(entry.path());
    }
    return bytes / uint64_t(8 + frameBytes);
}

// Stored pictures identical to the one before them (the loop stored the same camera picture
// twice), over the video files in order.
uint64_t copiedPictures(const fs::path& folder, int64_t frameBytes) {
    std::vector<std::pair<int, fs::path>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video-", 0) == 0)
            files.emplace_back(std::atoi(name.c_str() + 6), entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<char> previous, record(size_t(8 + frameBytes));
    uint64_t copies = 0;
    for (const auto& file : files) {
        FILE* f = std::fopen(file.second.c_str(), "rb");
        if (!f) continue;
        while (std::fread(record.data(), 1, record.size(), f) == record.size()) {
            if (!previous.empty() &&
                std::equal(record.begin() + 8, record.end(), previous.begin() + 8))
                ++copies;
            previous = record;
        }
        std::fclose(f);
    }
    return copies;
}

// Everything in the project folder.
uint64_t folderBytes(const fs::path& folder) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) bytes += fileSize(entry.path());
    return bytes;
}

struct RunResult {
    int mode = 0;
    int64_t frameBytes = 0;
    uint64_t copies = 0;
    uint64_t projectBytes = 0;
    double peerCpu = 0;  // CPU seconds per second of the sources alone, just before
    double seconds = 0;  // stop - origin
    double cpu = 0;      // process CPU seconds from Record to Stop
    uint64_t pictures = 0;
    uint64_t audioBytes = 0;
    RecordingStats stats;
    double rssFirst = 0, rssMin = 0, rssMax = 0, rssLast = 0;
    double rssSlopePerMinute = 0;  // least squares over the samples after the first minute
    int pendingMax = 0;
    int samples = 0;
};

// Records `seconds` of sound-clock time in `mode`, sampling every `sampleSeconds`.
RunResult record(BenchOwner& owner, CameraController& camera, int mode, double seconds,
                 double sampleSeconds, bool verbose) {
    RunResult r;
    r.mode = mode;
    owner.getAppConfig()->videoMode = mode;
    RecordingController controller(&owner, camera);
    controller.setMicrophone("tone");

    const double cpu0 = cpuSeconds();
    controller.record();
    while (!controller.soundTaken()) runCurrentLoopFor(0.01);
    const double origin = double(controller.timeZero()) / double(kHostTicksPerSecond);

    std::vector<std::pair<double, double>> rss;  // (seconds since origin, MiB)
    double nextSample = 0;
    for (;;) {
        const double t = nowSeconds() - origin;
        if (t >= seconds) break;
        if (t >= nextSample) {
            rss.emplace_back(t, rssMiB());
            if (verbose)
                std::fprintf(stderr, "  %6.0f s  rss %.1f MiB  cpu %.1f s\n", t, rss.back().second,
                             cpuSeconds() - cpu0);
            nextSample += sampleSeconds;
        }
        runCurrentLoopFor(std::min(0.05, seconds - t));
    }
    r.cpu = cpuSeconds() - cpu0;  // the steady state, not the finalising after Stop
    controller.stopCapturing(1);
    controller.waitUntilFinished();
    rss.emplace_back(nowSeconds() - origin, rssMiB());

    r.seconds = double(controller.stopTime() - controller.timeZero()) / 1e7;
    r.stats = controller.stats();
    r.pendingMax = r.stats.mostPicturesWaiting;
    const fs::path folder = controller.projectPath();
    CAVStorageInfo info{};
    std::string why;
    CAVStorage_ReadInfo(folder.c_str(), &info, &why);
    r.pictures = storedPictures(folder, info.frameBytes);
    r.frameBytes = info.frameBytes;
    r.copies = copiedPictures(folder, info.frameBytes);
    r.projectBytes = folderBytes(folder);
    r.audioBytes = fileSize(folder / "audio.dat");
    if (!fs::exists(folder / "audio.dat"))
        std::fprintf(stderr, "%s: no audio.dat (was the folder removed from outside?)\n",
                     folder.c_str());
    fs::remove_all(folder);

    r.samples = int(rss.size());
    r.rssFirst = rss.front().second;
    r.rssLast = rss.back().second;
    r.rssMin = r.rssMax = r.rssFirst;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [t, m] : rss) {
        r.rssMin = std::min(r.rssMin, m);
        r.rssMax = std::max(r.rssMax, m);
        if (t < 60) continue;
        const double x = t / 60;
        n += 1, sx += x, sy += m, sxx += x * x, sxy += x * m;
    }
    if (n >= 2 && n * sxx - sx * sx > 0)
        r.rssSlopePerMinute = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return r;
}

// The test sources without a recording: the pattern drawing into the preview and the tone
// filling buffers that are handed straight back.
double sourcesAloneCpuPerSecond(double seconds) {
    struct Discard {
        static void callback(void*, AudioInputQueue* q, AudioQueueBuffer* b, uint64_t) {
            q->enqueueBuffer(b);
        }
    };
    std::unique_ptr<AudioInputQueue> queue;
    AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), Discard::callback,
                              nullptr, &queue, "tone");
    for (int i = 0; i < 30; ++i) {
        AudioQueueBuffer* b = nullptr;
        if (queue->allocateBuffer(8192, &b) == kAudioQueueOk) queue->enqueueBuffer(b);
    }
    const double cpu0 = cpuSeconds();
    const double t0 = nowSeconds();
    queue->start();
    while (nowSeconds() - t0 < seconds) runCurrentLoopFor(0.05);
    queue->dispose(true);
    return (cpuSeconds() - cpu0) / (nowSeconds() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    const double modeSeconds = benchhome::argValue(argc, argv, "--mode-seconds", 20);
    const double soakSeconds = benchhome::argValue(argc, argv, "--soak-seconds", 600);
    const double sampleSeconds = benchhome::argValue(argc, argv, "--sample-seconds", 10);

    const std::string home = benchhome::useOwnHome("recording-bench");
    if (home.empty()) return 1;
    QGuiApplication app(argc, argv);
    BenchOwner owner(mediaDirectory());
    CameraController camera;
    if (!benchhome::startTestPattern(camera)) return 1;

    sourcesAloneCpuPerSecond(2);  // warm-up: fonts, first pictures, first buffers

    std::vector<RunResult> modes;
    for (int mode : {1, 2, 3}) {
        std::fprintf(stderr, "sources alone, then mode %d, %.0f s each\n", mode, modeSeconds);
        const double peer = sourcesAloneCpuPerSecond(modeSeconds);
        modes.push_back(record(owner, camera, mode, modeSeconds, sampleSeconds, false));
        modes.back().peerCpu = peer;
    }
    RunResult soak;
    if (soakSeconds > 0) {
        const double peerSeconds = std::min(60.0, soakSeconds);
        std::fprintf(stderr, "sources alone %.0f s, then soak: mode 1, %.0f s\n", peerSeconds,
                     soakSeconds);
        const double peer = sourcesAloneCpuPerSecond(peerSeconds);
        soak = record(owner, camera, 1, soakSeconds, sampleSeconds, true);
        soak.peerCpu = peer;
    }
    camera.stopPreview();

    std::printf("\nPictures stored per second (store road, test pattern + tone, %.0f s each)\n\n",
                modeSeconds);
    std::printf(
        "| mode | picture | seconds | pictures | per second | ideal | ratio | copies | "
        "CPU ms per s | sources alone (peer) | ratio to peer |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    const char* sizes[] = {"", "320x416", "320x240", "240x320"};
    // A new camera picture at most once a grab period.
    constexpr double kCameraRate = 30.0;
    for (const RunResult& r : modes) {
        const double ideal = std::min(kCameraRate, r.mode == 2 ? 100.0 : 20.0);
        const double rate = double(r.pictures) / r.seconds;
        const double cpu = r.cpu / r.seconds;
        std::printf("| %d | %s | %.2f | %" PRIu64 " | %.1f | %.0f | %.2f | %" PRIu64
                    " | %.1f | %.1f | %.2fx |\n",
                    r.mode, sizes[r.mode], r.seconds, r.pictures, rate, ideal, rate / ideal,
                    r.copies, cpu * 1000, r.peerCpu * 1000, cpu / r.peerCpu);
    }

    std::printf(
        "\nProject bytes per recorded second against the camera's own rate "
        "(%.0f pictures a second of the frame bytes, and the sound)\n\n",
        kCameraRate);
    std::printf(
        "| mode | picture | bytes per s | camera's rate | ratio |\n|---|---|---|---|---|\n");
    for (const RunResult& r : modes) {
        const double perSecond = double(r.projectBytes) / r.seconds;
        const double camera = kCameraRate * double(r.frameBytes) + 16000.0;
        std::printf("| %d | %s | %.0f | %.0f | %.2f |\n", r.mode, sizes[r.mode], perSecond, camera,
                    perSecond / camera);
    }

    if (soakSeconds > 0) {
        const RunResult& r = soak;
        const double expected = r.seconds * 16000;
        std::printf("\nSoak: mode 1, %.1f s of recording\n\n", r.seconds);
        std::printf("| figure | value |\n|---|---|\n");
        std::printf("| audio overruns | %" PRIu64 " |\n", r.stats.audioOverruns);
        std::printf("| audio samples dropped | %" PRIu64 " |\n", r.stats.audioDroppedSamples);
        std::printf("| pictures dropped at the queue bound | %" PRIu64 " |\n",
                    r.stats.droppedFrames);
        std::printf("| deepest pending-frame queue | %d pictures |\n", r.pendingMax);
        std::printf("| pictures stored | %" PRIu64 " (%.1f per s) |\n", r.pictures,
                    double(r.pictures) / r.seconds);
        std::printf("| audio.dat | %" PRIu64 " bytes |\n", r.audioBytes);
        std::printf("| audio.dat - (stop - origin) x 16000 | %+.0f bytes (buffer 8192) |\n",
                    double(r.audioBytes) - expected);
        std::printf("| audio.dat - %.0f s x 16000 | %+.0f bytes |\n", soakSeconds,
                    double(r.audioBytes) - soakSeconds * 16000);
        std::printf(
            "| RSS first / min / max / last | %.1f / %.1f / %.1f / %.1f MiB (%d samples) |\n",
            r.rssFirst, r.rssMin, r.rssMax, r.rssLast, r.samples);
        std::printf("| RSS slope after the first minute | %+.3f MiB per minute |\n",
                    r.rssSlopePerMinute);
        std::printf("| CPU per s of recording | %.1f ms (sources alone %.1f ms: %.2fx) |\n",
                    r.cpu / r.seconds * 1000, r.peerCpu * 1000, r.cpu / r.seconds / r.peerCpu);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
