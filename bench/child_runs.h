#pragma once
// What the benchmarks that run programs as child processes share: one run's wall time, CPU time
// and peak memory, a folder for a run's files, and the median of a figure over the repetitions.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace benchruns {

struct Run {
    bool ok = false;        // exited with status 0
    double seconds = 0;     // wall time
    double cpuSeconds = 0;  // user + system time of the child
    long maxRssKb = 0;
};

// Runs a program with this process's environment and each of `settings` ("NAME=value") in it,
// standard output and error discarded.
inline Run run(const std::vector<std::string>& args,
               const std::vector<std::string>& settings = {}) {
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = testsupport::spawnChild(args, testsupport::environmentWith(settings),
                                              "/dev/null", "/dev/null")
                          .pid;
    if (pid < 0) return r;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKb = usage.ru_maxrss;
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    r.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// A new folder under `base` for one run's files, named after `prefix`; empty, said on standard
// error, when none could be made.
inline std::string makeRunFolder(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) return pattern;
    std::perror("mkdtemp");
    return {};
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace benchruns
