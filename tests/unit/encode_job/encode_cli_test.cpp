// kestrel-cli encode run as a user runs it, with HOME pointing at a scratch folder: exit status,
// what it prints, what becomes of the folder, Ctrl-C as the progress sheet's Stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/job_fixture.h"
#include "tests/support/project_bytes.h"

namespace fs = std::filesystem;

namespace {

using namespace jobtest;

const std::string kCli = KESTREL_BINARY_DIR "/bin/kestrel-cli";

struct CliRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::vector<std::string> lines;
    std::string out;
    std::string err;  // its standard error
};

// Runs kestrel-cli with HOME set to `home`, its standard output a pipe read line by line.
// `onLine` sees each line with the child's pid as it arrives.
CliRun runCli(const std::string& home, const std::vector<std::string>& args,
              const std::function<void(const std::string&, pid_t)>& onLine = {}) {
    CliRun r;
    static int runs = 0;  // runs may overlap: each its own file
    const std::string errPath = home + "/cli-" + std::to_string(++runs) + ".err";
    std::vector<std::string> all = {kCli};
    all.insert(all.end(), args.begin(), args.end());
    const testsupport::Child child = testsupport::spawnChild(
        all, testsupport::environmentWith({"HOME=" + home}), testsupport::kToPipe, errPath);
    if (child.pid < 0) return r;
    testsupport::readLines(child.pipe, &r.out, [&](const std::string& line) {
        r.lines.push_back(line);
        if (onLine) onLine(line, child.pid);
        return false;
    });
    close(child.pipe);
    int status = 0;
    if (waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    const std::vector<uint8_t> err = testsupport::readBytes(errPath);
    r.err.assign(err.begin(), err.end());
    return r;
}

// "progress N% elapsed S.S s speed X.Xx", nothing more.
bool isProgressLine(const std::string& line) {
    int percent = -1, used = -1;
    double elapsed = -1, speed = -1;
    if (std::sscanf(line.c_str(), "progress %d%% elapsed %lf s speed %lfx%n", &percent, &elapsed,
                    &speed, &used) != 3)
        return false;
    return used == int(line.size()) && percent >= 0 && percent <= 100 && elapsed >= 0 &&
           speed >= 0 && line.find(" s speed ") != std::string::npos;
}

// The resume point info.dat holds: sound bytes and pictures encoded; -1s without one.
std::pair<int32_t, int32_t> resumePoint(const std::string& project) {
    const std::vector<uint8_t> info = testsupport::readBytes(project + "/info.dat");
    if (info.size() != 32) return {-1, -1};
    auto field = [&](size_t at) {
        return int32_t(uint32_t(info[at]) | uint32_t(info[at + 1]) << 8 |
                       uint32_t(info[at + 2]) << 16 | uint32_t(info[at + 3]) << 24);
    };
    return {field(24), field(28)};
}

int progressOf(const std::string& line) {
    return std::atoi(line.c_str() + std::strlen("progress "));
}

// The percentages of the progress lines, in their order.
std::vector<int> percentsShown(const std::vector<std::string>& lines) {
    std::vector<int> percents;
    for (const std::string& line : lines)
        if (isProgressLine(line)) percents.push_back(progressOf(line));
    return percents;
}

// Every whole percent from `first` to `last`, once each.
std::vector<int> percentsFrom(int first, int last) {
    std::vector<int> percents;
    for (int percent = first; percent <= last; ++percent) percents.push_back(percent);
    return percents;
}

class EncodeCli : public ::testing::Test {
  protected:
    testsupport::ScratchDir home;
    std::string media = home / "Media/Kestrel";
    std::string project = media + "/Cam-2008-05-17 14-03-22.proj";

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCli)) << kCli;
        fs::create_directories(media);
    }

    // `seconds` of sound and pictures every 50 ms.
    void writeSeconds(int seconds) {
        ProjectContent content;
        content.times = regularTimes(seconds * 20, kPeriod);
        content.sound = markedSound(size_t(seconds) * 8000);
        ASSERT_TRUE(writeProject(project, content));
    }
};

