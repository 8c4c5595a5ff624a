#!/bin/bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Installs nothing that is already there.
set -euo pipefail

packages=(g++ cmake make libgtest-dev util-linux mount strace
	mandoc man-db groff-base bsdextrautils
	git build-essential dpkg-dev debhelper lintian file binutils
	crossbuild-essential-arm64 crossbuild-essential-armel)

# The cross toolchains come as packages of this machine's architecture (the
# *-cross libraries are installed under /usr/<triplet>). No foreign
# architecture is added and no library of one is installed: libc6:arm64 and
# its like would have to match this machine's libc6 version exactly, and
# installing one could upgrade the machine's own C library.

missing=()
for pkg in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
		missing+=("$pkg")
	fi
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
"${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=300
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
