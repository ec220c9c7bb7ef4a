#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 or 13: the same names) the build, the tests and the main
# job need.
# Usage: scripts/install-deps.sh [--portable]   (--portable: only what the portable modules need)
set -euo pipefail

portable=(
    cmake ninja-build pkg-config g++ make
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libutf8proc-dev
)
platform=(
    libsystemd-dev dbus
    libplist-dev libcurl4-openssl-dev
    libx11-dev libxtst-dev libxcb1-dev libxcb-xkb-dev libxcb-xtest0-dev xvfb x11-xkb-utils
    libwayland-dev libxkbcommon-dev wayland-protocols sway weston
    qt6-base-dev qt6-wayland fonts-dejavu-core fonts-ipafont-gothic xdg-utils openssl python3 wtype
    gir1.2-gtk-3.0 gir1.2-gtk-4.0 python3-gi python3-pyqt6 xclip wl-clipboard xwayland
    # Real applications with paste chords of their own: under a window manager that names the
    # active window (the X11 tests), and on sway (kitty and alacritty draw with Mesa's software
    # OpenGL there).
    openbox x11-utils xterm xfce4-terminal konsole kitty alacritty emacs-gtk foot libgl1-mesa-dri
)

packages=("${portable[@]}")
if [ "${1:-}" != "--portable" ]; then
    packages+=("${platform[@]}")
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
