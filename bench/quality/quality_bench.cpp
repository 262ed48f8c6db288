// The picture each byte of a movie buys: for both store shapes (320 x 240 and 240 x 320, 20
// pictures a second) and each "Image quality" row, kestrel-cli encode of a project folder against
// the ffmpeg command line's MPEG-4 video at its defaults at the same bit rate (one thread, the
// same sound), in one run. Both movies are judged against the source pictures by ffmpeg's psnr
// and ssim filters; the table gives PSNR-Y, SSIM, the video's bytes and the encoding's CPU time
// per second of movie, each against the peer's, and whether Kestrel's movie declares the Simple
// Profile and decodes without a single error.
//
//   quality_bench [--seconds S] [--reps N] [--seed K] [--dir DIR]
//
// The footage is made at run time by the ffmpeg command line from its own sources (a panning
// fractal, a game of life in soft colours, a moving test card, a little grain) into raw files in
// a temporary folder under DIR (default: the system's), the same for the same K (the game's first
// grid and the grain), written into a project folder by the store as a recording writes one. CPU
// times are medians of the repetitions, the two taking turns at going first; the movies' figures
// are the same at every repetition.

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

#include "bench/child_runs.h"
#include "config/app_config.h"
#include "store/cavstorage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = 20;
constexpr int kRate = 8000;
constexpr int64_t kPeriod = 10000000 / kFps;  // 100 ns units
const std::string kCli = KESTREL_BINARY_DIR "/bin/kestrel-cli";

struct Shape {
    int width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// The footage's filter graph: a fractal panned over, under a game of life grown soft by scaling,
// a test card crossing and bobbing, and grain that changes every picture.
std::string footageGraph(const Shape& s, int seconds, int seed) {
    const auto n = [](int v) { return std::to_string(v); };
    const std::string w = n(s.width), h = n(s.height), fps = n(kFps), k = n(seed);
    const std::string cw = n(s.width * 9 / 20), ch = n(s.height * 9 / 20);
    std::string g = "mandelbrot=s=" + n(s.width * 3 / 2) + "x" + n(s.height * 3 / 2);
    g += ":r=" + fps + ":start_scale=1.2:end_scale=0.2:end_pts=" + n(seconds * 5 / 2);
    g += ":maxiter=200,crop=" + w + ":" + h + ":'(" + w + "/4)*(1+sin(t*0.5))'";
    g += ":'(" + h + "/4)*(1+cos(t*0.37))',gblur=sigma=0.7,eq=saturation=0.55[bg];";
    g += "life=s=" + n(s.width / 4) + "x" + n(s.height / 4) + ":r=" + fps + ":seed=" + k;
    g += ":mold=10:ratio=0.15:death_color=#202830:life_color=#e0d0b0:mold_color=#507040";
    g += ",scale=" + w + ":" + h + ":flags=bicubic,format=yuv420p[lf];";
    g += "[bg][lf]blend=all_mode=normal:all_opacity=0.3,format=yuv420p[mix];";
    g += "testsrc2=s=" + cw + "x" + ch + ":r=" + fps + ",format=yuv420p[card];";
    g += "[mix][card]overlay=x='mod(t*37," + w + "+" + cw + ")-" + cw + "'";
    g += ":y='(" + h + "/3)+(" + h + "/6)*sin(t*0.8)'";
    g += ",noise=alls=3:allf=t:all_seed=" + k + ",format=yuv420p[out]";
    return g;
}

bool makeFootage(const Shape& s, int seconds, int seed, const std::string& path) {
    return benchruns::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex",
                           footageGraph(s, seconds, seed), "-map", "[out]", "-t",
                           std::to_string(seconds), "-f", "rawvideo", path})
        .ok;
}

