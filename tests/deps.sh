#!/bin/bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Installs nothing that is already there.
#   bash tests/deps.sh [--bench]    (--bench: what bench/run.sh needs instead)
set -euo pipefail

# The native build and its tests; the cross builds for the boards (32-bit
# armel and 64-bit arm64, with GoogleTest built from its sources), qemu-user
# to run their tests, and readelf (binutils) to see that they are static; the
# manual page lint; the Debian packages, native and cross built; the format
# check and the static analysers; clang and its sanitizer and libFuzzer
# runtimes for the fuzz targets, with llvm-symbolizer (package llvm) so that
# their reports name source lines. The armhf package carries the armel
# compiler's binary, but debhelper strips it, and dpkg-shlibdeps reads it,
# with the armhf binutils. ansible-core runs the fleet playbook's test. The
# emulated boards (tests/board/): qemu's full-system ARM emulators, and what
# builds their disks and boot files on this machine without mounting
# anything: sfdisk (fdisk), the FAT tools (dosfstools, mtools), mke2fs and
# e2fsck (e2fsprogs), cpio and gzip for the initial RAM disk, depmod (kmod),
# fdtput (device-tree-compiler) and Python for the harness. setfacl and
# getfacl (acl) give the init table an access ACL in the end-to-end tests,
# and Python traces the runs that are signalled at each system call. The
# fleet of emulated boards is reached over ssh (openssh-client, ansible-core).
# debootstrap makes the Debian 11 root in which the tool is built with that
# release's compiler and CMake. fusefat and bindfs put the end-to-end runs'
# /boot on FAT, as a board's, and through FUSE, where names cannot be
# exchanged (this machine's kernel may have no vfat of its own).
# Where a|b is given, either package will do; the first is installed.
packages=(g++ cmake make libgtest-dev googletest util-linux mount strace binutils
	g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user\|qemu-user-static
	mandoc man-db groff-base bsdextrautils
	git build-essential dpkg-dev debhelper lintian file
	crossbuild-essential-arm64 crossbuild-essential-armel binutils-arm-linux-gnueabihf
	ansible-core
	clang-format clang-tidy cppcheck clang libclang-rt-14-dev llvm
	qemu-system-arm fdisk dosfstools mtools e2fsprogs cpio gzip kmod device-tree-compiler python3 acl
	openssh-client valgrind shellcheck pyflakes3 fusefat bindfs debootstrap)
# The benchmarks alone, which no test runs: the build, the floor program (gcc),
# timings, instruction counts, the JSON reports they read, the peak memory
# that GNU time measures, the traced processes, and unshare for their
# namespaces.
if [ "${1-}" = --bench ]; then
	packages=(g++ cmake make gcc hyperfine valgrind jq time strace util-linux mount)
fi

# The cross toolchains come as packages of this machine's architecture (the
# *-cross libraries are installed under /usr/<triplet>). No foreign
# architecture is added and no library of one is installed: libc6:arm64 and
# its like would have to match this machine's libc6 version exactly, and
# installing one could upgrade the machine's own C library.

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
"${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=300
# Without the recommended qemu-user-binfmt, nothing registers ARM binaries
# with this machine's kernel: the tests call qemu by name.
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
