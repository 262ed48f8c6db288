// kestrel-cli encode of a 60 s 320 x 240 project against the ffmpeg command line encoding the
// same pictures and sound from raw files (one thread, MPEG-4 video at 600 kbit/s, AAC at
// 32 kbit/s, stereo 8000 Hz, the index at the front as every movie of Kestrel's), in one run,
// alternating which goes first; then kestrel-cli's peak memory for a 10-minute project against a
// 1-minute one (ffmpeg's alongside). Wall times are medians of the repetitions; memory is the
// child's maximum resident set.
//
//   encode_job_bench [--reps N] [--skip-memory] [--dir DIR]
//
// The projects are written by the store as a recording writes them; the raw files hold the
// very same pictures and samples. DIR (default: the system's temporary directory) needs about
// 3 GB free for the memory part.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_material.h"
#include "bench/child_runs.h"
#include "config/app_config.h"
#include "store/cavstorage.h"

namespace fs = std::filesystem;

namespace {

using benchmaterial::kHeight;
using benchmaterial::kRate;
using benchmaterial::kWidth;
using benchmaterial::paint;
using benchmaterial::sound;
using benchruns::median;
using benchruns::Run;

// Measures kestrel-cli against ffmpeg as child processes on the same generated pictures and sound.
// prepare() writes a project and matching raw files for one length; runKestrel() and runFfmpeg()
// each start one child and return its times and peak memory. main() repeats the pair with the
// order swapped every other time, prints the medians, then compares peak memory for 60 s and 600 s
// of input. A project is encoded from a fresh copy, so the one prepare() wrote stays unchanged
// between runs.
constexpr int kFps = 20;
// 500000 units of 100 ns are 50 ms, one picture at kFps = 20; the two constants must change
// together.
constexpr int64_t kPeriod = 500000;  // 100 ns units
const std::string kCli = KESTREL_BINARY_DIR "/bin/kestrel-cli";

// Writes the project through the store: all the sound first, then the pictures. False when the
// store cannot be opened or takes fewer bytes than it was given.
bool writeProject(const std::string& folder, int seconds) {
    // Passed as the length of paint()'s buffer, which holds 115200 bytes, so the product must not
    // come out larger than that.
    const int32_t bytes = int32_t(float(kWidth * kHeight) * VIDEO_BPP);
    CAVStorage* s = CAVStorage_Init(folder.c_str(), kWidth, kHeight, bytes, kRate, 2, 0, 0);
    if (!s) return false;
    const std::vector<int16_t> samples = sound(seconds);
    bool ok = true;
    // Blocks of 4096 samples, 8192 bytes. 60 s is 480000 samples: 117 full blocks and a last one
    // of 768 samples, 1536 bytes.
    for (size_t at = 0; at < samples.size(); at += 4096) {
        const int32_t n = int32_t(std::min<size_t>(4096, samples.size() - at)) * 2;
        // After one failure the && keeps further store calls from being made, yet the function
        // still reaches the closing calls below.
        ok = ok && CAVStorage_PutAudioData(s, samples.data() + at, n, 2000) == n;
    }
    std::vector<uint8_t> picture;
    // For 60 s this gives 1200 pictures, stamped from 0 to 1199 * 500000 = 599500000, which is
    // 59.95 s.
    for (int n = 0; n < seconds * kFps; ++n) {
        paint(picture, n);
        ok = ok &&
             CAVStorage_WriteVideoData(s, int64_t(n) * kPeriod, bytes, picture.data()) == bytes;
    }
    // Reached after a failed write too, so an opened store is closed either way; the handle is not
    // usable after the second call.
    CAVStorage_SaveGain(s);
    CAVStorage_Deinit(s);
    return ok;
}

// Writes bare planes and bare mono samples without any header, so runFfmpeg() has to state size,
// pixel format and rates itself.
bool writeRaw(const std::string& video, const std::string& audio, int seconds) {
    std::ofstream v(video, std::ios::binary), a(audio, std::ios::binary);
    std::vector<uint8_t> picture;
    for (int n = 0; n < seconds * kFps; ++n) {
        paint(picture, n);
        v.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
    }
    const std::vector<int16_t> samples = sound(seconds);  // little-endian host
    a.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    return bool(v) && bool(a);
}

// Length of a movie's streams, as ffprobe reports them, for the table's sanity line.
std::string probe(const std::string& movie) {
    // ffprobe prints one line per stream; tr joins them so that the answer fits on one line of the
    // table. With no output from the command the result is an empty string.
    const std::string cmd =
        "ffprobe -v error -show_entries stream=codec_name,duration,bit_rate "
        "-of csv=p=0 '" +
        movie + "' 2>/dev/null | tr '\\n' ' '";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Looks at the folder itself, not into subfolders, and in no particular order. The list is
// complete before it is returned, so a caller may delete the files while walking it.
std::vector<std::string> movies(const std::string& dir) {
    std::vector<std::string> m;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".mp4") m.push_back(e.path().string());
    return m;
}

// Paths for one input length. home and media depend on the root alone and are therefore shared by
// both lengths; the other paths carry the name.
struct Contenders {
    std::string home, media, pristine, folder, video, audio, ffOut;
};

// Ends the program when the inputs cannot be written, so a returned value has its inputs on disk.
// The folder path is only named here; runKestrel() creates it.
Contenders prepare(const std::string& root, const std::string& name, int seconds) {
    Contenders c;
    c.home = root + "/home";
    c.media = c.home + "/Media/Kestrel";
    fs::create_directories(c.media);
    c.pristine = root + "/" + name + ".proj";
    c.folder = c.media + "/" + name + ".proj";
    c.video = root + "/" + name + ".yuv";
    c.audio = root + "/" + name + ".s16";
    c.ffOut = root + "/" + name + "-ffmpeg.mp4";
    if (!writeProject(c.pristine, seconds) || !writeRaw(c.video, c.audio, seconds)) {
        std::fprintf(stderr, "could not write the %s inputs in %s\n", name.c_str(), root.c_str());
        std::exit(1);
    }
    return c;
}

// Replaces the working copy before the encode, so leftovers of an earlier run cannot change the
// work. The copying is not in the figures, because benchruns::run() starts its clock afterwards.
// Unless keepMovie is set, the .mp4 files in the media folder are deleted, whichever length they
// came from.
Run runKestrel(const Contenders& c, bool keepMovie) {
    fs::remove_all(c.folder);
    fs::copy(c.pristine, c.folder, fs::copy_options::recursive);
    const Run r = benchruns::run({kCli, "encode", c.folder}, {"HOME=" + c.home});
    if (!keepMovie)
        for (const std::string& m : movies(c.media)) fs::remove(m);
    return r;
}

Run runFfmpeg(const Contenders& c) {
    // Options before an -i describe that input, those after the last input the output: the sound
    // is read as mono and written as stereo. The literal size and rates must agree with kWidth,
    // kHeight, kFps and kRate. The output is overwritten by each run.
    return benchruns::run(
        {"ffmpeg",   "-nostdin",  "-v",         "error",    "-y",      "-f",
         "rawvideo", "-pix_fmt",  "yuv420p",    "-s",       "320x240", "-r",
         "20",       "-i",        c.video,      "-f",       "s16le",   "-ar",
         "8000",     "-ac",       "1",          "-i",       c.audio,   "-map",
         "0:v",      "-map",      "1:a",        "-threads", "1",       "-filter_threads",
         "1",        "-c:v",      "mpeg4",      "-b:v",     "600k",    "-c:a",
         "aac",      "-b:a",      "32k",        "-ac",      "2",       "-ar",
         "8000",     "-movflags", "+faststart", c.ffOut},
        {"HOME=" + c.home});
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    bool memory = true;
    std::string base = fs::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        // At least one repetition: "--reps 0" and "--reps abc" both become 1. "--reps" as the last
        // word has no value and ends in the usage text.
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--skip-memory"))
            memory = false;
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            base = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: encode_job_bench [--reps N] [--skip-memory] [--dir DIR]\n");
            return 2;
        }
    }
    const std::string root = benchruns::makeRunFolder(base, "kestrel-encode-bench");
    if (root.empty()) return 1;

    std::printf("writing the 60 s project and raw files in %s\n", root.c_str());
    std::fflush(stdout);
    const Contenders minute = prepare(root, "minute", 60);

    std::vector<double> kestrelTimes, ffmpegTimes, pairRatios;
    std::vector<double> kestrelCpu, ffmpegCpu, kestrelRss, ffmpegRss;
    for (int rep = 0; rep < reps; ++rep) {
        Run k, f;
        // With 5 repetitions kestrel-cli goes first in three and ffmpeg in two. Only the last
        // repetition keeps its movie, for the probe below.
        if (rep % 2 == 0) {
            k = runKestrel(minute, rep == reps - 1);
            f = runFfmpeg(minute);
        } else {
            f = runFfmpeg(minute);
            k = runKestrel(minute, rep == reps - 1);
        }
        // Checked before the division below: a child that could not be started has 0 seconds.
        if (!k.ok || !f.ok) {
            std::fprintf(stderr, "a run failed (kestrel-cli %d, ffmpeg %d)\n", k.ok, f.ok);
            return 1;
        }
        kestrelTimes.push_back(k.seconds);
        ffmpegTimes.push_back(f.seconds);
        pairRatios.push_back(k.seconds / f.seconds);
        kestrelCpu.push_back(k.cpuSeconds);
        ffmpegCpu.push_back(f.cpuSeconds);
        kestrelRss.push_back(double(k.maxRssKb));
        ffmpegRss.push_back(double(f.maxRssKb));
        std::printf("  rep %d: kestrel-cli %.3f s (cpu %.3f), ffmpeg %.3f s (cpu %.3f)\n", rep + 1,
                    k.seconds, k.cpuSeconds, f.seconds, f.cpuSeconds);
        std::fflush(stdout);
    }
    // Must come before the memory part, whose runs delete the movies in this folder.
    const std::vector<std::string> made = movies(minute.media);
    std::printf("\nkestrel-cli movie: %s\nffmpeg movie:      %s\n",
                made.empty() ? "(none)" : probe(made[0]).c_str(), probe(minute.ffOut).c_str());

    // Each repetition runs the two back to back, so the median of the per-repetition ratios
    // is the figure least moved by other work on the machine.
    const double k = median(kestrelTimes), f = median(ffmpegTimes);
    const double kc = median(kestrelCpu), fc = median(ffmpegCpu);
    std::printf("\n60 s project, 320x240 at 20 fps, 8000 Hz; medians of %d runs\n", reps);
    std::printf("%-30s %9s %11s %9s %11s %9s\n", "contender", "wall (s)", "wall ratio", "cpu (s)",
                "cpu ratio", "RSS (MB)");
    // The child's peak is in kilobytes, hence the division by 1024.
    std::printf("%-30s %9.3f %11.3f %9.3f %11.3f %9.1f\n", "kestrel-cli encode", k,
                median(pairRatios), kc, kc / fc, median(kestrelRss) / 1024);
    std::printf("%-30s %9.3f %11.3f %9.3f %11.3f %9.1f\n", "ffmpeg -threads 1 (raw input)", f, 1.0,
                fc, 1.0, median(ffmpegRss) / 1024);
    // The two ratios can differ: times 2, 3, 8 against 4, 2, 10 give pair ratios 0.5, 1.5, 0.8
    // with median 0.8, while the medians 3 and 4 give 0.75.
    std::printf("(wall ratio: median of the per-run ratios; ratio of the medians %.3f)\n", k / f);

    if (memory) {
        std::printf("\nwriting the 10-minute project and raw files\n");
        std::fflush(stdout);
        const Contenders ten = prepare(root, "tenminutes", 600);
        const int memReps = 3;
        std::vector<double> k1, k10, f1, f10;
        for (int rep = 0; rep < memReps; ++rep) {
            // Each figure belongs to its own child, so the runs do not raise one another's peak.
            // Order matters little here, as no times are compared.
            const Run a = runKestrel(minute, false), b = runKestrel(ten, false);
            const Run c = runFfmpeg(minute), d = runFfmpeg(ten);
            if (!a.ok || !b.ok || !c.ok || !d.ok) {
                std::fprintf(stderr, "a memory run failed\n");
                return 1;
            }
            k1.push_back(double(a.maxRssKb));
            k10.push_back(double(b.maxRssKb));
            f1.push_back(double(c.maxRssKb));
            f10.push_back(double(d.maxRssKb));
        }
        std::printf("\npeak memory (max RSS, median of %d runs)\n", memReps);
        std::printf("%-36s %10s %10s %12s\n", "contender", "1 min (MB)", "10 min (MB)",
                    "10 min / 1");
        // A last column near 1 means that peak memory does not grow with the length of the
        // project; near 10 it would grow in step with it.
        std::printf("%-36s %10.1f %10.1f %12.3f\n", "kestrel-cli encode", median(k1) / 1024,
                    median(k10) / 1024, median(k10) / median(k1));
        std::printf("%-36s %10.1f %10.1f %12.3f\n", "ffmpeg -threads 1 (raw input)",
                    median(f1) / 1024, median(f10) / 1024, median(f10) / median(f1));
    }
    // With the error code given, a failed removal does not throw, and the results already printed
    // still end in status 0.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
