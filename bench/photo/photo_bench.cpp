// A photo from the shutter to its name on the disk (Photo: the camera's next picture, the JPEG
// with its EXIF block, written, flushed and renamed), side by side with the ffmpeg command-line
// tool grabbing one picture of the same camera into a JPEG (`ffmpeg -i SOURCE -frames:v 1 -q:v 2
// out.jpg`). The camera is a movie file played as one, 1280x720 and 1920x1080 H.264 at 30 a
// second, made first by the ffmpeg command line; Kestrel's camera is already running when the
// shutter is pressed, as in the window, so its time includes the wait for the camera's next
// picture (a thirtieth of a second at most: the shutters follow each other, so they fall just
// after a picture and wait most of that), and the ffmpeg command line's its start and the
// file's opening. Kestrel's work alone, from the picture to the disk, is counted beside
// (work_s). Prints Google Benchmark's table, then the medians with their ratios.
//
//   photo_bench [--benchmark_repetitions=N]   (default 9)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_medians.h"
#include "capture/photo.h"
#include "platform/camera.h"

namespace {

struct Source {
    const char* name;
    const char* size;
    std::string path;
    std::unique_ptr<CameraController> camera;
};

Source sources[] = {{"1280x720", "1280x720", {}, {}}, {"1920x1080", "1920x1080", {}, {}}};
std::string workDir;

void BM_Kestrel(benchmark::State& state, Source* source);
void BM_FfmpegCli(benchmark::State& state, Source* source);

// The movies, and a camera playing each, with one photo taken so that both sides start warm;
// the benchmarks of each.
bool makeSources() {
    char tmpl[] = "/tmp/kestrel-photo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    workDir = tmpl;
    for (Source& s : sources) {
        s.path = workDir + "/" + s.name + ".mp4";
        if (!benchmedians::runCommand(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::string(s.size) +
                ":rate=30 -t 10 -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p " + s.path))
            return false;
        s.camera = std::make_unique<CameraController>();
        s.camera->selectCamera(s.path);
        s.camera->setFormatWish(photoWish(s.path));
        if (!s.camera->startPreview()) return false;
        PhotoRequest request;
        request.wish = photoWish(s.path);
        request.path = workDir + "/warm.jpg";
        Photo photo(s.camera->feed(), request);
        photo.start();
        photo.waitForEnd();
        if (photo.result().failed()) {
            std::fprintf(stderr, "%s\n", photo.result().problem.c_str());
            return false;
        }
        benchmedians::registerPair(s.name, BM_Kestrel, BM_FfmpegCli, &s);
    }
    return true;
}

void BM_Kestrel(benchmark::State& state, Source* source) {
    PhotoRequest request;
    request.wish = photoWish(source->path);
    request.cameraName = photoCameraName(source->path);
    request.path = workDir + "/kestrel.jpg";
    double working = 0;
    for (auto _ : state) {
        Photo photo(source->camera->feed(), request);
        photo.start();
        photo.waitForEnd();
        if (photo.result().failed()) {
            state.SkipWithError(photo.result().problem.c_str());
            break;
        }
        working += std::chrono::duration<double>(photo.duration() - photo.waited()).count();
    }
    state.counters["work_s"] = working / double(state.iterations());
}

void BM_FfmpegCli(benchmark::State& state, Source* source) {
    const std::string command = "ffmpeg -nostdin -hide_banner -v error -y -i " + source->path +
                                " -frames:v 1 -q:v 2 " + workDir + "/cli.jpg";
    for (auto _ : state) {
        if (!benchmedians::runCommand(command)) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}

}  // namespace

// The medians side by side, one camera a row.
void printTable(benchmedians::MedianReporter& reporter) {
    std::printf(
        "\n| camera | Kestrel ms, shutter to disk | of which picture to disk | ffmpeg CLI ms | "
        "ratio |\n|---|---|---|---|---|\n");
    for (const Source& s : sources) {
        const double kestrel = reporter.medianSeconds[std::string("Kestrel/") + s.name];
        const double peer = reporter.medianSeconds[std::string("FfmpegCli/") + s.name];
        const double work = reporter.medianCounters[std::string("Kestrel/") + s.name]["work_s"];
        std::printf("| %s | %.1f | %.1f | %.1f | %.2f |\n", s.name, kestrel * 1e3, work * 1e3,
                    peer * 1e3, kestrel / peer);
    }
}

int main(int argc, char** argv) {
    benchmedians::initialize(std::vector<char*>(argv, argv + argc), 9);
    const bool made = makeSources();
    if (made) {
        benchmedians::MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printTable(reporter);
    } else {
        std::fprintf(stderr, "cannot make the cameras\n");
    }
    for (Source& s : sources) s.camera.reset();
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return made ? 0 : 1;
}
