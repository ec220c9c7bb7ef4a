#!/usr/bin/env bash
# Makes a Debian root with the build's packages, or reuses the one already made, and prints its
# path. The root comes from Debian's own archive through debootstrap; it is made aside and put in
# place only when complete, and it is brought up to date (apt-get upgrade, then
# scripts/install-deps.sh inside) when the package list in scripts/install-deps.sh has changed
# since it was last refreshed or when it is older than a week. Concurrent callers wait on a lock.
#
# Usage: scripts/debian-root.sh [release]        (default: trixie, Debian 13)
# Besides the build's packages the root holds the desktops the tests run against as they are: GNOME
# (headless mutter, the portal front end with its GNOME backend) and KDE Plasma (kwin_wayland, the
# KDE backend and the workspace's dialogs it shows), the accessibility bus and bindings through
# which the tests answer the desktops' dialogs, the VTE terminal widget for GTK 3 and GTK 4, and
# libei for the build's EIS way in (Debian 13 packages it; Debian 12 does not).
#
# Environment: KESTRIO_ROOTS (default /var/cache/kestrio), KESTRIO_MIRROR
#              (default http://deb.debian.org/debian), KESTRIO_ROOT_PACKAGES (more Debian packages
#              the root must hold besides the build's, space-separated; kept once installed)
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-trixie}
roots=${KESTRIO_ROOTS:-/var/cache/kestrio}
mirror=${KESTRIO_MIRROR:-http://deb.debian.org/debian}
root="$roots/$release-root"
stamp="$root/var/lib/kestrio-packages"
sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

if ! command -v debootstrap >/dev/null; then
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >&2
fi
"${sudo_cmd[@]}" mkdir -p "$roots"

# What the root must hold: the package list of the install script (and this script's own).
desktop="mutter xdg-desktop-portal xdg-desktop-portal-gnome at-spi2-core gir1.2-atspi-2.0
         gir1.2-vte-2.91 gir1.2-vte-3.91 kwin-wayland xdg-desktop-portal-kde plasma-workspace
         libei-dev"
extra="$desktop ${KESTRIO_ROOT_PACKAGES:-}"
wanted=$( (cat scripts/install-deps.sh "$0"; echo "$extra") | sha256sum | cut -d' ' -f1)

exec 9>"$roots/$release-root.lock"
flock 9

if [ ! -d "$root" ]; then
    echo "debian-root: making a $release root in $root (a few minutes)" >&2
    "${sudo_cmd[@]}" rm -rf "$root.partial"
    "${sudo_cmd[@]}" debootstrap --variant=minbase --include=ca-certificates,ccache,sudo \
        "$release" "$root.partial" "$mirror" >"$roots/$release-debootstrap.log" 2>&1 || {
        tail -20 "$roots/$release-debootstrap.log" >&2
        exit 1
    }
    "${sudo_cmd[@]}" mv "$root.partial" "$root"
fi

fresh=$(find "$stamp" -mtime -7 2>/dev/null || true)
if [ -z "$fresh" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "debian-root: bringing the $release root up to date" >&2
    scripts/in-root.sh "$root" -- env EXTRA="$extra" sh -c \
        'export DEBIAN_FRONTEND=noninteractive
         apt-get update -q && apt-get upgrade -y -q && scripts/install-deps.sh &&
         if [ -n "$EXTRA" ]; then apt-get install -y -q --no-install-recommends $EXTRA; fi' >&2
    echo "$wanted" | "${sudo_cmd[@]}" tee "$stamp" >/dev/null
fi
echo "$root"