TEST_F(EncodeCli, EncodeRemovesTheFolderAndPrintsTheMoviePath) {
    writeSeconds(2);
    const CliRun r = runCli(home.path(), {"encode", project});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(project));
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), movies[0]);
    // Standard output is for scripts: progress lines and the result, no engine chatter.
    for (size_t i = 0; i + 1 < r.lines.size(); ++i)
        EXPECT_TRUE(isProgressLine(r.lines[i])) << r.lines[i];
    // Its first encoding: nothing is encoded again.
    EXPECT_NE(r.err.find("Encoding " + project), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Re-encoding"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Find format"), std::string::npos) << r.err;
    const movietest::Movie m = movietest::probeMovie(movies[0]);
    EXPECT_EQ(m.codecs(), (std::vector<std::string>{"mpeg4", "aac"}));
    EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
    // The settings the encode used were created under the scratch home.
    EXPECT_TRUE(fs::exists(media + "/.camera.d"));
}

// A settings file with a sound bit rate outside its table (a damaged or foreign file) must not
// give a movie without sound.
TEST_F(EncodeCli, DamagedSoundBitRateSettingStillGivesSound) {
    writeSeconds(2);
    AppConfig config = defaultAppConfig();
    config.audioBitrate = -1;
    std::vector<uint8_t> bytes(32);
    encodeAppConfig(config, bytes.data());
    testsupport::writeBytes(media + "/.camera.d", bytes);
    const CliRun r = runCli(home.path(), {"encode", project});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(movietest::probeMovie(movies[0]).codecs(),
              (std::vector<std::string>{"mpeg4", "aac"}));
}

// A kill -9 while encoding costs only what came after the last checkpoint: the next encoding
// keeps the movie up to it, as a Stop would have, and "--resume" encodes the rest; together the
// two movies hold every picture once and all the sound.
TEST_F(EncodeCli, KilledEncodingKeepsWhatItsLastCheckpointCovers) {
    writeSeconds(300);
    CAVStorageCheckpoint checkpoint;
    bool killed = false;
    runCli(home.path(), {"encode", project}, [&](const std::string& line, pid_t pid) {
        if (!killed && isProgressLine(line) && progressOf(line) < 90 &&
            CAVStorage_ReadCheckpoint(project.c_str(), &checkpoint) ==
                CAVStorageCheckpointRead::Read) {
            kill(pid, SIGKILL);
            killed = true;
        }
    });
    ASSERT_TRUE(killed);
    const std::vector<std::string> left = moviesIn(media);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], checkpoint.moviePath);
    EXPECT_GE(fs::file_size(left[0]), uintmax_t(checkpoint.movieBytes));
    EXPECT_GT(checkpoint.audioReadPos, 0);

    const CliRun resumed = runCli(home.path(), {"encode", "--resume", project});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_FALSE(fs::exists(project));
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 2u);
    ASSERT_FALSE(resumed.lines.empty());
    const std::string rest = resumed.lines.back();
    const std::string kept = movies[0] == rest ? movies[1] : movies[0];
    EXPECT_EQ(kept, checkpoint.moviePath.substr(0, checkpoint.moviePath.size() - 5));
    EXPECT_NE(resumed.err.find(kept), std::string::npos) << resumed.err;

    EXPECT_TRUE(movietest::decodesCleanly(kept));
    const double keptSound =
        movietest::number(movietest::probeMovie(kept).stream("audio"), "duration");
    const double restSound =
        movietest::number(movietest::probeMovie(rest).stream("audio"), "duration");
    EXPECT_GE(keptSound, double(checkpoint.soundSamples) / 8000.0 - 1e-3);
    EXPECT_GE(keptSound + restSound, 300.0 - 1e-6);
    EXPECT_LE(keptSound + restSound, 300.0 + 2 * 0.128 + 1e-6);
    const size_t keptPictures = movietest::packets(kept, "v:0").size();
    EXPECT_EQ(int(keptPictures), checkpoint.videoReadFrames);
    EXPECT_EQ(keptPictures + movietest::packets(rest, "v:0").size(), size_t(300 * 20));
}

