#!/bin/bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Installs nothing that is already there.
set -euo pipefail

# The native build and its tests; the cross builds for the boards (32-bit
# armel and 64-bit arm64, with GoogleTest built from its sources), qemu-user
# to run their tests, and readelf (binutils) to see that they are static.
# Where a|b is given, either package will do; the first is installed.
packages=(g++ cmake make libgtest-dev googletest util-linux mount strace binutils
	g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user\|qemu-user-static)

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

missing=()
for want in "${packages[@]}"; do
	IFS='|' read -ra choices <<<"$want"
	found=0
	for pkg in "${choices[@]}"; do
		if installed "$pkg"; then
			found=1
			break
		fi
	done
	[ "$found" = 1 ] || missing+=("${choices[0]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "== installing: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
	as_root=()
elif command -v sudo >/dev/null 2>&1; then
	as_root=(sudo)
else
	echo "missing packages: ${missing[*]}; install them as root" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
# Without the recommended qemu-user-binfmt, nothing registers ARM binaries
# with this machine's kernel: the tests call qemu by name.
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