// Speech-like sound: a tone gliding up and down with a little noise.
bool makeSound(int seconds, const std::string& path) {
    return benchruns::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "aevalsrc='0.12*sin(2*PI*(300+200*sin(1.3*t))*t)+0.004*(random(0)-0.5)'"
                           ":s=8000:d=" +
                               std::to_string(seconds),
                           "-ac", "1", "-f", "s16le", path})
        .ok;
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The raw pictures and sound written into a project folder by the store, each picture at its
// own period, as a recording leaves them.
bool writeProject(const std::string& folder, const Shape& s, const std::string& video,
                  const std::string& sound) {
    const int32_t bytes = int32_t(float(s.width * s.height) * VIDEO_BPP);
    CAVStorage* store = CAVStorage_Init(folder.c_str(), s.width, s.height, bytes, kRate, 2, 0, 0);
    if (!store) return false;
    const std::vector<char> samples = readAll(sound);
    bool ok = !samples.empty();
    for (size_t at = 0; ok && at < samples.size(); at += 8192) {
        const int32_t n = int32_t(std::min<size_t>(8192, samples.size() - at));
        ok = CAVStorage_PutAudioData(store, samples.data() + at, n, 2000) == n;
    }
    std::ifstream pictures(video, std::ios::binary);
    std::vector<uint8_t> picture = std::vector<uint8_t>(size_t(bytes));
    for (int64_t n = 0; ok && pictures.read(reinterpret_cast<char*>(picture.data()), bytes); ++n)
        ok = CAVStorage_WriteVideoData(store, n * kPeriod, bytes, picture.data()) == bytes;
    CAVStorage_SaveGain(store);
    CAVStorage_Deinit(store);
    return ok;
}

// A shell command's standard output and error together.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

double after(const std::string& text, const std::string& key) {
    const size_t at = text.rfind(key);
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + key.size());
}

// What the independent reader says of a movie against its source pictures.
struct Judgement {
    double psnrY = NAN, ssim = NAN;
    long long videoBytes = 0, pictures = 0;
    std::string profile;  // the video stream's profile and level
    bool decodesCleanly = false;
};