// Two encodings of one project at once: the second is refused and changes nothing; the first
// finishes with everything.
TEST_F(EncodeCli, SecondEncodingOfTheSameProjectIsRefused) {
    writeSeconds(300);
    bool tried = false;
    CliRun second;
    const CliRun first =
        runCli(home.path(), {"encode", project}, [&](const std::string& line, pid_t) {
            if (!tried && isProgressLine(line) && progressOf(line) > 0) {
                second = runCli(home.path(), {"encode", project});
                tried = true;
            }
        });
    ASSERT_TRUE(tried);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("another recording or encoding"), std::string::npos) << second.err;
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_NEAR(movietest::number(movietest::probeMovie(movies[0]).stream("audio"), "duration"),
                300.0, 0.2);
    EXPECT_FALSE(fs::exists(project));
}

// Two encodings of two projects in the same second: two movies, neither written over the other.
TEST_F(EncodeCli, TwoEncodingsAtOnceGetTwoMovies) {
    writeSeconds(30);
    const std::string other = media + "/Cam-2008-05-17 14-03-23.proj";
    ProjectContent content;
    content.times = regularTimes(2 * 20, kPeriod);
    content.sound = markedSound(size_t(2) * 8000);
    ASSERT_TRUE(writeProject(other, content));
    bool started = false;
    CliRun second;
    const CliRun first =
        runCli(home.path(), {"encode", project}, [&](const std::string& line, pid_t) {
            if (!started && isProgressLine(line)) {
                started = true;
                second = runCli(home.path(), {"encode", other});
            }
        });
    ASSERT_TRUE(started);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 2u);
    std::vector<double> lengths;
    for (const std::string& m : movies)
        lengths.push_back(movietest::number(movietest::probeMovie(m).stream("audio"), "duration"));
    std::sort(lengths.begin(), lengths.end());
    EXPECT_NEAR(lengths[0], 2.0, 0.2);
    EXPECT_NEAR(lengths[1], 30.0, 0.2);
}

// A line for each whole percent, 100 last once the movie is complete, whatever the sizes of the
// job's steps: two seconds of sound are only five of them.
TEST_F(EncodeCli, ProgressIsPlainLinesWhenNotATerminal) {
    for (const int seconds : {2, 30}) {
        SCOPED_TRACE(seconds);
        writeSeconds(seconds);
        const CliRun r = runCli(home.path(), {"encode", project});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        EXPECT_EQ(r.out.find("\x1b"), std::string::npos);
        for (const std::string& line : r.lines)
            if (line.rfind("progress", 0) == 0) EXPECT_TRUE(isProgressLine(line)) << line;
        EXPECT_EQ(percentsShown(r.lines), percentsFrom(0, 100)) << r.out;
        EXPECT_EQ(r.lines.back(), moviesIn(media).back());
        for (const std::string& movie : moviesIn(media)) fs::remove(movie);
    }
}

// A project an earlier encoding left half-way (its resume point in info.dat) is encoded again
// from its beginning, and said so.
TEST_F(EncodeCli, EncodingFromTheBeginningAfterAResumePointSaysReEncoding) {
    writeSeconds(2);
    std::vector<uint8_t> info = testsupport::readBytes(project + "/info.dat");
    ASSERT_EQ(info.size(), 32u);
    const auto setField = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) info[at + i] = uint8_t(value >> (8 * i));
    };
    setField(24, 16000);  // one second of sound
    setField(28, 20);     // and its pictures
    testsupport::writeBytes(project + "/info.dat", info);
    const CliRun r = runCli(home.path(), {"encode", project});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Re-encoding " + project), std::string::npos) << r.err;
    EXPECT_EQ(percentsShown(r.lines), percentsFrom(0, 100)) << r.out;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_NEAR(movietest::number(movietest::probeMovie(movies[0]).stream("audio"), "duration"),
                2.0, 0.2);
}

