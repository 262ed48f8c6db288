// From Stop to the movie on the store road (test pattern, test tone, "Auto-start encoding" on, so
// that the encoding follows the recording from its start), in mode 1 ("Max picture size") and
// mode 2 ("Best performance (320x240)"), for the window and for kestrel-cli:
//
//   Stop -> listed: the movie under its final name NAME.mp4 in the media folder (seen by
//                   inotify), which the library lists then;
//   Stop -> ended:  the window (in-process, offscreen): the "Encoding ..." sheet closed and the
//                   window idle again; kestrel-cli record --progress: from its "stopped at" line
//                   to its exit.
//
// The peer, "encoding the last 2 s": a 2 s recording in the window with auto-start off, then an
// encoding job over its project, from its start to its movie listed and to its end. The three
// take turns within each run, so that the machine's load touches them alike. The target: Stop ->
// listed less the peer's start -> listed at most 1.0 s, at every length.
//
//   stop_to_movie_bench [--seconds 10] [--modes 1,2] [--runs 3]
//   (bench/recording/run.sh stop_to_movie_bench builds and runs it)
//
// HOME is pointed at a new folder under TMPDIR, so nothing is written to the user's media folder.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app.h"
#include "bench/recording/bench_home.h"
#include "bench/recording/media_watch.h"
#include "capture/recording_controller.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "platform/run_loop.h"
#include "store/encode_job.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using benchwatch::Clock;
using benchwatch::MediaWatch;
using benchwatch::secondsBetween;

constexpr double kPeerSeconds = 2;
constexpr double kPatience = 600;  // the longest a run may take after Stop

double since(Clock::time_point t) {
    return secondsBetween(t, Clock::now());
}

struct Run {
    double toClosed = 0;  // from Stop to the recording's store closed
    double toListed = 0;  // from Stop, or for the peer from the job's start
    double toEnded = 0;
    bool ok = false;
};

void removeMovies() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mediaDirectory(), ec))
        if (e.path().extension() == ".mp4") fs::remove(e.path(), ec);
}

// From Stop to the recording's close: its store's gain history written, the last file it writes
// before it lets the folder go.
double toClosed(const MediaWatch& watch, Clock::time_point stop, Clock::time_point listed) {
    double closed = -1;
    for (const MediaWatch::Event& e : watch.since(stop))
        if (e.inner && (e.mask & IN_CLOSE_WRITE) && e.name == "audio-gain.dat" && e.at <= listed)
            closed = secondsBetween(stop, e.at);
    return closed;
}

// Records `seconds` in `app` in `mode` and presses Stop, as the capture screen's buttons do; the
// moment of the press, or nothing when the recording did not start.
std::optional<Clock::time_point> recordInWindow(MainApp& app, int mode, bool autoStart,
                                                double seconds) {
    app.applicationDidFinishLaunching();
    app.getAppConfig()->videoMode = mode;
    app.getAppConfig()->autoStartEncoding = autoStart ? 1 : 0;
    app.myStartButtonPressed();  // the recording starts once the preview has settled
    while (app.activity() == MainApp::Activity::Starting) runCurrentLoopFor(0.005);
    while (app.activity() == MainApp::Activity::Recording && !app.recorder()->soundTaken())
        runCurrentLoopFor(0.005);
    if (app.activity() != MainApp::Activity::Recording) return std::nullopt;
    const auto begun = Clock::now();
    while (since(begun) < seconds) runCurrentLoopFor(0.01);
    const auto stop = Clock::now();
    app.stopCapturing(1);
    return stop;
}

// Serves the window until it is idle again (the sheets closed); when it became so.
std::optional<Clock::time_point> untilIdle(MainApp& app) {
    std::optional<Clock::time_point> idle;
    QEventLoop loop;
    QObject::connect(&app, &MainApp::stateChanged, &loop, [&] {
        if (app.activity() != MainApp::Activity::Idle) return;
        idle = Clock::now();
        loop.quit();
    });
    QTimer::singleShot(int(kPatience * 1000), &loop, &QEventLoop::quit);
    if (app.activity() != MainApp::Activity::Idle) loop.exec();
    if (!idle && app.activity() == MainApp::Activity::Idle) idle = Clock::now();
    return idle;
}

