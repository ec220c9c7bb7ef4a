#!/usr/bin/env bash
# Runs a command inside a Debian root made by scripts/debian-root.sh, in a mount namespace of its
# own: /proc, /dev (with /dev/shm and /dev/pts), /sys, /tmp and this working tree are bound in at
# their own paths, the host's name resolution is copied in, and everything is unmounted when the
# command ends (with the namespace). The command starts in this working tree, as root.
#
# Usage: scripts/in-root.sh ROOT [--bind PATH]... -- COMMAND [ARGUMENT...]
#        (--bind: another folder of the host bound in at the same path)
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 ROOT [--bind PATH]... -- COMMAND..." >&2; exit 2; }
root=$(cd "$1" && pwd)
shift
tree=$(cd "$(dirname "$0")/.." && pwd)
binds=(/proc /dev /sys /tmp "$tree")
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    [ "$1" = "--bind" ] && [ $# -ge 2 ] || { echo "$0: unknown argument $1" >&2; exit 2; }
    binds+=("$(cd "$2" && pwd)")
    shift 2
done
[ "${1:-}" = "--" ] && shift
[ $# -ge 1 ] || { echo "$0: no command" >&2; exit 2; }

sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# The namespace's mounts are private: nothing bound here shows on the host, and all of it goes
# when the last process of the namespace ends.
exec "${sudo_cmd[@]}" unshare --mount --propagation private -- /bin/sh -eu -c '
    root=$1 tree=$2 count=$3
    shift 3
    while [ "$count" -gt 0 ]; do
        mkdir -p "$root$1"
        mount --rbind "$1" "$root$1"
        shift
        count=$((count - 1))
    done
    cd "$tree"
    exec chroot "$root" /usr/bin/env -C "$tree" HOME=/root TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
' in-root "$root" "$tree" "${#binds[@]}" "${binds[@]}" "$@"
