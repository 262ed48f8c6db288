#pragma once
// A program run as a child process the way a user runs it: standard input from /dev/null, this
// process's environment with some variables set anew, standard output and error each to a file
// or to a pipe that the caller reads line by line while the program runs.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// This process's environment with each of `settings` ("NAME=value") in place of what it had
// under that name, in order; a bare "NAME" leaves the variable out.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
    std::vector<std::string> env(
        environ, environ + [] {
            size_t n = 0;
            while (environ[n]) ++n;
            return n;
        }());
    for (const std::string& s : settings) {
        const std::string name = s.substr(0, s.find('=')) + "=";
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        if (s.size() >= name.size()) env.push_back(s);
    }
    return env;
}

// In place of a file: the stream goes to a pipe whose reading end the caller gets.
inline const std::string kToPipe;

struct Child {
    pid_t pid = -1;  // -1: it did not start
    int pipe = -1;   // reading end of the piped stream, for the caller to close
};

// Starts `args` (the program looked up in PATH when its name has no slash) with `environment`;
// standard output to `out` and standard error to `err`, each a file made or emptied, or
// kToPipe for one of them at most.
inline Child spawnChild(const std::vector<std::string>& args,
                        const std::vector<std::string>& environment, const std::string& out,
                        const std::string& err) {
    Child child;
    int fds[2] = {-1, -1};
    const bool piped = out == kToPipe || err == kToPipe;
    if (args.empty() || (out == kToPipe && err == kToPipe) || (piped && pipe(fds) != 0))
        return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (const auto& [path, fd] :
         {std::pair{&out, STDOUT_FILENO}, std::pair{&err, STDERR_FILENO}}) {
        if (*path == kToPipe)
            posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, path->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (piped) {
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    std::vector<std::string> argStrings = args, envStrings = environment;
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (piped) close(fds[1]);
    if (spawned != 0) {
        if (piped) close(fds[0]);
        return child;
    }
    child.pid = pid;
    child.pipe = fds[0];
    return child;
}

// Reads `fd` until its end, adding what comes to `text` and handing each whole line to
// `onLine` as it arrives; true as soon as `onLine` returns true.
inline bool readLines(int fd, std::string* text,
                      const std::function<bool(const std::string&)>& onLine) {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, size_t(n));
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (onLine && onLine(line)) return true;
        }
    }
    return false;
}

}  // namespace testsupport
