#!/usr/bin/env bash
# Builds the fuzz targets with clang (the libraries they call instrumented for libFuzzer, ASan and
# UBSan) and runs them, all at once in the background under `nice -n 19`, or one by name.
#
# Usage: scripts/fuzz.sh [seconds] [target]      (default: 60 seconds, every target)
#        scripts/fuzz.sh --merge [target]         (shrink Fuzz/corpus/<target> into its seeds)
# Environment: FUZZ_LOGS (default build-fuzz/logs), FUZZ_FORK=1 to keep going past a crash
# (libFuzzer's -fork=1 -ignore_crashes=1; every crash is kept as an artifact in FUZZ_LOGS).
#
# Each target grows Fuzz/corpus/<target> (not checked in) from Fuzz/seeds/<target>; its log is
# FUZZ_LOGS/<target>.log, and crashes are written next to it as <target>-crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(HelperWireFormatFuzzer HelperUpdateManifestFuzzer HelperVersionFuzzer
         HelperInstallLocationFuzzer HelperSetupOutcomeFuzzer)
merge=0
if [ "${1:-}" = "--merge" ]; then
    merge=1
    shift
    seconds=0
else
    seconds=${1:-60}
    shift || true
fi
if [ -n "${1:-}" ]; then
    printf '%s\n' "${targets[@]}" | grep -qx "$1" || { echo "unknown target: $1" >&2; exit 2; }
    targets=("$1")
fi

# Fuzzing needs clang and its sanitizer and libFuzzer runtimes on top of the build's packages.
scripts/install-deps.sh --portable
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null |
        grep -q "install ok installed"; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        clang libclang-rt-14-dev
fi

build=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIO_PORTABLE_ONLY=ON -DKESTRIO_BUILD_TESTS=OFF \
    -DKESTRIO_BUILD_FUZZERS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel 2 --target "${targets[@]}"

# The seeds of a target without its known reproducers (repro-*: inputs that fail on today's code,
# kept until it is fixed; replay one with `build-fuzz/Fuzz/<target> <file>`).
seed_copy() {
    local copy
    copy=$(mktemp -d)
    find "Fuzz/seeds/$1" -type f ! -name 'repro-*' -exec cp {} "$copy/" \;
    echo "$copy"
}

if [ "$merge" = 1 ]; then
    # Keeps only the inputs that add coverage: the seeds and the grown corpus merged into a fresh
    # folder by edges alone (not hit counts, which would keep many near-copies), which then
    # replaces the seeds named by their hash. Hand-written seeds (any other name) stay: the
    # Unicode handling lives in utf8proc, which is not instrumented, so inputs that exercise it
    # add no edges of their own.
    for target in "${targets[@]}"; do
        fresh=$(mktemp -d)
        seeds=$(seed_copy "$target")
        mkdir -p "Fuzz/corpus/$target"
        "$build/Fuzz/$target" -merge=1 -use_counters=0 -max_len=4096 "$fresh" "$seeds" "Fuzz/corpus/$target" \
            2>&1 | grep -E "MERGE-OUTER: [0-9]+ new files" || true
        rm -rf "$seeds"
        find "Fuzz/seeds/$target" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
        cp "$fresh"/* "Fuzz/seeds/$target/"
        rm -rf "$fresh"
        echo "$target: $(ls "Fuzz/seeds/$target" | wc -l) seeds"
    done
    exit 0
fi

logs=${FUZZ_LOGS:-$build/logs}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
mode=()
[ "${FUZZ_FORK:-0}" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
pids=()
for target in "${targets[@]}"; do
    mkdir -p "Fuzz/corpus/$target"
    seeds=$(seed_copy "$target")
    nice -n 19 "$build/Fuzz/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$logs/$target-" "${mode[@]}" "Fuzz/corpus/$target" "$seeds" \
        >"$logs/$target.log" 2>&1 &
    pids+=($!)
    echo "$target: pid $!, log $logs/$target.log"
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for target in "${targets[@]}"; do
    echo "== $target"
    grep -E "^#[0-9]+" "$logs/$target.log" | tail -1 || true
    grep -E "^(Done|stat::|INFO: exiting)|ERROR|deadly" "$logs/$target.log" | head -8 || true
    ls "$logs/$target"-crash-* 2>/dev/null || true
done
for repro in Fuzz/seeds/*/repro-*; do
    [ -e "$repro" ] && echo "known reproducer, not fed to the runs: $repro"
done
exit $status
