#!/usr/bin/env bash
# Pastes through the real GNOME desktop's RemoteDesktop portal (GNOME 48 in the Debian 13 root:
# headless mutter, xdg-desktop-portal and its GNOME backend, started as the tests start them):
# setup's grant through the desktop's dialog, then WARM keystrokes of the agent's way in, each of
# its four key calls awaited, then IDLE keystrokes each after the session was closed for being
# idle (restore from the token, then the chord). Prints the medians (µs) as PortalWayProbe does.
# Usage: Benchmarks/gnome-portal-paste.sh [WARM] [IDLE]     (default 200 10)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(scripts/debian-root.sh trixie)
build=${KESTRIO_TRIXIE_BUILD_DIR:-build-trixie}
scripts/in-root.sh "$root" -- env CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR="$PWD" \
    CCACHE_NOHASHDIR=1 sh -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null &&
        cmake --build '$build' --target KestrioHelperGnomeTests >/dev/null"
scripts/in-root.sh "$root" -- env GNOME_PASTE_COUNTS="${1:-200} ${2:-10}" \
    "$build/Tests/KestrioHelper/KestrioHelperGnomeTests" --gtest_also_run_disabled_tests \
    --gtest_filter='*DISABLED_CostOfAPaste' 2>/dev/null | grep -E '^(warm|first after idle):'
