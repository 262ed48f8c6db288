#!/usr/bin/env bash
# Builds one of the recording benchmarks and kestrel-cli (Release) and runs it; each prints its
# own table. The benchmark's name first, its arguments after:
#   bench/recording/run.sh stop_to_movie_bench [--seconds 10] [--modes 1,2] [--runs 3]
#   bench/recording/run.sh follow_bench [--speed 10] [--lengths 10,600,3600] [--runs 1]
#   bench/recording/run.sh follow_cpu_bench [--seconds 20] [--mode 2] [--runs 3]
#   bench/recording/run.sh recording_bench | clock_drift_bench [their arguments]
set -euo pipefail
bench=${1:?"usage: run.sh BENCH [ARGS]"}
shift
cd "$(dirname "$0")/../.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON >/dev/null
cmake --build build/release -j2 --target "$bench" kestrel-cli
exec build/release/bin/"$bench" "$@"
