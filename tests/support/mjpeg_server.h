#pragma once
// An MJPEG stream served over HTTP on the loopback interface by the ffmpeg command line, as phone
// and IP cameras serve theirs: a network camera for the tests, which can go away (a camera
// switched off) or stall (stopped, its connection left open).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A port on the loopback interface that nobody listens on now.
inline int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Whether a socket listens on 127.0.0.1:`port`, by the kernel's table (connecting to see would
// take the server's one client).
inline bool listensOn(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned address = 0, localPort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X", &address, &localPort,
                        &state) == 3 &&
            address == htonl(INADDR_LOOPBACK) && int(localPort) == port && state == 0x0A)
            return true;
    }
    return false;
}

inline std::string streamUrl(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/cam";
}

// The ffmpeg command line serving a lavfi picture graph in real time as an MJPEG stream
// (multipart/x-mixed-replace) at streamUrl(port), to one client.
class MjpegServer {
  public:
    MjpegServer(int port, const std::string& graph, std::string logPath)
        : port_(port), logPath_(std::move(logPath)) {
        std::vector<std::string> args = {"ffmpeg",  "-nostdin", "-hide_banner", "-loglevel",
                                         "info",    "-re",      "-f",           "lavfi",
                                         "-i",      graph,      "-f",           "mpjpeg",
                                         "-listen", "1",        streamUrl(port)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~MjpegServer() { goAway(); }

    // Waits until it listens; false when it ended first.
    bool listening() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (listensOn(port_)) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Stops sending, its connection left open, as a stalled camera does.
    void stall() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }

    // Ends at once, as a camera switched off does.
    void goAway() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // True once a client has connected: ffmpeg describes its output then.
    bool served() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("Output #0") != std::string::npos;
    }

  private:
    int port_;
    std::string logPath_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
