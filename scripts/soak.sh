#!/usr/bin/env bash
# Soak: on a private session bus and a virtual display of its own, registers the helper for
# activation through its own setup mode (as scripts/run.sh does), then has 8 clients make many
# calls each, hello and paste mixed, through the public client. Reports failed calls, latency and
# the helper's memory (VmRSS, VmHWM) before and after.
#
# Usage: scripts/soak.sh [calls per client]           Release build (build-bench), default 10000
#        scripts/soak.sh --tsan [calls per client]    ThreadSanitizer build of helper and clients
#                                                     (build-tsan, Debug), default 500
# Environment: SOAK_CLIENTS (default 8), SOAK_PASTE_EVERY (default 2: hello and paste alternate),
# SOAK_LOGS (default <build>/soak-logs), SOAK_PEERS (default 200: peers that arrive and leave at
# once after the soak, before a 60 MiB call (2 MiB with --tsan) is refused). With --tsan, the bus
# passes TSAN_OPTIONS with a log_path to the helper it starts; its reports are listed at the end
# and kept in SOAK_LOGS.
# Runs under `nice -n 19`. Exit status 1 when a call failed or ThreadSanitizer reported anything.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
if [ "${1:-}" = "--tsan" ]; then
    tsan=1
    shift
fi
clients=${SOAK_CLIENTS:-8}
paste_every=${SOAK_PASTE_EVERY:-2}

scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ "$tsan" = 1 ]; then
    build=build-tsan
    calls=${1:-500}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIO_SANITIZE=thread \
        -DKESTRIO_BUILD_BENCHMARKS=ON "${launcher[@]}" >/dev/null
else
    build=build-bench
    calls=${1:-10000}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIO_BUILD_BENCHMARKS=ON \
        "${launcher[@]}" >/dev/null
fi
nice -n 19 cmake --build "$build" --parallel 2 --target KestrioHelper kestrio-helper-client SoakBenchmark PeerChurnBenchmark \
    >/dev/null
logs=${SOAK_LOGS:-$build/soak-logs}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -noreset -nolisten tcp -displayfd 3 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$HOME/Applications" "$XDG_DATA_HOME/dbus-1/services" "$work/tsan"
cp -a "$build/KestrioHelper.app" "$HOME/Applications/"
bundle="$HOME/Applications/KestrioHelper.app"

# The bus hands its environment to the services it starts: the helper's ThreadSanitizer reports
# go to files of their own, named by process id.
bus_env=()
[ "$tsan" = 1 ] && bus_env=(TSAN_OPTIONS="log_path=$work/tsan/report halt_on_error=0 second_deadlock_stack=1")
env "${bus_env[@]}" dbus-daemon --session --fork --print-address=4 --print-pid=5 \
    4>"$work/bus" 5>"$work/bus.pid" 2>"$work/bus.log"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
bus_pid=$(head -n1 "$work/bus.pid")
pids+=("$bus_pid")

# Setup mode answered on the terminal: Set Up, Allow…, Close.
printf '1\n1\n2\n' | env -u DISPLAY "$bundle/Contents/MacOS/KestrioHelper" >"$work/setup.log" 2>&1 || true
service_file=$(ls "$XDG_DATA_HOME/dbus-1/services/"*.service 2>/dev/null | head -n1)
[ -n "$service_file" ] || { echo "setup did not register the helper:"; cat "$work/setup.log"; exit 1; }
name=$(sed -n 's/^Name=//p' "$service_file")

client="$build/Sources/KestrioHelper/kestrio-helper-client"
"$client" hello >/dev/null || { echo "the helper does not answer"; cat "$work/bus.log"; exit 1; }
helper_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" | awk '/uint32/ {print $2}')
echo "== helper $name, pid $helper_pid ($build), DISPLAY=$DISPLAY"
echo "== $clients clients x $calls calls, one call in $paste_every a paste"

status=0
driver_env=()
[ "$tsan" = 1 ] && driver_env=(TSAN_OPTIONS="log_path=$work/tsan/client halt_on_error=0")
env "${driver_env[@]}" nice -n 19 "$build/Benchmarks/SoakBenchmark" --clients "$clients" \
    --calls "$calls" --paste-every "$paste_every" --helper-pid "$helper_pid" || status=1
echo "== peers coming and going, and an oversized call"
# Under ThreadSanitizer every byte of a large call crosses instrumented copies, slowly enough to
# hold another client's hello past its 2 s: 2 MiB there.
huge_mib=60
[ "$tsan" = 1 ] && huge_mib=2
env "${driver_env[@]}" nice -n 19 "$build/Benchmarks/PeerChurnBenchmark" --helper-pid "$helper_pid" \
    --peers "${SOAK_PEERS:-200}" --huge-mib "$huge_mib" || status=1

# The helper ends with its bus; ThreadSanitizer writes its last words as the process exits.
kill "$bus_pid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$helper_pid" 2>/dev/null; then
    echo "the helper did not end with its bus"
    status=1
fi

if [ "$tsan" = 1 ]; then
    stamp=$(date +%Y%m%d-%H%M%S)
    reports=$(find "$work/tsan" -type f | sort)
    warnings=0
    for report in $reports; do
        count=$(grep -c "WARNING: ThreadSanitizer" "$report" || true)
        warnings=$((warnings + count))
        cp "$report" "$logs/$stamp-$(basename "$report")"
        echo "== $(basename "$report"): $count ThreadSanitizer warnings, kept as $logs/$stamp-$(basename "$report")"
        grep -E "WARNING: ThreadSanitizer|SUMMARY" "$report" | sort | uniq -c | head -20
    done
    echo "== ThreadSanitizer: $warnings warnings in $(echo "$reports" | grep -c . || true) report files"
    [ "$warnings" -eq 0 ] || status=1
fi
grep -v "^$" "$work/bus.log" | grep -vi "activating\|successfully activated" | head -20 >"$logs/bus.log" || true
exit $status
