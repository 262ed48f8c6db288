// Encoding one minute of the program's material (320x240 pictures at 20 per second, 8000 Hz mono
// sound duplicated to stereo, 600 + 32 kbit/s) through proc_1/proc_2/Encoder_Close, side by side
// with the ffmpeg command-line tool encoding the same raw files on one thread. Both read the raw
// files from disk. Prints Google Benchmark's table, then the medians with their ratio.
//
//   encoder_bench [--benchmark_repetitions=N] [--seconds=S]   (default 7 repetitions, 60 s)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_medians.h"
#include "config/encode_config.h"
#include "encoder/encoder.h"

namespace {

// Compares the encoder called inside this process with an ffmpeg child process on the same raw
// files. main() takes out its own option, has writeMaterial() create the files, and only then runs
// the two registered benchmarks, which find their input through the shared paths. Each leaves its
// CPU time in a counter and its movie's size in a map; the reporter collects the medians, and
// main() prints both sides with their ratio.
constexpr int kWidth = 320, kHeight = 240, kRate = 8000, kFps = 20;
constexpr int kPictureBytes = kWidth * kHeight * 3 / 2;
// 8000 / 20 = 400 samples per channel, times 2 channels and 2 bytes: 1600 bytes for each picture.
constexpr int kSoundBytesPerPicture = kRate / kFps * 2 * 2;  // stereo 16-bit
// Set by main() before the material is written, since it decides the length of the files.
int seconds = 60;

std::string workDir, videoPath, soundPath;
std::map<std::string, long long> outputBytes;

// A moving gradient with a bar and some grain, as a camera picture would be.
void makePicture(std::vector<uint8_t>& p, int n) {
    // The seed depends on the picture number alone, so picture n is the same in every run.
    uint32_t seed = 0x9E3779B9u * uint32_t(n + 1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits, 0 to 15, become grain from -8 to 7.
            const int grain = int(seed >> 28) - 8;
            const bool bar = ((x + 4 * n) % kWidth) < kWidth / 8;
            // Both cases stay within a byte: the bar is 217 to 232, the gradient 32 to 206. The
            // bar is 40 pixels wide, moves 4 to the left per picture and is back in place after 80
            // pictures, 4 s. The caller must have sized the buffer to kPictureBytes.
            p[size_t(y) * kWidth + x] =
                uint8_t(bar ? 225 + grain : 40 + (x + y + 2 * n) % 160 + grain);
        }
    // The quarter-size planes follow the brightness: u starts at byte 76800 and v at 96000.
    uint8_t* u = p.data() + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 4;
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            u[y * kWidth / 2 + x] = uint8_t(128 + 40 * std::sin((x + n) * 0.05));
            v[y * kWidth / 2 + x] = uint8_t(128 + 40 * std::cos((y - n) * 0.05));
        }
}

// Makes the work folder and both input files, one block of sound for each picture, so the two
// files end together. At 60 s that is 1200 pictures, about 138 MB.
bool writeMaterial() {
    // mkdtemp replaces the X letters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kestrel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    workDir = tmpl;
    videoPath = workDir + "/video.yuv";
    soundPath = workDir + "/sound.pcm";
    FILE* v = std::fopen(videoPath.c_str(), "wb");
    FILE* s = std::fopen(soundPath.c_str(), "wb");
    if (!v || !s) return false;
    std::vector<uint8_t> picture(kPictureBytes);
    std::vector<int16_t> sound(kSoundBytesPerPicture / 2);
    for (int i = 0; i < seconds * kFps; ++i) {
        makePicture(picture, i);
        std::fwrite(picture.data(), 1, picture.size(), v);
        for (size_t k = 0; k < sound.size() / 2; ++k) {
            // Time runs on across blocks, so the tones have no jump at a picture's edge: picture
            // 2, sample 10 is sample 810, at 0.10125 s.
            const double t = double(int64_t(i) * int64_t(sound.size() / 2) + int64_t(k)) / kRate;
            // The two tones add up to 10000 at most, well inside 16 bits.
            const auto mono = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * t) +
                                                  2000 * std::sin(2 * M_PI * 1234 * t)));
            sound[2 * k] = sound[2 * k + 1] = mono;
        }
        std::fwrite(sound.data(), 2, sound.size(), s);
    }
    return std::fclose(v) == 0 && std::fclose(s) == 0;
}

