#pragma once
// kestrel-cli as a child process with HOME in a folder of the test's own and no sound server:
// its standard error read line by line while it runs, so that a test waits for what the program
// says ("recording m:ss") rather than for a fixed time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

extern char** environ;

namespace clichild {

inline const std::string kCli = std::string(KESTREL_BINARY_DIR) + "/bin/kestrel-cli";
inline const std::string kNoServer = "unix:/nonexistent/kestrel-no-sound-server";

struct CliChild {
    pid_t pid = -1;
    int errFd = -1;
    std::string outPath;
    int status = -1;
    std::string out, err;
};

// Starts kestrel-cli with HOME at `home`; its standard error is read line by line.
inline CliChild startCli(const std::string& home, const std::vector<std::string>& args) {
    CliChild r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    r.outPath = home + "/cli-" + std::to_string(getpid()) + "-" + std::to_string(fds[0]) + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, r.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "PULSE_SERVER=", 13) != 0)
            env.emplace_back(*e);
    env.push_back("HOME=" + home);
    env.push_back("PULSE_SERVER=" + kNoServer);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&r.pid, kCli.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    r.errFd = fds[0];
    return r;
}

// kestrel-cli record with these arguments.
inline CliChild start(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), "record");
    return startCli(home, args);
}

// Reads standard error until `onLine` returns true for a line (true) or the program ends.
inline bool readUntil(CliChild& r, const std::function<bool(const std::string&)>& onLine) {
    std::string pending;
    char buf[1024];
    ssize_t n;
    while ((n = read(r.errFd, buf, sizeof buf)) > 0) {
        r.err.append(buf, size_t(n));
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (onLine && onLine(line)) return true;
        }
    }
    return false;
}

// Reads the rest and waits for the end; the status is -1 when it did not exit by itself.
inline void finish(CliChild& r) {
    readUntil(r, nullptr);
    close(r.errFd);
    int status = 0;
    if (waitpid(r.pid, &status, 0) == r.pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    const std::vector<uint8_t> out = testsupport::readBytes(r.outPath);
    r.out.assign(out.begin(), out.end());
    std::filesystem::remove(r.outPath);
}

// "recording 0:0N" with N at least `seconds`.
inline bool recordedAtLeast(const std::string& line, int seconds) {
    int m = -1, s = -1;
    return std::sscanf(line.c_str(), "recording %d:%d", &m, &s) == 2 && m * 60 + s >= seconds;
}

}  // namespace clichild
