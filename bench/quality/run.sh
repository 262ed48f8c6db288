#!/usr/bin/env bash
# Builds kestrel-cli and the quality benchmark (Release) and prints the tables.
# Arguments go to the benchmark: [--seconds S] [--reps N] [--seed K] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON >/dev/null
cmake --build build/release -j2 --target quality_bench kestrel-cli
exec build/release/bin/quality_bench "$@"
