#!/usr/bin/env bash
# What asking the accessibility bus for the focused application adds to a paste through the real
# GNOME desktop (GNOME 48 in the Debian 13 root, started as the tests start it): the agent's way
# in, in a process of its own, pastes into a VTE terminal and asks for the focus before each
# paste. Prints the question's time (median, least, most) and the paste's median for the first
# question (the connection, each application asked once), STEADY questions with the focus where it
# was, and MOVED questions each right after the focus moved between the terminal and a field.
# Usage: Benchmarks/gnome-focus-question.sh [STEADY] [MOVED]     (default 200 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(scripts/debian-root.sh trixie)
build=${KESTRIO_TRIXIE_BUILD_DIR:-build-trixie}
scripts/in-root.sh "$root" -- env CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR="$PWD" \
    CCACHE_NOHASHDIR=1 sh -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null &&
        cmake --build '$build' --target KestrioHelperGnomeTests >/dev/null"
scripts/in-root.sh "$root" -- env GNOME_FOCUS_COUNTS="${1:-200} ${2:-20}" \
    "$build/Tests/KestrioHelper/KestrioHelperGnomeTests" --gtest_also_run_disabled_tests \
    --gtest_filter='*DISABLED_CostOfTheFocusQuestion' 2>/dev/null |
    grep -E '^(first question|focus where it was|focus just moved):'
