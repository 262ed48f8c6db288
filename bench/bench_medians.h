#pragma once
// What the benchmarks against a peer share: the defaults that make the two sides take turns on
// a shared machine, and the medians of their wall and CPU times for the closing table.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchmedians {

// Starts Google Benchmark with `args` (the program's own options taken out), the two sides
// interleaved at random and, unless the command line says otherwise, `repetitions` runs each
// reported as aggregates.
inline void initialize(std::vector<char*> args, int repetitions) {
    static std::string repeat, aggregates = "--benchmark_report_aggregates_only=true",
                               interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (const char* a : args) given |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    if (!given) {
        args.push_back(repeat.data());
        args.push_back(aggregates.data());
    }
    args.insert(args.begin() + 1, interleave.data());
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
}

// The console's table, and each benchmark's median wall time, its "cpu_s" counter and every
// counter by name.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> medianSeconds, medianCpu;
    std::map<std::string, std::map<std::string, double>> medianCounters;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!median && !single) continue;
            medianSeconds[r.run_name.function_name] =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto& [name, counter] : r.counters)
                medianCounters[r.run_name.function_name][name] = counter;
            if (const auto cpu = r.counters.find("cpu_s"); cpu != r.counters.end())
                medianCpu[r.run_name.function_name] = cpu->second;
        }
    }
};

// A shell command, such as the peer's; whether it exited with 0.
inline bool runCommand(const std::string& command) {
    const int rc = std::system(command.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// "Kestrel/NAME" and "FfmpegCli/NAME" on `input`, in milliseconds of wall time.
template <class Input>
void registerPair(const std::string& name, void (*kestrel)(benchmark::State&, Input*),
                  void (*peer)(benchmark::State&, Input*), Input* input) {
    benchmark::RegisterBenchmark(("Kestrel/" + name).c_str(), kestrel, input)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("FfmpegCli/" + name).c_str(), peer, input)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace benchmedians
