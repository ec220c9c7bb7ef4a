#!/usr/bin/env bash
# Builds everything and runs every test inside a Debian 13 (trixie) root, as scripts/test.sh
# does on the host: the root is made or reused by scripts/debian-root.sh and entered through
# scripts/in-root.sh; the build goes to build-trixie (KESTRIO_TRIXIE_BUILD_DIR) and its compiler
# cache stays inside the root. The root holds the GNOME and KDE Plasma desktops: the tests against
# them must run there, not be skipped (KESTRIO_REQUIRE_GNOME, KESTRIO_REQUIRE_KDE).
# Usage: scripts/test-debian13.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(scripts/debian-root.sh trixie)
echo "== Debian 13 root: $root ($(cat "$root/etc/debian_version"))"
exec scripts/in-root.sh "$root" -- env \
    KESTRIO_BUILD_DIR="${KESTRIO_TRIXIE_BUILD_DIR:-build-trixie}" KESTRIO_REQUIRE_GNOME=1 \
    KESTRIO_REQUIRE_KDE=1 \
    CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 \
    scripts/test.sh -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@"