Run windowRun(MediaWatch& watch, int mode, double seconds) {
    Run r;
    MainApp app(LaunchOptions{QStringLiteral("test"), QStringLiteral("tone"), false});
    const auto stop = recordInWindow(app, mode, true, seconds);
    if (!stop) return r;
    const auto idle = untilIdle(app);
    const EncodeJobResult& job = app.lastJobResult();
    watch.sync();
    const auto listed = watch.movieListed(*stop, 0);
    r.ok = idle && listed && job.outcome == Outcome::Completed && fs::exists(job.kept);
    if (!r.ok) {
        std::fprintf(stderr, "  the window made no movie: %s\n", job.problem.c_str());
        return r;
    }
    r.toClosed = toClosed(watch, *stop, *listed);
    r.toListed = secondsBetween(*stop, *listed);
    r.toEnded = secondsBetween(*stop, *idle);
    return r;
}

// The job alone over the project of a 2 s recording made with auto-start off.
Run peerRun(MediaWatch& watch, int mode) {
    Run r;
    MainApp app(LaunchOptions{QStringLiteral("test"), QStringLiteral("tone"), false});
    if (!recordInWindow(app, mode, false, kPeerSeconds) || !untilIdle(app)) return r;
    const std::string project = app.lastProjectPath();
    if (!fs::is_directory(project)) return r;
    std::optional<Clock::time_point> ended;
    EncodeJob::Listener listener;
    listener.ended = [&ended] { ended = Clock::now(); };
    EncodeJob job(newEncodeJob(*app.getAppConfig(), cameraRectForVideoMode(mode), &app, project, 1),
                  std::move(listener));
    const auto start = Clock::now();
    std::thread thread([&job] { EncodeThreadProc(job); });
    thread.join();
    watch.sync();
    const auto listed = watch.movieListed(start, 0);
    r.ok = ended && listed && job.result().outcome == Outcome::Completed;
    if (!r.ok) {
        std::fprintf(stderr, "  the peer made no movie: %s\n", job.result().problem.c_str());
        return r;
    }
    r.toListed = secondsBetween(start, *listed);
    r.toEnded = secondsBetween(start, *ended);
    return r;
}

