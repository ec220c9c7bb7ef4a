#!/usr/bin/env bash
# The main job. The agent executable is not built yet; this builds the libraries and shows the
# wire texts of the protocol's messages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --portable
cmake -S . -B build-run -G Ninja -DKESTRIO_PORTABLE_ONLY=ON -DKESTRIO_BUILD_TESTS=OFF \
    -DKESTRIO_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-run --parallel "$(nproc)" >/dev/null
echo "The agent executable comes later; the contract benchmarks run meanwhile:"
build-run/Benchmarks/KestrioHelperContractBenchmarks --benchmark_min_time=0.05
