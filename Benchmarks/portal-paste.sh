#!/usr/bin/env bash
# Warm paste through the RemoteDesktop portal way in, against the tests' scripted portal on a
# private session bus: setup's grant, then COUNT keystrokes in a fresh process that restores the
# session on the first one. Prints the median of the warm keystrokes.
# Usage: Benchmarks/portal-paste.sh BUILD_DIR [COUNT]
set -euo pipefail
build=$1
count=${2:-2000}
if [ -z "${KESTRIO_PORTAL_BENCH_INNER:-}" ]; then
    exec env KESTRIO_PORTAL_BENCH_INNER=1 dbus-run-session -- "$0" "$@" 2>/dev/null
fi
folder=$(mktemp -d)
trap 'kill "$portal" 2>/dev/null; rm -rf "$folder"' EXIT
tests="$build/Tests/KestrioHelper"
"$tests/ScriptedPortal" --log /dev/null --tokens "$folder/tokens" > "$folder/ready" &
portal=$!
for _ in $(seq 50); do [ -s "$folder/ready" ] && break; sleep 0.1; done
export XDG_STATE_HOME="$folder/state"
"$tests/PortalWayProbe" grant 5000 | tail -1
"$tests/PortalWayProbe" paste "$count" | grep p50_us
