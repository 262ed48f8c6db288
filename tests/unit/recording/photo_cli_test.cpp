// kestrel-cli photo as a child process with HOME in a scratch folder: the camera at its largest
// size, the photo in the media folder or where asked, judged by ffprobe and exiftool; a camera
// that cannot start and wrong command lines.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/encode_config.h"
#include "recording_support.h"
#include "tests/support/cli_child.h"

namespace {

namespace fs = std::filesystem;
using namespace clichild;

const std::vector<std::string> kCameras = testCamerasEnvironment();

CliChild photo(const std::string& home, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"photo"};
    all.insert(all.end(), args.begin(), args.end());
    CliChild r = startCli(home, all, kCameras);
    finish(r);
    return r;
}

// The id `kestrel-cli devices` gives the camera named `name`; empty when it lists none.
std::string deviceId(const std::string& home, const std::string& name) {
    CliChild r = startCli(home, {"devices"}, kCameras);
    finish(r);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(name) == std::string::npos) continue;
        std::string id;
        std::istringstream(line) >> id;
        return id;
    }
    return {};
}

std::string exifModel(const std::string& file) {
    std::string out = movietest::run("exiftool -s -s -s -Model " + movietest::quote(file)).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Each kind of camera gives its largest picture: the test pattern 1920x1080, the HD test camera
// its largest format (1920x1080 at 15 a second, over its 1280x720 at 30), a movie file its own
// size. The path alone is printed, and the photo is where it says: in the media folder under
// the movies' kind of name, or where --out asked.
TEST(PhotoCli, TakesTheCamerasLargestPicture) {
    testsupport::ScratchDir scratch;
    const std::string clip = scratch.path() + "/clip.mp4";
    ASSERT_EQ(movietest::run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 "
                             "-t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -y " +
                             movietest::quote(clip))
                  .status,
              0);
    struct Case {
        std::string camera;  // empty: the HD test camera
        bool out;
        int width, height;
        std::string model;
    };
    const std::vector<Case> cases = {
        {"test", false, 1920, 1080, "Kestrel test pattern"},
        {"test", true, 1920, 1080, "Kestrel test pattern"},
        {clip, false, 1280, 720, "clip.mp4"},
        {"", false, 1920, 1080, "Kestrel test camera HD"},
    };
    const bool exiftool = movietest::run("exiftool -ver >/dev/null 2>&1").status == 0;
    for (const Case& c : cases) {
        testsupport::ScratchDir home;
        std::string camera = c.camera;
        if (camera.empty()) {
            if (kCameras.empty()) continue;  // the GStreamer test cameras were not built
            camera = deviceId(home.path(), "Kestrel test camera HD");
            ASSERT_FALSE(camera.empty());
        }
        SCOPED_TRACE(camera + (c.out ? " --out" : ""));
        std::vector<std::string> args = {"--camera", camera};
        const std::string asked = home.path() + "/asked.jpg";
        if (c.out) args.insert(args.end(), {"--out", asked});
        const CliChild r = photo(home.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const std::string path = lastLine(r.out);
        const std::string media = home.path() + "/Media/Kestrel";
        if (c.out) {
            EXPECT_EQ(path, asked);
        } else {
            EXPECT_EQ(fs::path(path).parent_path(), fs::path(media));
            EXPECT_TRUE(isUniqueName(fs::path(path).filename().string(), "jpg")) << path;
        }
        EXPECT_EQ(rectest::filesEndingWith(media, ".part"), std::vector<std::string>{});
        const movietest::Movie probe = movietest::probeMovie(path);
        ASSERT_EQ(probe.codecs(), std::vector<std::string>{"mjpeg"}) << path;
        EXPECT_EQ(movietest::number(probe.stream("video"), "width"), c.width);
        EXPECT_EQ(movietest::number(probe.stream("video"), "height"), c.height);
        if (exiftool) EXPECT_EQ(exifModel(path), c.model);
    }
}

// What cannot be done says why on standard error, prints no path and leaves no photo: a camera
// that cannot start (status 1), a wrong command line (status 2, with the synopsis).
TEST(PhotoCli, FailuresSayWhy) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"--camera", "7"},
         1,
         {"camera 7: no such camera", "The camera 7 did not start: no photo was taken"}},
        {{"--camera", "http://127.0.0.1:9/cam"},
         1,
         {"Connection refused", "did not start: no photo was taken"}},
        {{"--fast"}, 2, {"kestrel-cli photo: unknown option '--fast'", "usage: kestrel-cli photo"}},
        {{"now"}, 2, {"unknown option 'now'"}},
        {{"--camera"}, 2, {"--camera needs a value"}},
        {{"--camera", "test", "--out"}, 2, {"--out needs a value"}},
        {{"--out", ""}, 2, {"--out needs a value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        testsupport::ScratchDir home;
        const CliChild r = photo(home.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        for (const std::string& said : c.said)
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_EQ(rectest::filesEndingWith(home.path() + "/Media/Kestrel", ".jpg"),
                  std::vector<std::string>{});
    }
    testsupport::ScratchDir home;
    const CliChild help = photo(home.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--out"), std::string::npos) << help.out;
}

}  // namespace
