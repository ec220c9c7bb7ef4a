#!/usr/bin/env bash
# The main job: builds the helper bundle and the client, then, on a private bus and a virtual
# display of its own (so nothing is typed into your session), installs the bundle into a
# temporary home's ~/Applications, registers it for activation through the helper's own setup
# mode, and asks it for `hello` and `paste` through the client.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${KESTRIO_BUILD_DIR:-build-run}
echo "== Building in $build (the first build takes 5-10 minutes on two cores)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Each step's line shows the progress; everything the build says is kept in $build/build.log.
cmake --build "$build" --parallel "$(nproc)" --target KestrioHelper kestrio-helper-client KeyWindow 2>&1 |
    tee "$build/build.log" | { grep --line-buffered -E '^\[[0-9]+/[0-9]+\]|error|FAILED' || true; } | cut -c1-110

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

echo "== A virtual display"
Xvfb -noreset -nolisten tcp -displayfd 3 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
echo "   DISPLAY=$DISPLAY"

echo "== A temporary home with the bundle in ~/Applications"
export HOME="$work/home"
# The bus finds activation files by XDG_DATA_HOME, or else by the home folder of the user
# database, which is not this temporary one.
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$HOME/Applications"
cp -a "$build/KestrioHelper.app" "$HOME/Applications/"
bundle="$HOME/Applications/KestrioHelper.app"
echo "   $bundle"

echo "== A private session bus (activation files under ~/.local/share/dbus-1/services)"
mkdir -p "$HOME/.local/share/dbus-1/services"
dbus-daemon --session --fork --print-address=4 --print-pid=5 4>"$work/bus" 5>"$work/bus.pid" 2>"$work/bus.log"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
pids+=("$(head -n1 "$work/bus.pid")")
echo "   $DBUS_SESSION_BUS_ADDRESS"

echo "== Setup mode, answered on the terminal: Set Up, Allow…, Close"
# Without DISPLAY the dialogs are plain text; the helper the bus starts later has the display.
printf '1\n1\n2\n' | env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bundle/Contents/MacOS/KestrioHelper" || true
echo
echo "   activation file:"
sed 's/^/     /' "$HOME/.local/share/dbus-1/services/"*.service

echo "== A window that shows the keys it receives"
"$build/Tests/KestrioHelper/KeyWindow" >"$work/keys" &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$work/keys" 2>/dev/null && break; sleep 0.1; done

client="$build/Sources/KestrioHelper/kestrio-helper-client"
echo "== kestrio-helper-client hello"
"$client" hello || { echo "   (no announcement)"; cat "$work/bus.log" 2>/dev/null; exit 1; }
echo "== kestrio-helper-client paste"
"$client" paste
sleep 0.3
echo "== What the window received (press/release, keycode, keysym, modifier state)"
grep -v ready "$work/keys" | sed 's/^/   /'
