// kestrel-cli with GStreamer's cameras: the virtual ones of the tests' GStreamer device provider
// (tests/support/gst_test_cameras.c), listed with their formats and recorded in a camera mode.
// The movies are read back with ffprobe.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording_support.h"
#include "tests/support/cli_child.h"

namespace {

namespace fs = std::filesystem;
using namespace clichild;

// What the children need to see the test cameras through GStreamer.
const std::vector<std::string> kCameras = testCamerasEnvironment();

CliChild run(const std::string& home, const std::vector<std::string>& args) {
    CliChild r = startCli(home, args, kCameras);
    finish(r);
    return r;
}

// The lines of `kestrel-cli devices` from a camera's line to the next camera's.
std::vector<std::string> cameraBlock(const std::string& listing, const std::string& name,
                                     std::string* id) {
    std::istringstream lines(listing);
    std::string line;
    std::vector<std::string> block;
    bool in = false;
    while (std::getline(lines, line)) {
        const bool camera = line.size() > 2 && line[2] != ' ';
        if (camera) {
            in = line.find(name) != std::string::npos;
            if (in) std::istringstream(line) >> *id;
            continue;
        }
        if (in && line.find_first_not_of(' ') != std::string::npos)
            block.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return block;
}

std::string cameraId(const std::string& home, const std::string& name) {
    const CliChild r = run(home, {"devices"});
    std::string id;
    cameraBlock(r.out, name, &id);
    return id;
}

TEST(TestCamerasCli, DevicesListsTheCamerasWithTheirFormats) {
    if (kCameras.empty()) GTEST_SKIP() << "the GStreamer test cameras were not built";
    testsupport::ScratchDir home;
    const CliChild r = run(home.path(), {"devices"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hd, sd;
    const std::vector<std::string> hdFormats = cameraBlock(r.out, "Kestrel test camera HD", &hd);
    const std::vector<std::string> sdFormats = cameraBlock(r.out, "Kestrel test camera SD", &sd);
    EXPECT_FALSE(hd.empty()) << r.out;
    EXPECT_FALSE(sd.empty()) << r.out;
    EXPECT_NE(hd, sd);
    EXPECT_EQ(hdFormats,
              (std::vector<std::string>{"640x480  30 fps  YUYV", "1280x720  30 fps  YUYV",
                                        "1920x1080  15 fps  NV12", "1280x720  30 fps  Jpeg"}))
        << r.out;
    EXPECT_EQ(sdFormats, std::vector<std::string>{"640x480  30 fps  YUYV"}) << r.out;
}

struct RecordCase {
    const char* camera;
    bool scaledUp;  // the camera gives less than 720p
};

TEST(TestCamerasCli, RecordsHdFromEitherCamera) {
    if (kCameras.empty()) GTEST_SKIP() << "the GStreamer test cameras were not built";
    const RecordCase cases[] = {{"Kestrel test camera HD", false},
                                {"Kestrel test camera SD", true}};
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.camera);
        testsupport::ScratchDir home;
        const std::string id = cameraId(home.path(), c.camera);
        ASSERT_FALSE(id.empty());
        const int seconds = 3;
        CliChild r = startCli(home.path(),
                              {"record", "--seconds", std::to_string(seconds), "--mode", "720p",
                               "--camera", id, "--microphone", "tone", "--progress"},
                              kCameras);
        ASSERT_GT(r.pid, 0);
        finish(r);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string notice =
            "The camera gives at most 640x480: the movie is scaled up to 1280x720.";
        const size_t told = r.err.find(notice);
        EXPECT_EQ(told != std::string::npos, c.scaledUp) << r.err;
        if (told != std::string::npos) {
            EXPECT_EQ(r.err.find(notice, told + 1), std::string::npos);  // once
        }

        const std::string movie = lastLine(r.out);
        ASSERT_TRUE(fs::exists(movie)) << r.out;
        const auto probe = movietest::run(
            "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
            "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of "
            "default=noprint_wrappers=1 " +
            movietest::quote(movie));
        ASSERT_EQ(probe.status, 0) << probe.out;
        const std::string& p = probe.out;
        EXPECT_NE(p.find("codec_name=h264"), std::string::npos) << p;
        EXPECT_NE(p.find("width=1280\nheight=720"), std::string::npos) << p;
        EXPECT_NE(p.find("r_frame_rate=30/1"), std::string::npos) << p;
        const size_t at = p.find("nb_read_frames=");
        ASSERT_NE(at, std::string::npos) << p;
        const int pictures = std::stoi(p.substr(at + 15));
        // Every picture the camera gave is in the movie: one the recording could not keep
        // would have been told. A starved machine makes the test camera itself give fewer
        // than 30 a second, so only half of them are required. The recording ends where its
        // sound does, a fragment of a second either side.
        EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
        EXPECT_GE(pictures, 15 * seconds) << p;
        EXPECT_LE(pictures, 30 * seconds + 12) << p;
    }
}

// A camera that stops giving pictures (this one after half a second at each start) is restarted
// as often as it stops, and the user told; the recording goes on meanwhile, and the movie holds
// the pictures of more than one start.
TEST(TestCamerasCli, CameraThatStopsIsRestarted) {
    if (kCameras.empty()) GTEST_SKIP() << "the GStreamer test cameras were not built";
    testsupport::ScratchDir home;
    const std::string id = cameraId(home.path(), "Kestrel test camera that stops");
    ASSERT_FALSE(id.empty());
    const int seconds = 4;
    const CliChild r = run(home.path(), {"record", "--seconds", std::to_string(seconds), "--mode",
                                         "480p", "--camera", id, "--microphone", "tone"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string told = "The camera \"Kestrel test camera that stops\" gave no picture for ";
    size_t restarts = 0;
    for (size_t at = r.err.find(told); at != std::string::npos; at = r.err.find(told, at + 1)) {
        const size_t end = r.err.find('\n', at);
        EXPECT_NE(r.err.substr(at, end - at).find(" s: it was restarted."), std::string::npos)
            << r.err;
        ++restarts;
    }
    EXPECT_GE(restarts, 1u) << r.err;
    const std::string movie = lastLine(r.out);
    ASSERT_TRUE(fs::exists(movie)) << r.out;
    const auto probe = movietest::run(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=nb_read_frames:format=duration -of csv=p=0 " +
        movietest::quote(movie));
    ASSERT_EQ(probe.status, 0) << probe.out;
    std::istringstream lines(probe.out);
    int pictures = 0;
    double length = 0;
    lines >> pictures >> length;
    EXPECT_GT(pictures, 15) << "no picture came after a restart";
    EXPECT_LE(pictures, 30 * seconds + 12);
    // The recording went on through the silences: the movie is as long as asked.
    EXPECT_GT(length, seconds - 0.5) << probe.out;
}

}  // namespace
