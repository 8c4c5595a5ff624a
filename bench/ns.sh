#!/bin/bash
# Runs a command with BOOT_DIR over /boot and ETC_DIR over /etc, in a private
# mount namespace of its own, so that a benchmark never reads or writes the
# machine's own boot files.
#   ns.sh BOOT_DIR ETC_DIR COMMAND [ARG...]
set -euo pipefail
if [ "${1-}" != --inside ]; then
	if [ "$(id -u)" = 0 ]; then
		ns=(unshare --mount --propagation private)
	else
		ns=(unshare --user --map-root-user --mount --propagation private)
	fi
	exec "${ns[@]}" bash "$0" --inside "$@"
fi
shift
boot=$1
etc=$2
shift 2
same_dir() { [ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$2")" ]; }
mount --bind "$boot" /boot
mount --bind "$etc" /etc
same_dir /boot "$boot" && same_dir /etc "$etc" || { echo "ns.sh: the bind mounts did not take" >&2; exit 1; }
exec "$@"