// kestrel-cli record with auto-start on in its settings: from its "stopped at" line to the
// movie listed and to its exit.
Run cliRun(MediaWatch& watch, const std::string& cli, int mode, double seconds) {
    Run r;
    AppConfig settings = defaultAppConfig();
    settings.autoStartEncoding = 1;
    if (!saveAppConfig(settings, settingsFilePath())) return r;
    char secondsArg[32];
    std::snprintf(secondsArg, sizeof secondsArg, "%g", seconds);
    const testsupport::Child child = testsupport::spawnChild(
        {cli, "record", "--seconds", secondsArg, "--mode", std::to_string(mode), "--camera", "test",
         "--microphone", "tone", "--progress"},
        testsupport::environmentWith({}), "/dev/null", testsupport::kToPipe);
    if (child.pid < 0) return r;
    std::string err;
    std::optional<Clock::time_point> stopped;
    char buffer[4096];
    for (ssize_t n; (n = read(child.pipe, buffer, sizeof buffer)) > 0;) {
        err.append(buffer, size_t(n));
        if (!stopped && err.find("stopped at") != std::string::npos) stopped = Clock::now();
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    const auto ended = Clock::now();
    close(child.pipe);
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    watch.sync();
    const auto listed = stopped ? watch.movieListed(*stopped, 0) : std::nullopt;
    r.ok = exited && stopped && listed;
    if (!r.ok) {
        std::fprintf(stderr, "  kestrel-cli made no movie:\n%s", err.c_str());
        return r;
    }
    r.toClosed = toClosed(watch, *stopped, *listed);
    r.toListed = secondsBetween(*stopped, *listed);
    r.toEnded = secondsBetween(*stopped, ended);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Road {
    explicit Road(const char* n) : name(n) {}
    const char* name;
    std::vector<double> toClosed, toListed, toEnded;
    int failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<double> lengths = benchhome::argList(argc, argv, "--seconds", {10});
    const std::vector<double> modes = benchhome::argList(argc, argv, "--modes", {1, 2});
    const int runs = std::max(1, int(benchhome::argValue(argc, argv, "--runs", 3)));
    const std::string home = benchhome::useOwnHome("kestrel-stop-bench");
    if (home.empty()) {
        std::fprintf(stderr, "no folder for the bench under TMPDIR\n");
        return 1;
    }
    const std::string cli = (fs::path(argv[0]).parent_path() / "kestrel-cli").string();
    QApplication qapp(argc, argv);
    MediaWatch watch(mediaDirectory());
    if (!watch.ok()) {
        std::fprintf(stderr, "the media folder cannot be watched\n");
        return 1;
    }

    struct Group {
        int mode = 0;
        double seconds = 0;
        Road window{"window"}, command{"CLI"}, peer{"peer"};
    };
    std::vector<Group> groups;
    for (double m : modes)
        for (double seconds : lengths) {
            Group g;
            g.mode = int(m);
            g.seconds = seconds;
            for (int i = 0; i < runs; ++i)
                for (int turn = 0; turn < 3; ++turn) {
                    // Each run starts with another of the three.
                    const int which = (turn + i) % 3;
                    Road& road = which == 0 ? g.window : which == 1 ? g.command : g.peer;
                    std::fprintf(stderr, "mode %d, %g s, run %d: %s\n", g.mode, seconds, i + 1,
                                 road.name);
                    const Run r = which == 0   ? windowRun(watch, g.mode, seconds)
                                  : which == 1 ? cliRun(watch, cli, g.mode, seconds)
                                               : peerRun(watch, g.mode);
                    removeMovies();
                    if (!r.ok) {
                        ++road.failures;
                        continue;
                    }
                    road.toClosed.push_back(r.toClosed);
                    road.toListed.push_back(r.toListed);
                    road.toEnded.push_back(r.toEnded);
                    if (which != 2)
                        std::fprintf(stderr, "  to the recording's close %.3f s,", r.toClosed);
                    std::fprintf(stderr, "  to listed %.3f s, to ended %.3f s\n", r.toListed,
                                 r.toEnded);
                }
            groups.push_back(g);
        }
    std::error_code ec;
    fs::remove_all(home, ec);

    std::printf(
        "\nStop to the movie with the encoding following the recording (store road, test pattern "
        "+ tone, auto-start on), against the peer: the job alone over a 2 s recording's project, "
        "from its start; medians of %d runs\n\n",
        runs);
    std::printf(
        "| mode | recording s | road | Stop -> recording closed s | Stop -> listed s | Stop -> "
        "ended s | peer: start -> listed s | peer: start -> ended s | listed - peer s | worst "
        "listed - peer s | ended - peer s | target (worst listed - peer <= 1.0 s) | failed runs "
        "(peer's) |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool allMet = true;
    for (const Group& g : groups) {
        const double peerListed = median(g.peer.toListed), peerEnded = median(g.peer.toEnded);
        for (const Road* road : {&g.window, &g.command}) {
            const double worst =
                road->toListed.empty()
                    ? 0
                    : *std::max_element(road->toListed.begin(), road->toListed.end()) - peerListed;
            const bool met = !road->toListed.empty() && worst <= 1.0;
            allMet = allMet && met;
            std::printf(
                "| %d | %g | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %+.3f | %+.3f | %+.3f | %s | "
                "%d (%d) |\n",
                g.mode, g.seconds, road->name, median(road->toClosed), median(road->toListed),
                median(road->toEnded), peerListed, peerEnded, median(road->toListed) - peerListed,
                worst, median(road->toEnded) - peerEnded, met ? "met" : "missed", road->failures,
                g.peer.failures);
        }
    }
    return allMet ? 0 : 1;
}