Judgement judge(const std::string& movie, const Shape& s, const std::string& source) {
    Judgement j;
    // Picture by picture, whatever each file's timestamps: both hold one picture a period.
    const std::string rate = std::to_string(kFps);
    const std::string graph = "[0:v]setpts=N/" + rate + "/TB[a];[1:v]setpts=N/" + rate +
                              "/TB[b];[a]split[a1][a2];[b]split[b1][b2];"
                              "[a1][b1]psnr=shortest=1;[a2][b2]ssim=shortest=1";
    const std::string scores = capture(
        "ffmpeg -nostdin -hide_banner -i " + quote(movie) + " -f rawvideo -pix_fmt yuv420p -s " +
        s.name() + " -r " + rate + " -i " + quote(source) + " -lavfi '" + graph + "' -f null -");
    j.psnrY = after(scores, "PSNR y:");
    j.ssim = after(scores, "All:");
    const std::string sizes = capture(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "packet=size -of csv=p=0 " +
        quote(movie));
    for (size_t at = 0; at < sizes.size();) {
        const size_t end = sizes.find('\n', at);
        j.videoBytes += std::atoll(sizes.c_str() + at);
        ++j.pictures;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::string profile = capture(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=profile,level -of csv=p=0 " +
        quote(movie));
    std::replace(profile.begin(), profile.end(), ',', ' ');
    profile.erase(std::remove(profile.begin(), profile.end(), '\n'), profile.end());
    j.profile = profile;
    j.decodesCleanly =
        capture("ffmpeg -nostdin -v error -i " + quote(movie) + " -f null -").empty();
    return j;
}

struct Contest {
    Shape shape;
    int row = 0;
    int kbps = 0;
    std::vector<double> kestrelCpu, peerCpu;
    Judgement kestrel, peer;
};

struct Place {
    std::string root, home, media, footage, sound, pristine;
};

// kestrel-cli encode of a fresh copy of the project at the row's quality; the movie is moved to
// `keep`.
benchruns::Run runKestrel(const Place& p, const std::string& keep) {
    const std::string folder = p.media + "/quality.proj";
    fs::remove_all(folder);
    fs::copy(p.pristine, folder, fs::copy_options::recursive);
    benchruns::Run r = benchruns::run({kCli, "encode", folder}, {"HOME=" + p.home});
    for (const auto& e : fs::directory_iterator(p.media))
        if (e.path().extension() == ".mp4") fs::rename(e.path(), keep);
    r.ok = r.ok && fs::exists(keep);
    return r;
}

benchruns::Run runPeer(const Place& p, const Shape& s, int kbps, int audioKbps,
                       const std::string& out) {
    return benchruns::run({"ffmpeg",
                           "-nostdin",
                           "-v",
                           "error",
                           "-y",
                           "-f",
                           "rawvideo",
                           "-pix_fmt",
                           "yuv420p",
                           "-s",
                           s.name(),
                           "-r",
                           "20",
                           "-i",
                           p.footage,
                           "-f",
                           "s16le",
                           "-ar",
                           "8000",
                           "-ac",
                           "1",
                           "-i",
                           p.sound,
                           "-map",
                           "0:v",
                           "-map",
                           "1:a",
                           "-threads",
                           "1",
                           "-filter_threads",
                           "1",
                           "-c:v",
                           "mpeg4",
                           "-b:v",
                           std::to_string(kbps) + "k",
                           "-c:a",
                           "aac",
                           "-b:a",
                           std::to_string(audioKbps) + "k",
                           "-ac",
                           "2",
                           "-ar",
                           "8000",
                           "-movflags",
                           "+faststart",
                           out},
                          {"HOME=" + p.home});
}

bool prepare(Place& p, const Shape& s, int seconds, int seed) {
    const std::string n = s.name();
    p.footage = p.root + "/" + n + ".yuv";
    p.sound = p.root + "/sound.s16";
    p.pristine = p.root + "/" + n + ".proj";
    return (fs::exists(p.sound) || makeSound(seconds, p.sound)) &&
           makeFootage(s, seconds, seed, p.footage) &&
           writeProject(p.pristine, s, p.footage, p.sound);
}

void printTable(const std::vector<Contest>& contests, int seconds, int reps) {
    std::printf(
        "\n%d s of footage a shape, CPU medians of %d runs; ffmpeg: -c:v mpeg4 -b:v RATE "
        "-threads 1, the same AAC sound\n\n",
        seconds, reps);
    std::printf(
        "| shape | row | kbit/s | PSNR-Y | peer | diff dB | SSIM | peer | diff | video "
        "bytes | peer | ratio | CPU s per s | peer | ratio | x real time | targets |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Contest& c : contests) {
        const Judgement& k = c.kestrel;
        const Judgement& f = c.peer;
        const double kc = benchruns::median(c.kestrelCpu) / seconds;
        const double fc = benchruns::median(c.peerCpu) / seconds;
        const double dp = k.psnrY - f.psnrY, ds = k.ssim - f.ssim;
        const double br = double(k.videoBytes) / double(f.videoBytes);
        std::string met;
        met += dp >= 1.0 ? "psnr ok" : "psnr short";
        met += ds >= 0 ? ", ssim ok" : ", ssim low";
        met += br <= 1.0 ? ", bytes ok" : ", bytes over";
        std::printf(
            "| %s | %d | %d | %.2f | %.2f | %+.2f | %.4f | %.4f | %+.4f | %lld | %lld | "
            "%.3f | %.4f | %.4f | %.2f | %.0f | %s |\n",
            c.shape.name().c_str(), c.row, c.kbps, k.psnrY, f.psnrY, dp, k.ssim, f.ssim, ds,
            k.videoBytes, f.videoBytes, br, kc, fc, kc / fc, 1.0 / kc, met.c_str());
    }
    std::printf(
        "\nKestrel's movies: bytes for a minute of this footage (scaled from %d s), and "
        "what the reader says\n\n",
        seconds);
    std::printf(
        "| shape | row | label | video bytes per minute | peer's | pictures | profile "
        "level | decodes cleanly |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Contest& c : contests)
        std::printf("| %s | %d | %s | %.0f | %.0f | %lld of %d | %s | %s |\n",
                    c.shape.name().c_str(), c.row, IMAGE_QUALITY_LABELS[c.row],
                    double(c.kestrel.videoBytes) * 60.0 / seconds,
                    double(c.peer.videoBytes) * 60.0 / seconds, c.kestrel.pictures, seconds * kFps,
                    c.kestrel.profile.c_str(), c.kestrel.decodesCleanly ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, reps = 3, seed = 1;
    std::string base = fs::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            base = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: quality_bench [--seconds S] [--reps N] [--seed K] [--dir DIR]\n");
            return 2;
        }
    }
    Place place;
    place.root = benchruns::makeRunFolder(base, "kestrel-quality-bench");
    if (place.root.empty()) return 1;
    place.home = place.root + "/home";
    // The settings file of the program run as a child is this HOME's.
    setenv("HOME", place.home.c_str(), 1);
    fs::create_directories(place.home);
    createMediaDirectories();
    place.media = mediaDirectory();

    std::vector<Contest> contests;
    for (const Shape shape : {Shape{320, 240}, Shape{240, 320}}) {
        std::printf("making %d s of %s footage in %s\n", seconds, shape.name().c_str(),
                    place.root.c_str());
        std::fflush(stdout);
        if (!prepare(place, shape, seconds, seed)) {
            std::fprintf(stderr, "could not make the %s footage and project\n",
                         shape.name().c_str());
            return 1;
        }
        for (int row = 0; row < IMAGE_QUALITY_COUNT; ++row) {
            AppConfig config = defaultAppConfig();
            config.imageQuality = row;
            if (!saveAppConfig(config, settingsFilePath())) {
                std::fprintf(stderr, "could not write %s\n", settingsFilePath().c_str());
                return 1;
            }
            Contest c;
            c.shape = shape;
            c.row = row;
            c.kbps = videoKbpsForQuality(row);
            const std::string tag = place.root + "/" + shape.name() + "-" + std::to_string(row);
            const std::string ours = tag + "-kestrel.mp4", theirs = tag + "-ffmpeg.mp4";
            for (int rep = 0; rep < reps; ++rep) {
                benchruns::Run k, f;
                if (rep % 2 == 0) {
                    k = runKestrel(place, ours);
                    f = runPeer(place, shape, c.kbps, config.audioBitrate, theirs);
                } else {
                    f = runPeer(place, shape, c.kbps, config.audioBitrate, theirs);
                    k = runKestrel(place, ours);
                }
                if (!k.ok || !f.ok) {
                    std::fprintf(stderr, "%s row %d: a run failed (kestrel-cli %d, ffmpeg %d)\n",
                                 shape.name().c_str(), row, k.ok, f.ok);
                    return 1;
                }
                c.kestrelCpu.push_back(k.cpuSeconds);
                c.peerCpu.push_back(f.cpuSeconds);
            }
            c.kestrel = judge(ours, shape, place.footage);
            c.peer = judge(theirs, shape, place.footage);
            std::printf(
                "  %s row %d (%d kbit/s): PSNR-Y %.2f against %.2f, %lld against %lld "
                "bytes\n",
                shape.name().c_str(), row, c.kbps, c.kestrel.psnrY, c.peer.psnrY,
                c.kestrel.videoBytes, c.peer.videoBytes);
            std::fflush(stdout);
            contests.push_back(c);
        }
    }
    printTable(contests, seconds, reps);
    std::error_code ec;
    fs::remove_all(place.root, ec);
    return 0;
}
