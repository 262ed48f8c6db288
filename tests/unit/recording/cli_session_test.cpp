// kestrel-cli as a terminal session treats it: a closed terminal (SIGHUP) and a termination
// request (SIGTERM) stop a recording or an encoding as Ctrl-C does, unless the hang-up was ignored
// when the program started (nohup); and a display that is named but does not answer is no
// matter, for the command line needs none.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recording_support.h"
#include "tests/support/cli_child.h"
#include "tests/support/job_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace clichild;

// How the signal reaches the program.
struct Delivery {
    const char* name;
    int signal;
    bool ignoredAtStart;  // as nohup starts it
};
const Delivery kDeliveries[] = {
    {"Ctrl-C", SIGINT, false},
    {"termination request", SIGTERM, false},
    {"closed terminal", SIGHUP, false},
    {"closed terminal under nohup", SIGHUP, true},
};

// Starts `start` with SIGHUP ignored in the child when `ignored`, as nohup does.
template <class Start>
auto startedWithHangUp(bool ignored, Start start) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    if (ignored) sigaction(SIGHUP, &ignore, &old);
    auto child = start();
    if (ignored) sigaction(SIGHUP, &old, nullptr);
    return child;
}

// A signal a second into `record`: a stop as the capture screen's would be, which keeps the
// project unencoded and prints its path; ignored, the recording runs as long as asked and is
// encoded.
TEST(CliSession, HangUpStopsARecordingAsCtrlCDoes) {
    for (const Delivery& d : kDeliveries) {
        SCOPED_TRACE(d.name);
        testsupport::ScratchDir home;
        const std::string media = home / "Media/Kestrel";
        CliChild r = startedWithHangUp(d.ignoredAtStart, [&] {
            return start(home.path(), {"--seconds", "4", "--mode", "3", "--camera", "test",
                                       "--microphone", "tone", "--progress"});
        });
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(readUntil(r, [](const std::string& l) { return recordedAtLeast(l, 1); }))
            << r.err;
        kill(r.pid, d.signal);
        finish(r);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string result = lastLine(r.out);
        ASSERT_TRUE(fs::exists(result)) << r.out;
        if (d.ignoredAtStart) {
            EXPECT_TRUE(result.ends_with(".mp4")) << result;
            EXPECT_TRUE(rectest::filesEndingWith(media, ".proj").empty());
            EXPECT_NEAR(
                movietest::number(movietest::probeMovie(result).stream("audio"), "duration"), 4.0,
                0.6);
        } else {
            EXPECT_TRUE(result.ends_with(".proj")) << result;
            EXPECT_TRUE(rectest::filesEndingWith(media, ".mp4").empty());
            EXPECT_EQ(fs::file_size(result + "/info.dat"), 32u);
            EXPECT_LT(fs::file_size(result + "/audio.dat"), uintmax_t(3 * 16000)) << "not stopped";
        }
    }
}

// The longest recordings --seconds takes run until they are stopped: their Stop timer is not
// due at once, as one of more milliseconds than an int holds would have been.
TEST(CliSession, TheLongestRecordingAskedForRunsUntilCtrlC) {
    for (const char* seconds : {"2147483", "2147482.5"}) {
        SCOPED_TRACE(seconds);
        testsupport::ScratchDir home;
        CliChild r = start(home.path(), {"--seconds", seconds, "--mode", "3", "--camera", "test",
                                         "--microphone", "tone", "--progress"});
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(readUntil(r, [](const std::string& l) { return recordedAtLeast(l, 2); }))
            << r.err;
        kill(r.pid, SIGINT);
        finish(r);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("stopped at"), std::string::npos) << "the Stop timer fired: " << r.err;
        const std::string result = lastLine(r.out);
        EXPECT_TRUE(result.ends_with(".proj") && fs::exists(result)) << r.out;
    }
}

// A signal at the first progress line of `encode`: a stop at a resume point (status 2, the
// project kept); ignored, the encoding runs to its end.
TEST(CliSession, HangUpStopsAnEncodingAsCtrlCDoes) {
    for (const Delivery& d : kDeliveries) {
        SCOPED_TRACE(d.name);
        testsupport::ScratchDir home;
        const std::string media = home / "Media/Kestrel";
        const std::string project = media + "/Cam-2008-05-17 14-03-22.proj";
        fs::create_directories(media);
        // Long enough that the signal, sent as the first percent is passed, finds sound left.
        jobtest::ProjectContent content;
        content.times = jobtest::regularTimes(300 * 20, jobtest::kPeriod);
        content.sound = jobtest::markedSound(300 * 8000);
        ASSERT_TRUE(jobtest::writeProject(project, content));

        const std::string errPath = home / "encode.err";
        const testsupport::Child child = startedWithHangUp(d.ignoredAtStart, [&] {
            return testsupport::spawnChild({kCli, "encode", project},
                                           testsupport::environmentWith({"HOME=" + home.path()}),
                                           testsupport::kToPipe, errPath);
        });
        ASSERT_GT(child.pid, 0);
        std::string out;
        bool sent = false;
        testsupport::readLines(child.pipe, &out, [&](const std::string& line) {
            int percent = 0;
            if (!sent && std::sscanf(line.c_str(), "progress %d%%", &percent) == 1 && percent > 0) {
                kill(child.pid, d.signal);
                sent = true;
            }
            return false;
        });
        close(child.pipe);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(sent) << out;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const std::vector<uint8_t> err = testsupport::readBytes(errPath);
        EXPECT_EQ(WEXITSTATUS(status), d.ignoredAtStart ? 0 : 2)
            << std::string(err.begin(), err.end());
        EXPECT_EQ(fs::exists(project), !d.ignoredAtStart);
        EXPECT_EQ(jobtest::moviesIn(media).size(), 1u);
    }
}

// DISPLAY or WAYLAND_DISPLAY naming a display that is not there (an ended desktop, a closed SSH
// session) changes nothing: the recording is made, the devices are listed.
TEST(CliSession, DisplayThatDoesNotAnswerIsNoMatter) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> args;
    };
    testsupport::ScratchDir home;
    const Case cases[] = {
        {"X display gone",
         {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY=:55"},
         {"record", "--seconds", "1", "--mode", "0", "--camera", "test", "--microphone", "tone"}},
        {"Wayland display gone",
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY=kestrel-gone",
          "XDG_RUNTIME_DIR=" + home.path()},
         {"devices"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliChild r = startCli(home.path(), c.args, c.environment);
        ASSERT_GT(r.pid, 0);
        finish(r);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.args[0] == std::string("record"))
            EXPECT_TRUE(fs::exists(lastLine(r.out))) << r.out;
        else
            EXPECT_NE(r.out.find("Cameras:"), std::string::npos) << r.out;
    }
}

}  // namespace
