#!/bin/bash
# The emulated boards: builds (or reuses) each board's kernel, initial RAM
# disk and root tree from Debian's packages, makes their disks with the
# tool's static board binaries, runs the scenario on the Pi Zero and on the
# arm64 board side by side, then the power-cut exploration on the arm64 board.
#   run.sh              the whole stage; everything is kept under build-board/
#   run.sh --shell      boots the emulated Pi Zero with the tool installed and
#                       its serial port on this terminal (log in as root, no
#                       password; Ctrl-A X ends qemu); the board's disk is
#                       kept from one --shell to the next
#   run.sh --shell --fresh   the same on a new disk
# Needs what tests/deps.sh installs, and Debian's package registry. A board
# that cannot be built or booted fails the stage, saying why.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tests/board
build=build-board
# No compiled Python beside the harness's sources.
export PYTHONDONTWRITEBYTECODE=1

needed=(qemu-system-arm qemu-system-aarch64 apt-get dpkg-deb depmod modprobe fdtput cpio gzip sfdisk
	mkfs.vfat mcopy mtype mke2fs e2fsck debugfs python3 cmake)
for command in "${needed[@]}"; do
	if ! command -v "$command" >/dev/null 2>&1; then
		echo "run.sh: $command is missing: the emulated boards cannot run (bash tests/deps.sh installs it)" >&2
		exit 1
	fi
done

# The tool's board binaries, built if need be (tests/run_all.sh has built
# them already, with their tests).
#   binary BUILD_DIR TOOLCHAIN
binary() {
	[ -f "$1/CMakeCache.txt" ] ||
		cmake -S . -B "$1" --toolchain "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
	cmake --build "$1" --target uart_setup -j "$(nproc)" >/dev/null
}

if [ "${1-}" = --shell ]; then
	binary build-armel cmake/armel.cmake
	bash "$here/image.sh" raspi0 "$build"
	disk=$build/shell/disk.img
	if [ "${2-}" = --fresh ] || [ ! -f "$disk" ]; then
		mkdir -p "$build/shell"
		bash "$here/disk.sh" "$build/raspi0/parts" build-armel/uart_setup "$here/fixtures/cmdline-raspi0.txt" "$disk"
	else
		echo "run.sh: the board's disk is the one of the last --shell (--fresh makes a new one)"
	fi
	exec python3 "$here/shell.py" "$build/raspi0/parts" "$disk"
fi

began=$SECONDS
binary build-armel cmake/armel.cmake
binary build-arm64 cmake/arm64.cmake
# Both architectures' packages at once: most of the time goes to apt's lists.
mkdir -p "$build"
bash "$here/image.sh" raspi0 "$build" >"$build/raspi0.image.log" 2>&1 &
raspi0=$!
bash "$here/image.sh" virt "$build" || { wait "$raspi0" || true; exit 1; }
if ! wait "$raspi0"; then
	cat "$build/raspi0.image.log" >&2
	exit 1
fi
cat "$build/raspi0.image.log"
echo "board images ready ($((SECONDS - began)) s)"

for board in raspi0 virt; do
	rm -rf "$build/$board/run"
	mkdir -p "$build/$board/run"
done
bash "$here/disk.sh" "$build/raspi0/parts" build-armel/uart_setup "$here/fixtures/cmdline-raspi0.txt" \
	"$build/raspi0/run/disk.img"
bash "$here/disk.sh" "$build/virt/parts" build-arm64/uart_setup "$here/fixtures/cmdline-virt.txt" \
	"$build/virt/run/disk.img"
cp "$build/virt/run/disk.img" "$build/virt/run/pristine.img"

# The Pi Zero's scenario beside the arm64 board's scenario and power cuts:
# each emulated board keeps one core busy.
python3 "$here/scenario.py" raspi0 "$build/raspi0/parts" "$build/raspi0/run/disk.img" "$build/raspi0/run" \
	>"$build/raspi0/run/scenario.out" 2>&1 &
raspi0=$!
status=0
python3 "$here/scenario.py" virt "$build/virt/parts" "$build/virt/run/disk.img" "$build/virt/run" || status=1
python3 "$here/powercut.py" "$build/virt/parts" "$build/virt/run/pristine.img" "$build/virt/run/powercut" || status=1
wait "$raspi0" || status=1
cat "$build/raspi0/run/scenario.out"
echo "board stage: $((SECONDS - began)) s"
exit "$status"
