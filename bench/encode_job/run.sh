#!/usr/bin/env bash
# Builds kestrel-cli and the encode benchmark (Release) and prints the table.
# Arguments go to the benchmark: [--reps N] [--skip-memory] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON >/dev/null
cmake --build build/release -j2 --target encode_job_bench kestrel-cli
exec build/release/bin/encode_job_bench "$@"
