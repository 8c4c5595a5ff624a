#!/bin/bash
# Builds the tool and runs every test: the unit tests and the end-to-end tests,
# natively and then on each board's binary under qemu-user; then the
# installation (files, manual page, completion) and the Debian packages,
# native and cross built for arm64 and armel.
# Prints one line per stage, so that a failure names its stage.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '== %s\n' "$*"; }

stage "dependencies"
bash tests/deps.sh

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

stage "tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

# A board's binary: cross-built, shown to be static (and, for the 32-bit one,
# to ask for no more than ARMv6), then every test run on it under qemu-user,
# through the emulator its toolchain file names.
#   board_suite NAME TOOLCHAIN_FILE [ARCH]
board_suite() {
	local name=$1 toolchain=$2 arch=${3-} dir=build-$1
	cmake -S . -B "$dir" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$dir" -j "$(nproc)"
	if ! readelf -d "$dir/uart_setup" | grep -q 'There is no dynamic section'; then
		echo "$dir/uart_setup is not statically linked:" >&2
		readelf -d "$dir/uart_setup" >&2
		return 1
	fi
	if [ -n "$arch" ] && ! readelf -A "$dir/uart_setup" | grep -qx "  Tag_CPU_arch: $arch"; then
		echo "$dir/uart_setup is not built for $arch:" >&2
		readelf -A "$dir/uart_setup" >&2
		return 1
	fi
	ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

stage "armel (ARMv6): static build, tests under qemu-arm -cpu arm1176"
board_suite armel cmake/armel.cmake v6

stage "arm64: static build, tests under qemu-aarch64"
board_suite arm64 cmake/arm64.cmake

stage "install"
bash tests/install_test.sh build

stage "packages"
bash tests/package_test.sh
