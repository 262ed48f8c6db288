// From Stop to a playable movie on the store road (test pattern, test tone, mode 1, encoding
// started by itself), against the encoding job's own time measured in the same run (the peer):
//
//   window: the application in-process (offscreen), Record pressed, Stop after N seconds of
//           recording, until the "Encoding ..." sheet has closed and the movie is listed;
//   CLI:    kestrel-cli record --seconds N --progress, from its "stopped at" line to its exit;
//           its encoding from the project's path (said as the job starts) to its exit.
//
//   stop_to_movie_bench [--seconds 10,60] [--runs 3]
//
// HOME is pointed at a temporary folder (under TMPDIR), so nothing is written to the user's
// media folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/main_app.h"
#include "capture/recording_controller.h"
#include "platform/run_loop.h"
#include "store/encode_job.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Run {
    double recorded = 0;  // seconds of recording
    double stopToMovie = 0;
    double encoding = 0;  // the job alone
    bool ok = false;
};

fs::path freshHome(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path home = fs::path(tmp ? tmp : "/tmp") / name;
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

Run windowRun(double seconds) {
    Run r;
    MainApp app(LaunchOptions{QStringLiteral("test"), QStringLiteral("tone"), false});
    app.applicationDidFinishLaunching();
    app.getAppConfig()->videoMode = 1;
    app.getAppConfig()->autoStartEncoding = 1;
    app.myStartButtonPressed();  // the recording starts once the preview has settled
    while (app.activity() == MainApp::Activity::Starting) runCurrentLoopFor(0.005);
    while (app.activity() == MainApp::Activity::Recording && !app.recorder()->soundTaken())
        runCurrentLoopFor(0.005);
    if (app.activity() != MainApp::Activity::Recording) return r;
    const auto begun = Clock::now();
    while (since(begun) < seconds) runCurrentLoopFor(0.01);
    const auto stop = Clock::now();
    app.stopCapturing(1);  // as the capture screen's Stop button does
    while (app.activity() != MainApp::Activity::Idle && since(stop) < 600) runCurrentLoopFor(0.002);
    r.stopToMovie = since(stop);
    r.recorded = double(app.recorder()->stopTime() - app.recorder()->timeZero()) / 1e7;
    const EncodeJobResult& job = app.lastJobResult();
    r.encoding = job.seconds;
    r.ok = job.outcome == Outcome::Completed && fs::exists(job.kept);
    return r;
}

// Reads the child's output until it exits, noting when "stopped at" and then the project's path
// ("Recorded into ...", the job starts right after) came on standard error.
Run cliRun(const std::string& cli, double seconds) {
    Run r;
    int errPipe[2], outPipe[2];
    if (pipe(errPipe) != 0 || pipe(outPipe) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    const std::string secondsArg = std::to_string(int(seconds));
    std::vector<std::string> args = {cli,         "record",   "--seconds", secondsArg,     "--mode",
                                     "1",         "--camera", "test",      "--microphone", "tone",
                                     "--progress"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool spawned =
        posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(errPipe[1]);
    close(outPipe[1]);
    if (!spawned) return r;

    std::string err, out;
    Clock::time_point stopped{}, jobStarted{};
    bool sawStop = false, sawProject = false;
    pollfd fds[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? err : out).append(buffer, size_t(n));
            if (i == 0 && !sawStop && err.find("stopped at") != std::string::npos) {
                stopped = Clock::now();
                sawStop = true;
            }
            if (i == 0 && !sawProject && err.find(".proj\n") != std::string::npos) {
                jobStarted = Clock::now();
                sawProject = true;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto ended = Clock::now();
    close(errPipe[0]);
    close(outPipe[0]);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && sawStop && sawProject &&
           out.find(".mp4\n") != std::string::npos;
    r.stopToMovie = std::chrono::duration<double>(ended - stopped).count();
    r.encoding = std::chrono::duration<double>(ended - jobStarted).count();
    r.recorded = seconds;
    if (!r.ok) std::fprintf(stderr, "kestrel-cli failed:\n%s%s", out.c_str(), err.c_str());
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<double> secondsList(int argc, char** argv) {
    std::vector<double> list;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") != 0) continue;
        for (const char* p = argv[i + 1]; *p;) {
            list.push_back(std::atof(p));
            const char* comma = std::strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
    }
    if (list.empty()) list = {10, 60};
    return list;
}

int runsArg(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) return std::max(1, std::atoi(argv[i + 1]));
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<double> lengths = secondsList(argc, argv);
    const int runs = runsArg(argc, argv);
    const fs::path home = freshHome("kestrel-stop-bench");
    setenv("HOME", home.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string cli = (fs::path(argv[0]).parent_path() / "kestrel-cli").string();
    QApplication qapp(argc, argv);

    struct Row {
        const char* road;
        double seconds;
        std::vector<double> stopToMovie, encoding, excess;
        int failures = 0;
    };
    std::vector<Row> rows;
    for (double seconds : lengths) {
        Row window{"window", seconds, {}, {}, {}, 0};
        Row command{"CLI", seconds, {}, {}, {}, 0};
        // Interleaved, so that a change in the machine's load touches both alike.
        for (int i = 0; i < runs; ++i) {
            for (Row* row : {&window, &command}) {
                std::fprintf(stderr, "%s, %.0f s, run %d\n", row->road, seconds, i + 1);
                const Run r = row == &window ? windowRun(seconds) : cliRun(cli, seconds);
                if (!r.ok) {
                    ++row->failures;
                    continue;
                }
                row->stopToMovie.push_back(r.stopToMovie);
                row->encoding.push_back(r.encoding);
                row->excess.push_back(r.stopToMovie - r.encoding);
                std::fprintf(stderr, "  stop to movie %.3f s, encoding %.3f s\n", r.stopToMovie,
                             r.encoding);
            }
        }
        rows.push_back(window);
        rows.push_back(command);
    }
    fs::remove_all(home);

    std::printf(
        "\nStop to a playable movie (store road, mode 1, test pattern + tone, auto-start on; "
        "medians of %d runs)\n\n",
        runs);
    std::printf(
        "| road | recording s | Stop to movie s | encoding alone s (peer) | excess s | worst "
        "excess s | ratio to peer | failed runs |\n|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const double worst =
            row.excess.empty() ? 0 : *std::max_element(row.excess.begin(), row.excess.end());
        const double encoding = median(row.encoding);
        std::printf("| %s | %.0f | %.3f | %.3f | %.3f | %.3f | %.2fx | %d |\n", row.road,
                    row.seconds, median(row.stopToMovie), encoding, median(row.excess), worst,
                    encoding > 0 ? median(row.stopToMovie) / encoding : 0.0, row.failures);
    }
    return 0;
}
