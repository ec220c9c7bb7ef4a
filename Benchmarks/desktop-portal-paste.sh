#!/usr/bin/env bash
# Pastes through a real desktop's RemoteDesktop portal in the Debian 13 root (gnome: GNOME 48,
# headless mutter; kde: KDE Plasma 6.3, kwin_wayland --virtual; each with xdg-desktop-portal and
# the desktop's backend, started as the tests start them): setup's grant through the desktop's
# dialog, then WARM keystrokes of the agent's way in, then IDLE keystrokes each after the session
# was closed for being idle (restore from the token, then the chord); both through the portal's
# key calls (each awaited) and on the desktop's EIS keyboard. Prints the medians (µs) as
# PortalWayProbe does.
# Usage: Benchmarks/desktop-portal-paste.sh gnome|kde [WARM] [IDLE]     (default 200 10)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
gnome) tests=KestrioHelperGnomeTests ;;
kde) tests=KestrioHelperKdeTests ;;
*) echo "usage: $0 gnome|kde [WARM] [IDLE]" >&2; exit 2 ;;
esac
root=$(scripts/debian-root.sh trixie)
build=${KESTRIO_TRIXIE_BUILD_DIR:-build-trixie}
scripts/in-root.sh "$root" -- env CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR="$PWD" \
    CCACHE_NOHASHDIR=1 sh -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null &&
        cmake --build '$build' --target $tests >/dev/null"
scripts/in-root.sh "$root" -- env DESKTOP_PASTE_COUNTS="${2:-200} ${3:-10}" \
    "$build/Tests/KestrioHelper/$tests" --gtest_also_run_disabled_tests \
    --gtest_filter='*DISABLED_CostOfAPaste' 2>/dev/null | grep -E '^(warm|first after idle)'
