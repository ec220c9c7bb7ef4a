#!/usr/bin/env bash
# Builds the wire-format fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/install-deps.sh --portable
if ! command -v clang++ >/dev/null; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang libclang-rt-14-dev
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIO_PORTABLE_ONLY=ON -DKESTRIO_BUILD_TESTS=OFF \
    -DKESTRIO_BUILD_FUZZERS=ON
cmake --build build-fuzz --target HelperWireFormatFuzzer
mkdir -p Fuzz/corpus
build-fuzz/Fuzz/HelperWireFormatFuzzer -max_total_time="$seconds" -max_len=4096 \
    Fuzz/corpus Fuzz/seeds
