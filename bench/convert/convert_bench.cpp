// The conversion at the capture sizes, side by side with libyuv's ARGBToI420, libswscale
// (BGR0 to YUV420P, bilinear) and a memcpy of the source as the floor; also each of our paths
// on its own. After the usual output a table gives each time against libyuv's in the same run
// (medians when run with --benchmark_repetitions).
//
//   convert_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/convert.h"
#include "capture/convert_impl.h"

namespace {

struct Size {
    int32_t width;
    int32_t height;
};

// Keep both sides even: the plane offsets and strides below use width / 2, which matches the
// rounded-up size of the destination only then. 320x416 gives 133120 bytes of Y and 33280 each of
// U and V.
const Size kSizes[] = {{320, 416}, {320, 240}, {240, 320}};

// What the capture hands over: a camera picture is smooth, so neighbouring pixels are close.
std::vector<uint8_t> test_image(Size s) {
    std::vector<uint8_t> pixels(size_t(s.width) * s.height * 4);
    // The fixed seed gives every contender the same picture in every run, so times differ only by
    // the code measured.
    std::mt19937 gen(12345);
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * s.width + x) * 4];
            // A ramp with 0 to 7 of noise, wrapping at 256: x = 300 with noise 5 is 305, stored as
            // 49.
            p[0] = uint8_t(x + (gen() & 7));
            p[1] = uint8_t(y + (gen() & 7));
            p[2] = uint8_t(x + y + (gen() & 7));
            p[3] = 0xFF;
        }
    }
    return pixels;
}

// Source and destination for one benchmark. The three planes lie back to back in one block because
// our own paths take a single destination pointer, while libyuv and libswscale are given the
// planes one by one.
struct Buffers {
    explicit Buffers(Size s)
        : size(s),
          source(test_image(s)),
          destination(size_t(s.width) * s.height +
                      2 * size_t((s.width + 1) / 2) * size_t((s.height + 1) / 2)) {}
    Size size;
    std::vector<uint8_t> source;
    std::vector<uint8_t> destination;

    uint8_t* y() { return destination.data(); }
    // For 320x240, U starts at byte 76800 and V at 96000.
    uint8_t* u() { return y() + size_t(size.width) * size.height; }
    uint8_t* v() { return u() + size_t(size.width / 2) * (size.height / 2); }
};

void finish_iterations(benchmark::State& state, const Buffers& b) {
    // Counts source bytes, four per pixel, for every contender, so the reported rates compare
    // directly: 320x240 is 307200 bytes an iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.source.size()));
}

