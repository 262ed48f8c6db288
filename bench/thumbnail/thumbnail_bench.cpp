// The library's picture of a movie: the picture a third of the way in (at most 5 s), scaled to
// the cache's 128 pixels and written as the cache's PNG (Movie_ReadStill, thumbnails::store),
// side by side with the ffmpeg command-line tool doing the same job on the same movie (an
// accurate seek to the same time, the same scaling, a PNG). Three movies of the program's
// modes, made first by the ffmpeg command line: 320x240 MPEG-4 Part 2 of 60 s, 1280x720 and
// 1920x1080 H.264 of 30 s. Prints Google Benchmark's table, then the medians with their ratios.
//
//   thumbnail_bench [--benchmark_repetitions=N]   (default 9)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_medians.h"
#include "encoder/movie_still.h"
#include "platform/thumbnail_cache.h"

namespace {

struct Movie {
    const char* name;
    const char* source;  // the ffmpeg command line's input and encoder
    double seconds;
    std::string path;
};

Movie movies[] = {
    {"320x240_mpeg4", "-f lavfi -i testsrc2=size=320x240:rate=20 -c:v mpeg4 -q:v 4", 60, {}},
    {"1280x720_h264",
     "-f lavfi -i testsrc2=size=1280x720:rate=30 -c:v libx264 -preset veryfast -crf 23",
     30,
     {}},
    {"1920x1080_h264",
     "-f lavfi -i testsrc2=size=1920x1080:rate=30 -c:v libx264 -preset veryfast -crf 23",
     30,
     {}},
};
std::string workDir;

bool makeMovies() {
    char tmpl[] = "/tmp/kestrel-thumbnail-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    workDir = tmpl;
    // The cache of the bench's own, not the user's.
    setenv("XDG_CACHE_HOME", (workDir + "/cache").c_str(), 1);
    for (Movie& m : movies) {
        m.path = workDir + "/" + m.name + ".mp4";
        if (!benchmedians::runCommand("ffmpeg -nostdin -v error -y " + std::string(m.source) +
                                      " -pix_fmt yuv420p -t " + std::to_string(int(m.seconds)) +
                                      " " + m.path))
            return false;
    }
    return true;
}

double cpuSeconds(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_Kestrel(benchmark::State& state, const Movie* movie) {
    const QString path = QString::fromStdString(movie->path);
    const int edge = thumbnails::edgeOf(thumbnails::Size::Normal);
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        Still still;
        double length = 0;
        std::string why;
        QString notStored;
        if (!Movie_ReadStill(movie->path, edge, &still, &length, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        const QImage image(still.pixels.data(), still.width, still.height, still.width * 4,
                           QImage::Format_RGB32);
        if (!thumbnails::store(path, thumbnails::Size::Normal, image, length,
                               QStringLiteral("video/mp4"), &notStored)) {
            state.SkipWithError(notStored.toStdString().c_str());
            break;
        }
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_SELF) - cpu0) / double(state.iterations());
}

void BM_FfmpegCli(benchmark::State& state, const Movie* movie) {
    const double at = std::min(movie->seconds / 3, 5.0);
    const std::string command = "ffmpeg -nostdin -hide_banner -v error -y -ss " +
                                std::to_string(at) + " -i " + movie->path +
                                " -frames:v 1 -vf scale=128:128:force_original_aspect_ratio="
                                "decrease " +
                                workDir + "/cli.png";
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (!benchmedians::runCommand(command)) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_CHILDREN) - cpu0) / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    benchmedians::initialize(std::vector<char*>(argv, argv + argc), 9);
    if (!makeMovies()) {
        std::fprintf(stderr, "cannot make the movies\n");
        return 1;
    }
    for (const Movie& m : movies) {
        benchmedians::registerPair(m.name, BM_Kestrel, BM_FfmpegCli, &m);
    }
    benchmedians::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\n| movie | Kestrel ms | ffmpeg CLI ms | wall ratio | Kestrel CPU ms | "
        "ffmpeg CLI CPU ms | CPU ratio |\n|---|---|---|---|---|---|---|\n");
    for (const Movie& m : movies) {
        const std::string k = std::string("Kestrel/") + m.name,
                          f = std::string("FfmpegCli/") + m.name;
        std::printf("| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f |\n", m.name,
                    reporter.medianSeconds[k] * 1e3, reporter.medianSeconds[f] * 1e3,
                    reporter.medianSeconds[k] / reporter.medianSeconds[f],
                    reporter.medianCpu[k] * 1e3, reporter.medianCpu[f] * 1e3,
                    reporter.medianCpu[k] / reporter.medianCpu[f]);
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return 0;
}
