// What the encoding that follows a recording costs the recording in CPU: kestrel-cli record
// --seconds 20 --mode 2 --camera test --microphone tone with "Auto-start encoding" on (the job
// follows the recording and finishes the movie after Stop) against the same with it off (the
// recording alone; the project is kept), taking turns, the child's CPU time (user + system, from
// wait4). The ratio with / without; the target is at most 1.15. For reference, the encoding job
// alone over the project a recording without it left: kestrel-cli encode PROJECT, its CPU.
//
//   follow_cpu_bench [--seconds 20] [--mode 2] [--runs 3]
//   (bench/recording/run.sh follow_cpu_bench builds and runs it)
//
// HOME is pointed at a new folder under TMPDIR, whose settings file (.camera.d) each run writes
// with auto-start on or off.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/recording/bench_home.h"
#include "config/app_config.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Usage {
    bool ok = false;
    double cpu = 0;   // user + system of the child
    double wall = 0;  // from its start to its exit
    std::string out;  // its standard output
};

double secondsOf(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

Usage run(const std::vector<std::string>& args) {
    Usage u;
    const auto start = std::chrono::steady_clock::now();
    const testsupport::Child child = testsupport::spawnChild(args, testsupport::environmentWith({}),
                                                             testsupport::kToPipe, "/dev/null");
    if (child.pid < 0) return u;
    char buffer[4096];
    for (ssize_t n; (n = read(child.pipe, buffer, sizeof buffer)) > 0;)
        u.out.append(buffer, size_t(n));
    close(child.pipe);
    int status = 0;
    struct rusage usage {};
    if (wait4(child.pid, &status, 0, &usage) != child.pid) return u;
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u.cpu = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return u;
}

// A recording with "Auto-start encoding" as asked, through the settings file as a user sets it.
Usage record(const std::string& cli, double seconds, int mode, bool autoStart) {
    AppConfig settings = defaultAppConfig();
    settings.autoStartEncoding = autoStart ? 1 : 0;
    if (!saveAppConfig(settings, settingsFilePath())) return {};
    char secondsArg[32];
    std::snprintf(secondsArg, sizeof secondsArg, "%g", seconds);
    Usage u = run({cli, "record", "--seconds", secondsArg, "--mode", std::to_string(mode),
                   "--camera", "test", "--microphone", "tone"});
    // With it on the movie is made, with it off the project kept: anything else is no run.
    const char* made = autoStart ? ".mp4\n" : ".proj\n";
    u.ok = u.ok && u.out.find(made) != std::string::npos;
    return u;
}

void clearMedia() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mediaDirectory(), ec))
        if (e.path().extension() == ".mp4" || e.path().extension() == ".proj")
            fs::remove_all(e.path(), ec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = benchhome::argValue(argc, argv, "--seconds", 20);
    const int mode = int(benchhome::argValue(argc, argv, "--mode", 2));
    const int runs = std::max(1, int(benchhome::argValue(argc, argv, "--runs", 3)));
    const std::string home = benchhome::useOwnHome("kestrel-follow-cpu-bench");
    if (home.empty()) {
        std::fprintf(stderr, "no folder for the bench under TMPDIR\n");
        return 1;
    }
    const std::string cli = (fs::path(argv[0]).parent_path() / "kestrel-cli").string();

    std::vector<double> withCpu, aloneCpu, encodeCpu, withWall, aloneWall, encodeWall;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        // Each pair starts with the other of the two.
        for (int turn = 0; turn < 2; ++turn) {
            const bool follower = (turn + i) % 2 == 0;
            const Usage r = record(cli, seconds, mode, follower);
            if (!r.ok) {
                ++failures;
                std::fprintf(stderr, "run %d, auto-start %s: failed\n%s", i + 1,
                             follower ? "on" : "off", r.out.c_str());
                clearMedia();
                continue;
            }
            std::fprintf(stderr, "run %d, auto-start %s: cpu %.3f s, wall %.3f s\n", i + 1,
                         follower ? "on" : "off", r.cpu, r.wall);
            (follower ? withCpu : aloneCpu).push_back(r.cpu);
            (follower ? withWall : aloneWall).push_back(r.wall);
            if (!follower) {
                // The project it kept, encoded by itself.
                std::string project = r.out.substr(0, r.out.find(".proj\n") + 5);
                project = project.substr(project.rfind('\n') + 1);
                const Usage e = run({cli, "encode", project});
                if (e.ok) {
                    encodeCpu.push_back(e.cpu);
                    encodeWall.push_back(e.wall);
                    std::fprintf(stderr, "  its encoding alone: cpu %.3f s, wall %.3f s\n", e.cpu,
                                 e.wall);
                } else {
                    ++failures;
                }
            }
            clearMedia();
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);

    const double with = median(withCpu), alone = median(aloneCpu), encode = median(encodeCpu);
    std::printf(
        "\nkestrel-cli record --seconds %g --mode %d --camera test --microphone tone: the "
        "child's CPU (user + system), medians of %d runs each, taking turns\n\n",
        seconds, mode, runs);
    std::printf(
        "| auto-start on (follower): CPU s | off (recording alone): CPU s | on / off | target "
        "(<= 1.15) | encode alone after: CPU s | on / (off + encode) | wall on s | wall off s | "
        "wall encode s | failed runs |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    const double ratio = alone > 0 ? with / alone : 0;
    std::printf("| %.3f | %.3f | %.3f | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %d |\n", with,
                alone, ratio, ratio > 0 && ratio <= 1.15 ? "met" : "missed", encode,
                alone + encode > 0 ? with / (alone + encode) : 0, median(withWall),
                median(aloneWall), median(encodeWall), failures);
    return failures == 0 ? 0 : 1;
}
