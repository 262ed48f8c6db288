#pragma once
// kestrel-cli as a child process with HOME in a folder of the test's own and no sound server:
// its standard error read line by line while it runs, so that a test waits for what the program
// says ("recording m:ss") rather than for a fixed time.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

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

// What a child needs to see the tests' GStreamer cameras (gst_test_cameras.c): its plugin
// folder, and GStreamer rather than Qt's FFmpeg backend; nothing where the provider was not
// built.
inline std::vector<std::string> testCamerasEnvironment() {
#ifdef KESTREL_GST_TEST_CAMERAS_DIR
    return {std::string("GST_PLUGIN_PATH=") + KESTREL_GST_TEST_CAMERAS_DIR,
            "QT_MEDIA_BACKEND=gstreamer"};
#else
    return {};
#endif
}

// Starts kestrel-cli with HOME at `home` and the environment changed as environmentWith() does
// with `environment` after the test's own settings; its standard error is read line by line.
inline CliChild startCli(const std::string& home, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {}) {
    static std::atomic<int> runs{0};  // children may overlap: each its own file
    CliChild r;
    r.outPath = home + "/cli-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".out";
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> settings = {"HOME=" + home, "PULSE_SERVER=" + kNoServer,
                                         "QT_QPA_PLATFORM=offscreen"};
    settings.insert(settings.end(), environment.begin(), environment.end());
    const testsupport::Child child = testsupport::spawnChild(
        all, testsupport::environmentWith(settings), r.outPath, testsupport::kToPipe);
    r.pid = child.pid;
    r.errFd = child.pipe;
    return r;
}

// kestrel-cli record with these arguments.
inline CliChild start(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), "record");
    return startCli(home, args);
}

// Reads standard error until `onLine` returns true for a line (true) or the program ends.
inline bool readUntil(CliChild& r, const std::function<bool(const std::string&)>& onLine) {
    return r.errFd >= 0 && testsupport::readLines(r.errFd, &r.err, onLine);
}

// Reads the rest and waits for the end; the status is -1 when it did not exit by itself.
inline void finish(CliChild& r) {
    readUntil(r, nullptr);
    if (r.errFd >= 0) close(r.errFd);
    int status = 0;
    if (r.pid > 0 && waitpid(r.pid, &status, 0) == r.pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    const std::vector<uint8_t> out = testsupport::readBytes(r.outPath);
    r.out.assign(out.begin(), out.end());
    std::filesystem::remove(r.outPath);
}

// The last line that is not empty: where a command puts its result.
inline std::string lastLine(const std::string& out) {
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return last;
}

// "recording 0:0N" with N at least `seconds`.
inline bool recordedAtLeast(const std::string& line, int seconds) {
    int m = -1, s = -1;
    return std::sscanf(line.c_str(), "recording %d:%d", &m, &s) == 2 && m * 60 + s >= seconds;
}

// kestrel-cli record from the test pattern and tone, with `args` added, killed with SIGKILL as
// the recording reaches its `seconds`-th second (said by --progress). pid is -1 when it ended
// before.
inline CliChild killWhenRecorded(const std::string& home, std::vector<std::string> args,
                                 int seconds) {
    args.insert(args.begin(),
                {"--seconds", "60", "--camera", "test", "--microphone", "tone", "--progress"});
    CliChild r = start(home, args);
    const bool reached =
        readUntil(r, [&](const std::string& l) { return recordedAtLeast(l, seconds); });
    if (reached) kill(r.pid, SIGKILL);
    finish(r);
    if (!reached) r.pid = -1;
    return r;
}

}  // namespace clichild
