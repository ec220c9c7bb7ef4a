#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them pinned to one CPU.
# Usage: scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The command-line anchors the agent is measured against.
if ! command -v xdotool >/dev/null || ! command -v wtype >/dev/null; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q xdotool wtype
fi
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIO_BUILD_BENCHMARKS=ON \
    -DKESTRIO_PORTABLE_ONLY=OFF -DKESTRIO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
    --target KestrioHelperContractBenchmarks TransportBenchmark AgentBenchmark \
    ScriptedPortal PortalWayProbe BacklogFloodBenchmark >/dev/null
echo "== Wire format"
taskset -c 0 "$build/Benchmarks/KestrioHelperContractBenchmarks" --benchmark_min_time=0.2
echo "== Transport"
taskset -c 0 "$build/Benchmarks/TransportBenchmark" 5000 2>/dev/null
echo "== A flood of calls queued in a stopped helper"
"$build/Benchmarks/BacklogFloodBenchmark" 2>/dev/null
echo "== Agent"
taskset -c 0 "$build/Benchmarks/AgentBenchmark" 20 2>/dev/null
echo "== Portal way in (scripted portal)"
taskset -c 0 Benchmarks/portal-paste.sh "$build" 2000