TEST_F(EncodeCli, InterruptStopsWithAResumePointAndResumeFinishes) {
    // Five minutes of tiny pictures: long enough that the interrupt, sent at the first progress
    // line past 0 %, arrives while sound is left.
    writeSeconds(300);
    const auto audioBytes = fs::file_size(project + "/audio.dat");
    bool sent = false;
    const CliRun stopped =
        runCli(home.path(), {"encode", project}, [&](const std::string& line, pid_t pid) {
            if (!sent && isProgressLine(line) && progressOf(line) > 0 && progressOf(line) < 100) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << stopped.out;
    EXPECT_EQ(stopped.status, 2) << stopped.out;
    // Up to where it stopped, and no 100 for a movie that holds part of the project.
    const std::vector<int> stoppedPercents = percentsShown(stopped.lines);
    ASSERT_FALSE(stoppedPercents.empty());
    EXPECT_EQ(stoppedPercents, percentsFrom(0, stoppedPercents.back()));
    EXPECT_LT(stoppedPercents.back(), 100);
    ASSERT_TRUE(fs::exists(project + "/info.dat"));
    const auto [readPos, readFrames] = resumePoint(project);
    EXPECT_EQ(readPos % kStepBytes, 0);
    EXPECT_GT(readPos, 0);
    EXPECT_LT(uintmax_t(readPos), audioBytes);
    EXPECT_GE(readFrames, 1);
    const std::vector<std::string> first = moviesIn(media);
    ASSERT_EQ(first.size(), 1u);
    // The stopped movie is a whole movie, and the path is still printed.
    EXPECT_NE(stopped.out.find(first[0]), std::string::npos);
    EXPECT_TRUE(movietest::decodesCleanly(first[0]));

    const CliRun resumed = runCli(home.path(), {"encode", "--resume", project});
    EXPECT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_FALSE(fs::exists(project));
    EXPECT_NE(resumed.err.find("Finish the rest of " + project), std::string::npos) << resumed.err;
    // The lines start at the resume point, not again at 0.
    EXPECT_EQ(percentsShown(resumed.lines),
              percentsFrom(int(int64_t(readPos) * 100 / int64_t(audioBytes)), 100))
        << resumed.out;
    const std::vector<std::string> movies = moviesIn(media);
    ASSERT_EQ(movies.size(), 2u);
    double total = 0;
    for (const std::string& m : movies)
        total +=
            std::max(0.0, movietest::number(movietest::probeMovie(m).stream("audio"), "duration"));
    EXPECT_GE(total, 300.0 - 1e-6);
    EXPECT_LE(total, 300.0 + 2 * 0.128 + 1e-6);
}

// Folders the job cannot make a movie of: nothing happens to them, and standard error says why.
TEST_F(EncodeCli, RefusedFolderExitsWithOneAndStaysUntouched) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"frameBytes that do not fit the size",
         [&] {
             writeSeconds(1);
             std::vector<uint8_t> info = testsupport::readBytes(project + "/info.dat");
             info[12] ^= 0x40;
             testsupport::writeBytes(project + "/info.dat", info);
         },
         "refused"},
        // A kill in the first moments of a recording leaves the info block alone.
        {"nothing recorded",
         [&] {
             writeSeconds(1);
             for (const char* name : {"audio.dat", "audio-gain.dat", "video-1.dat"})
                 fs::remove(project + "/" + name);
         },
         "nothing to encode"},
        // info.dat of (1001, 1, 320, 640, 8000, 2, 0, 0) over forty 240 x 320 pictures.
        {"pictures of another size",
         [&] {
             ProjectContent content;
             content.width = 240;
             content.height = 320;
             content.times = regularTimes(40, kPeriod);
             content.sound = markedSound(16000);
             ASSERT_TRUE(writeProject(project, content));
             testsupport::writeBytes(project + "/info.dat",
                                     folder::infoBytes({1001, 1, 320, 640, 8000, 2, 0, 0}));
         },
         "do not fit the 1x320 pictures"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project);
        c.make();
        const auto before = folder::snapshot(project);

        const CliRun r = runCli(home.path(), {"encode", project});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(folder::snapshot(project), before);
        EXPECT_TRUE(moviesIn(media).empty());
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(project), std::string::npos) << r.err;
        // Nothing a script could take for a movie.
        for (const std::string& line : r.lines) EXPECT_TRUE(isProgressLine(line)) << line;
    }
}