// The size in bytes, or -1 when the file cannot be examined.
long long fileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// User plus system time of this process or of its ended children, in seconds.
double cpuSeconds(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The encoder, fed the way a project encode feeds it: each picture after its period's sound.
void BM_KestrelEncoder(benchmark::State& state) {
    Encoder_SetTrace();  // what the application installs; not verbose, the log drops the lines
    const std::string out = workDir + "/kestrel.mp4";
    std::vector<uint8_t> picture(kPictureBytes);
    std::vector<int16_t> sound(kSoundBytesPerPicture / 2);
    // Taken after the setup above, so the difference covers the loop: opening and reading the
    // files, encoding and closing.
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        FILE* v = std::fopen(videoPath.c_str(), "rb");
        FILE* s = std::fopen(soundPath.c_str(), "rb");
        EncoderSettings settings{fr_index, 2};
        EncoderTarget target{};
        std::snprintf(target.fileName, sizeof target.fileName, "%s", out.c_str());
        target.frameWidth = kWidth;
        target.frameHeight = kHeight;
        target.hasVideo = target.hasAudio = 1;
        MovieEncoder movie;
        // Zero from proc_1 means the movie was opened; it is not called when an input file is
        // missing.
        if (!v || !s || proc_1(movie, &settings, &target, kRate, 1, 600, 32, 0, 1) != 0) {
            state.SkipWithError("cannot open");
            break;
        }
        // Ends at the first incomplete block. After the last picture the sound read comes up
        // short, so no picture is read and nothing partial is encoded.
        for (int64_t i = 0;; ++i) {
            if (std::fread(sound.data(), 1, kSoundBytesPerPicture, s) !=
                    size_t(kSoundBytesPerPicture) ||
                std::fread(picture.data(), 1, kPictureBytes, v) != size_t(kPictureBytes))
                break;
            proc_2(movie, nullptr, 0, 0, 0, 0, sound.data(), kSoundBytesPerPicture);
            proc_2(movie, picture.data(), i, 1, kWidth, kHeight, nullptr, 0);
        }
        // Inside the timed loop, so finishing the movie counts as part of the encode, as it does
        // for ffmpeg.
        Encoder_Close(movie, 1);
        std::fclose(v);
        std::fclose(s);
    }
    // MedianReporter looks this counter up by name. It is the total over the loop, which is one
    // encode because main() fixes the iterations at 1.
    state.counters["cpu_s"] = cpuSeconds(RUSAGE_SELF) - cpu0;
    outputBytes["kestrel"] = fileBytes(out);
}

std::string cliCommand() {
    const std::string out = workDir + "/cli.mp4";
    // Thread limits are given for each input and for the output. The size and rates repeat the
    // constants above and must follow them. main() prints this same text as the peer's
    // description.
    return "ffmpeg -nostdin -hide_banner -v error -y -filter_threads 1"
           " -threads 1 -f rawvideo -pix_fmt yuv420p -s 320x240 -r 20 -i " +
           videoPath + " -threads 1 -f s16le -ar 8000 -ac 2 -i " + soundPath +
           " -threads 1 -c:v mpeg4 -b:v 600k -c:a aac -b:a 32k " + out;
}

void BM_FfmpegCli(benchmark::State& state) {
    const std::string cmd = cliCommand();
    // Children count here once they have been waited for, which std::system does; the shell's own
    // small share is included.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        const int rc = std::system(cmd.c_str());
        // Covers a child that could not be made, one ended by a signal and a nonzero status, such
        // as the shell's 127 for a command it cannot find.
        if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.counters["cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    outputBytes["ffmpeg"] = fileBytes(workDir + "/cli.mp4");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Kept out of the list handed to Google Benchmark. "--seconds=0" or a value that is no
        // number becomes 1. The program's name stays first, as initialize() inserts its option
        // behind it.
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            seconds = std::max(1, std::atoi(argv[i] + 10));
            continue;
        }
        args.push_back(argv[i]);
    }
    benchmedians::initialize(args, 7);

    if (!writeMaterial()) {
        std::fprintf(stderr, "cannot write the raw material\n");
        return 1;
    }
    // One encode per repetition, timed by the wall clock. The name given here is the key under
    // which the medians are read below.
    benchmark::RegisterBenchmark("BM_KestrelEncoder", BM_KestrelEncoder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_FfmpegCli", BM_FfmpegCli)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmedians::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // A benchmark that did not run, for example because of a filter, has no entry, and the lookup
    // gives 0.
    const double ours = reporter.medianSeconds["BM_KestrelEncoder"];
    const double peer = reporter.medianSeconds["BM_FfmpegCli"];
    std::printf("\n%d s of 320x240 pictures at 20/s and 8000 Hz stereo sound, 600 + 32 kbit/s\n",
                seconds);
    std::printf("peer: %s\n\n", cliCommand().c_str());
    const double oursCpu = reporter.medianCpu["BM_KestrelEncoder"];
    const double peerCpu = reporter.medianCpu["BM_FfmpegCli"];
    std::printf("| encoder | median wall time (s) | median CPU time (s) | movie bytes |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| proc_1/proc_2/Encoder_Close | %.3f | %.3f | %lld |\n", ours, oursCpu,
                outputBytes["kestrel"]);
    std::printf("| ffmpeg CLI, -threads 1 | %.3f | %.3f | %lld |\n", peer, peerCpu,
                outputBytes["ffmpeg"]);
    // Leaves the ratios out when the peer has no figures, which would mean dividing by zero.
    if (peer > 0 && peerCpu > 0)
        std::printf("\nratio ours / CLI: wall %.3f (target <= 1.0), CPU %.3f\n", ours / peer,
                    oursCpu / peerCpu);

    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return 0;
}
