// A long store-road recording with a microphone whose clock is off (the test tone with a rate
// error) and the test pattern, encoded and judged by its flashes and beeps: the worst offset
// over the whole movie, and the mean offset over its first, middle and last ten flashes, with
// the microphone clock fit and without it (the peer: pictures on the host's clock).
//
//   clock_drift_bench [--seconds 600] [--ppm 500]
//
// HOME is pointed at a temporary folder (under TMPDIR), so nothing is written to the user's
// media folder.

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/recording/bench_home.h"
#include "capture/audio_engine.h"
#include "capture/recording_controller.h"
#include "config/app_config.h"
#include "platform/camera.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "store/encode_job.h"
#include "tests/support/fixed_owner.h"
#include "tests/support/movie_sync.h"

namespace {

struct Run {
    bool ok = false;
    double ratio = 1;
    size_t flashes = 0;
    double worst = 0;
    double start = 0, middle = 0, end = 0;  // mean offsets of ten flashes each
};

double meanOf(const std::vector<double>& v, size_t from, size_t count) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < v.size() && n < count; ++i, ++n) sum += v[i];
    return n ? sum / double(n) : 0;
}

Run recordAndJudge(FixedOwner& owner, CameraController& camera, const std::string& microphone,
                   double seconds, bool fit) {
    Run r;
    owner.config.videoMode = 1;
    RecordingController controller(&owner, camera);
    controller.setClockFitting(fit);
    controller.setMicrophone(microphone);
    if (!controller.record()) return r;
    while (!controller.soundTaken()) runCurrentLoopFor(0.01);
    const double until = double(controller.timeZero()) / 1e7 + seconds;
    while (double(hostTime100ns()) / 1e7 < until) runCurrentLoopFor(0.2);
    controller.stopCapturing(1);
    controller.waitUntilFinished();
    r.ratio = controller.stats().clockRatio;
    EncodeJob encoding(controller.takeJobRecord());
    const EncodeJobResult job = EncodeThreadProc(encoding);
    if (job.outcome != Outcome::Completed) return r;
    const synccheck::SyncReport sync = synccheck::measureSync(job.kept);
    std::filesystem::remove(job.kept);
    if (!sync.error.empty() || sync.offsets.size() < 30) return r;
    r.ok = true;
    r.flashes = sync.offsets.size();
    r.worst = sync.worst;
    const size_t n = sync.offsets.size();
    r.start = meanOf(sync.offsets, 0, 10);
    r.middle = meanOf(sync.offsets, n / 2 - 5, 10);
    r.end = meanOf(sync.offsets, n - 10, 10);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = benchhome::argValue(argc, argv, "--seconds", 600);
    const int ppm = int(benchhome::argValue(argc, argv, "--ppm", 500));
    const std::string home = benchhome::useOwnHome("clock-drift-bench");
    if (home.empty()) return 1;
    QGuiApplication app(argc, argv);
    FixedOwner owner(mediaDirectory());
    CameraController camera;
    if (!benchhome::startTestPattern(camera)) return 1;

    const std::string microphone = "tone:ppm=" + std::to_string(ppm);
    std::printf("\nA %.0f s recording, store road, %s (the drift: %.0f ms over the recording)\n\n",
                seconds, microphone.c_str(), seconds * ppm / 1000.0);
    std::printf(
        "| pictures placed by | fitted ratio | flashes | worst offset ms | start ms | "
        "middle ms | end ms |\n|---|---|---|---|---|---|---|\n");
    for (bool fit : {true, false}) {
        std::fprintf(stderr, "recording %.0f s, clock fit %s\n", seconds, fit ? "on" : "off");
        const Run r = recordAndJudge(owner, camera, microphone, seconds, fit);
        if (!r.ok) {
            std::printf("| %s | failed |||||| \n", fit ? "the sound's clock" : "the host's clock");
            continue;
        }
        std::printf("| %s | %.6f | %zu | %.1f | %+.1f | %+.1f | %+.1f |\n",
                    fit ? "the sound's clock (fit)" : "the host's clock (peer)", r.ratio, r.flashes,
                    r.worst * 1000, r.start * 1000, r.middle * 1000, r.end * 1000);
    }
    camera.stopPreview();
    std::filesystem::remove_all(home);
    return 0;
}
