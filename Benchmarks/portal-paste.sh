#!/usr/bin/env bash
# Pastes through the RemoteDesktop portal way in, against the tests' scripted portal on a
# private session bus: setup's grant, then COUNT keystrokes in a fresh process that restores the
# session on the first one, each of its four key calls awaited before the next; then the first
# keystroke after the session was closed for being idle (restore, then the chord), IDLE_COUNT
# times. The scripted portal answers key calls at once here (no reordering delay). Prints the
# median of the warm keystrokes, then the median, least and most after idle.
# Usage: Benchmarks/portal-paste.sh BUILD_DIR [COUNT] [IDLE_COUNT]
set -euo pipefail
build=$1
count=${2:-2000}
idle_count=${3:-20}
if [ -z "${KESTRIO_PORTAL_BENCH_INNER:-}" ]; then
    exec env KESTRIO_PORTAL_BENCH_INNER=1 dbus-run-session -- "$0" "$@" 2>/dev/null
fi
folder=$(mktemp -d)
trap 'kill "$portal" 2>/dev/null; rm -rf "$folder"' EXIT
tests="$build/Tests/KestrioHelper"
"$tests/ScriptedPortal" --log /dev/null --tokens "$folder/tokens" --key-jitter-us 0 \
    > "$folder/ready" &
portal=$!
for _ in $(seq 50); do [ -s "$folder/ready" ] && break; sleep 0.1; done
export XDG_STATE_HOME="$folder/state"
"$tests/PortalWayProbe" grant 5000 | tail -1
echo "warm: $("$tests/PortalWayProbe" paste "$count" | grep p50_us)"
echo "first after idle: $("$tests/PortalWayProbe" idle "$idle_count" 200 | grep p50_us)"