TEST_F(EncodeCli, WhatIsNoProjectFolderIsRefused) {
    // A mistyped path must not become an empty movie, and a folder of other files must not
    // lose files that happen to carry a project's names.
    const std::string other = home / "Music";
    fs::create_directories(other);
    testsupport::writeBytes(other + "/audio-gain.dat", {1, 2, 3, 4});
    testsupport::writeBytes(home / "notes.txt", {'h', 'i'});
    const auto otherBefore = folder::snapshot(other);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said;  // on standard error: what was wrong
    };
    const Case cases[] = {
        {"no folder", {"encode"}, "no project folder named"},
        {"unknown option", {"encode", "--fast", project}, "unknown option --fast"},
        {"two folders", {"encode", project, project}, "one folder at a time"},
        {"missing folder", {"encode", home / "Missing.proj"}, "No such folder: "},
        {"a file", {"encode", home / "notes.txt"}, "Not a project folder: "},
        {"a folder without a project", {"encode", other}, "Not a project folder: " + other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = runCli(home.path(), c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "");  // nothing a script could take for a result
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(moviesIn(media).empty());
        EXPECT_FALSE(fs::exists(home / "Missing.proj"));
    }
    EXPECT_EQ(folder::snapshot(other), otherBefore);
    EXPECT_EQ(testsupport::readBytes(home / "notes.txt"), (std::vector<uint8_t>{'h', 'i'}));
}

// A full disk stands in as a file size limit. The cut movie is no movie: before the first
// checkpoint the recording behind it stays exactly as it was; after one, what the checkpoint
// covers is kept, as a crash there would have left it, and the project resumes behind it.
TEST_F(EncodeCli, AMovieThatCannotBeWrittenKeepsTheFolder) {
    for (const bool afterACheckpoint : {false, true}) {
        SCOPED_TRACE(afterACheckpoint ? "after a checkpoint" : "before any checkpoint");
        fs::remove_all(project);
        for (const std::string& m : moviesIn(media)) fs::remove(m);
        writeSeconds(20);
        const auto before = folder::snapshot(project);
        // 8 KiB take the movie's start but not its first eight seconds; 64 KiB take those.
        const std::string command =
            "trap '' XFSZ; ulimit -f " + std::string(afterACheckpoint ? "128" : "16") +
            "; HOME=" + movietest::quote(home.path()) + " exec " + movietest::quote(kCli) +
            " encode " + movietest::quote(project) + " >/dev/null 2>" +
            movietest::quote(home / "full.err");
        const int status = std::system(("sh -c " + movietest::quote(command)).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::vector<uint8_t> err = testsupport::readBytes(home / "full.err");
        const std::string said(err.begin(), err.end());
        EXPECT_NE(said.find("disk"), std::string::npos) << said;
        const std::vector<std::string> movies = moviesIn(media);
        if (!afterACheckpoint) {
            EXPECT_EQ(folder::snapshot(project), before);
            EXPECT_TRUE(movies.empty());
            continue;
        }
        ASSERT_EQ(movies.size(), 1u);
        EXPECT_TRUE(movies[0].ends_with(".mp4")) << movies[0];
        EXPECT_NE(said.find(movies[0]), std::string::npos) << said;
        EXPECT_TRUE(movietest::decodesCleanly(movies[0]));
        EXPECT_FALSE(fs::exists(project + "/encoding.dat"));
        // The recording itself is untouched; only its resume point moved behind the movie.
        auto after = folder::snapshot(project);
        for (const char* name : {"audio.dat", "audio-gain.dat", "video-1.dat"})
            EXPECT_TRUE(after.at(name) == before.at(name)) << name;
        const auto [readPos, readFrames] = resumePoint(project);
        EXPECT_GT(readPos, 0);
        EXPECT_EQ(int(movietest::packets(movies[0], "v:0").size()), readFrames);
        EXPECT_NEAR(movietest::number(movietest::probeMovie(movies[0]).stream("audio"), "duration"),
                    double(readPos) / kBytesPerSecond, 1e-3);
    }
}

}  // namespace