void bench_path(benchmark::State& state, Size s,
                void (*convert)(uint8_t*, const uint8_t*, int32_t, int32_t)) {
    Buffers b(s);
    for (auto _ : state) {
        convert(b.destination.data(), b.source.data(), s.width, s.height);
        // These two calls make the compiler treat the output as used, so the conversion can't be
        // dropped as dead work.
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    finish_iterations(state, b);
}

// Copies all four bytes of each pixel, whereas the conversions write one and a half.
void bench_memcpy(benchmark::State& state, Size s) {
    Buffers b(s);
    std::vector<uint8_t> copy(b.source.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), b.source.data(), b.source.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    finish_iterations(state, b);
}

void bench_libyuv(benchmark::State& state, Size s) {
    Buffers b(s);
    const int cw = s.width / 2;
    for (auto _ : state) {
        libyuv::ARGBToI420(b.source.data(), s.width * 4, b.y(), s.width, b.u(), cw, b.v(), cw,
                           s.width, s.height);
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    finish_iterations(state, b);
}

void bench_swscale(benchmark::State& state, Size s) {
    Buffers b(s);
    // Made outside the timed loop, so setup is not measured. Input and output sizes are equal,
    // which leaves only the format conversion, and the smart pointer frees the context on the
    // early return too.
    std::unique_ptr<SwsContext, decltype(&sws_freeContext)> context(
        sws_getContext(s.width, s.height, AV_PIX_FMT_BGR0, s.width, s.height, AV_PIX_FMT_YUV420P,
                       SWS_BILINEAR, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!context) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const uint8_t* const source_planes[1] = {b.source.data()};
    const int source_strides[1] = {s.width * 4};
    uint8_t* const planes[3] = {b.y(), b.u(), b.v()};
    const int strides[3] = {s.width, s.width / 2, s.width / 2};
    for (auto _ : state) {
        sws_scale(context.get(), source_planes, source_strides, 0, s.height, planes, strides);
        benchmark::DoNotOptimize(b.destination.data());
        benchmark::ClobberMemory();
    }
    finish_iterations(state, b);
}

// The console output as usual, then one line per size and contender with its wall-clock and
// CPU time and their ratios to libyuv's. On a machine shared with other work the CPU time,
// which leaves out the time the thread was not running, is the steadier of the two.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // Takes one figure per benchmark: the plain run when there are no repetitions,
            // otherwise only the median. With nine repetitions the nine single runs, the mean and
            // the deviation are passed over.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) continue;
            // Names are "convert/<size>/<contender>".
            const std::string name = run.run_name.function_name;
            // "convert/320x416/sse2" splits into size "320x416" and contender "sse2"; a name
            // without two separate slashes is left out of the table.
            const size_t first = name.find('/');
            const size_t last = name.rfind('/');
            if (first == std::string::npos || first == last) continue;
            const std::string size = name.substr(first + 1, last - first - 1);
            // Times arrive in the benchmark's own unit. For nanoseconds the multiplier is 1e9, so
            // the factor is 0.001 and 2500 ns becomes 2.5 us.
            const double to_us = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            times_[size][name.substr(last + 1)] = {run.GetAdjustedRealTime() * to_us,
                                                   run.GetAdjustedCPUTime() * to_us};
            // Remembers sizes in the order first reported; the map alone would sort them as text
            // and put 240x320 first.
            if (std::find(order_.begin(), order_.end(), size) == order_.end())
                order_.push_back(size);
        }
    }

    // The table waits until all runs are in, since a ratio needs libyuv's time and that may come
    // after the others.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fprintf(out, "\n%-9s %-9s %10s %9s %10s %9s\n", "size", "contender", "real (us)",
                     "/ libyuv", "cpu (us)", "/ libyuv");
        for (const std::string& size : order_) {
            const auto& row = times_[size];
            const auto peer = row.find("libyuv");
            for (const char* contender :
                 {"memcpy", "kestrel", "scalar", "sse2", "avx2", "libyuv", "swscale"}) {
                const auto it = row.find(contender);
                // A contender has no entry when its path is unsupported here, it was filtered out
                // or it failed.
                if (it == row.end()) continue;
                const Time t = it->second;
                const Time p = peer == row.end() ? Time{0, 0} : peer->second;
                std::fprintf(out, "%-9s %-9s %10.2f %9.3f %10.2f %9.3f\n", size.c_str(), contender,
                             t.real, p.real > 0 ? t.real / p.real : 0.0, t.cpu,
                             p.cpu > 0 ? t.cpu / p.cpu : 0.0);
            }
        }
        std::fflush(out);
    }

  private:
    struct Time {
        double real;
        double cpu;
    };
    std::map<std::string, std::map<std::string, Time>> times_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Size s : kSizes) {
        const std::string prefix =
            "convert/" + std::to_string(s.width) + "x" + std::to_string(s.height) + "/";
        benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), bench_memcpy, s);
        benchmark::RegisterBenchmark((prefix + "kestrel").c_str(), bench_path, s,
                                     convert_rgba32_to_yuv420p);
        benchmark::RegisterBenchmark((prefix + "scalar").c_str(), bench_path, s,
                                     convert_rgba32_to_yuv420p_scalar);
        // The SIMD paths are registered only where supported, as running them on a processor
        // without those instructions would end the program.
        if (convert_path_supported(ConvertPath::kSse2)) {
            benchmark::RegisterBenchmark((prefix + "sse2").c_str(), bench_path, s,
                                         convert_rgba32_to_yuv420p_sse2);
        }
        if (convert_path_supported(ConvertPath::kAvx2)) {
            benchmark::RegisterBenchmark((prefix + "avx2").c_str(), bench_path, s,
                                         convert_rgba32_to_yuv420p_avx2);
        }
        benchmark::RegisterBenchmark((prefix + "libyuv").c_str(), bench_libyuv, s);
        benchmark::RegisterBenchmark((prefix + "swscale").c_str(), bench_swscale, s);
    }
    // Removes the library's own flags from argv, so whatever is left is a mistyped or unknown
    // argument and ends the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Puts the name of the best path on this machine in the report's header, next to the results
    // it helps to read.
    benchmark::AddCustomContext("kestrel path", convert_path_name(convert_best_path()));
    RatioReporter reporter;
    // Passing the reporter replaces the default console one; it still prints the usual lines
    // through its base class.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
