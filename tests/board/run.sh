#!/bin/bash
# The emulated boards: builds (or reuses) each board's kernel, initial RAM
# disk and root tree from Debian's packages, makes their disks with the
# tool's static board binaries, and runs the scenario on the five boards
# (the Pi Zero and the arm64 board with SysV init, the arm64 board as today's
# Raspberry Pi OS with systemd, a Pi 3 as Debian's image and a Pi 4 as
# Raspberry Pi OS, whose pins have the mini UART), the power-cut exploration
# on the arm64 boards and the two Pis, and the fleet: both arm64 boards with
# ssh servers, freed over ssh by the Ansible example and rebooted by it
# (fleet.py); as many of these side by side as there are cores, each task's
# latest progress said every minute.
#   run.sh              the whole stage; everything is kept under build-board/
#   run.sh --shell      boots the emulated Pi Zero with the tool installed and
#                       its serial port on this terminal (log in as root, no
#                       password; Ctrl-A X ends qemu); the board's disk is
#                       kept from one --shell to the next
#   run.sh --shell --fresh   the same on a new disk
#   run.sh --shell systemd [--fresh]   the same with the arm64 board as
#                       today's Raspberry Pi OS (systemd, /boot/firmware)
# Before a kept disk boots, --shell says whether an earlier run freed its
# port (its cmdline.txt and cmdline.txt.org, read with mtools).
# Needs what tests/deps.sh installs, and Debian's package registry. A board
# that cannot be built or booted fails the stage, saying why.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tests/board
build="build-board"
# No compiled Python beside the harness's sources.
export PYTHONDONTWRITEBYTECODE=1

needed=(qemu-system-arm qemu-system-aarch64 apt-get dpkg-deb depmod modprobe fdtput fdtget ldd cpio gzip sfdisk
	mkfs.vfat mcopy mtype mke2fs e2fsck debugfs python3 cmake ssh ssh-keygen ansible-playbook)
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
	shift
	board=raspi0
	if [ "${1-}" = systemd ]; then
		board=systemd
		shift
	fi
	fresh=no
	if [ "${1-}" = --fresh ]; then
		fresh=yes
		shift
	fi
	if [ $# -gt 0 ]; then
		echo "run.sh: --shell takes [systemd] [--fresh], not $*" >&2
		exit 2
	fi
	if [ "$board" = raspi0 ]; then
		tool=build-armel/uart_setup disk=$build/shell/disk.img mib=32
		binary build-armel cmake/armel.cmake
	else
		tool=build-arm64/uart_setup disk=$build/shell/systemd.img mib=128
		binary build-arm64 cmake/arm64.cmake
	fi
	bash "$here/image.sh" "$board" "$build"
	if [ "$fresh" = yes ] || [ ! -f "$disk" ]; then
		mkdir -p "$build/shell"
		bash "$here/disk.sh" "$build/$board/parts" "$tool" "$here/fixtures/cmdline-$board.txt" "$disk" "$mib"
		exec python3 "$here/shell.py" "$board" "$build/$board/parts" "$disk"
	fi
	# shell.py says what an earlier run left of the port, and how to start anew.
	exec python3 "$here/shell.py" "$board" "$build/$board/parts" "$disk" --kept
fi

began=$SECONDS
# What --shell says of a kept disk, on disks made here: no board boots.
python3 "$here/shell_test.py"
binary build-armel cmake/armel.cmake
binary build-arm64 cmake/arm64.cmake
# The boards' packages and images at once: most of the time goes to apt's lists.
# The two Pis share their packages' directory: one after the other.
mkdir -p "$build"
boards=(raspi0 virt systemd pi3 pi4)
declare -A pids=()
for board in raspi0 virt systemd; do
	bash "$here/image.sh" "$board" "$build" >"$build/$board.image.log" 2>&1 &
	pids[$board]=$!
done
bash "$here/image.sh" pi3 "$build" >"$build/pi3.image.log" 2>&1 &
pids[pi3]=$!
(while kill -0 "${pids[pi3]}" 2>/dev/null; do sleep 1; done; bash "$here/image.sh" pi4 "$build") \
	>"$build/pi4.image.log" 2>&1 &
pids[pi4]=$!
status=0
for board in "${boards[@]}"; do
	if wait "${pids[$board]}"; then
		cat "$build/$board.image.log"
	else
		cat "$build/$board.image.log" >&2
		echo "run.sh: the $board board's kernel, initial RAM disk or root tree could not be built" >&2
		status=1
	fi
done
[ "$status" = 0 ] || exit 1
echo "board images ready ($((SECONDS - began)) s)"

for board in "${boards[@]}"; do
	rm -rf "$build/$board/run"
	mkdir -p "$build/$board/run"
done
bash "$here/disk.sh" "$build/raspi0/parts" build-armel/uart_setup "$here/fixtures/cmdline-raspi0.txt" \
	"$build/raspi0/run/disk.img"
bash "$here/disk.sh" "$build/virt/parts" build-arm64/uart_setup "$here/fixtures/cmdline-virt.txt" \
	"$build/virt/run/disk.img"
# The systemd boards' root trees need more room than the SysV boards'.
for board in systemd pi3 pi4; do
	bash "$here/disk.sh" "$build/$board/parts" build-arm64/uart_setup "$here/fixtures/cmdline-$board.txt" \
		"$build/$board/run/disk.img" 128
done
for board in virt systemd pi3 pi4; do
	cp "$build/$board/run/disk.img" "$build/$board/run/pristine.img"
done

# The scenarios and the power cuts, each on a disk of its own; each emulated
# board keeps one core busy. The longest first, as many at once as there are
# cores; each one's output is shown whole once all have ended.
#   NAME|BOARD|SCRIPT|DISK|WORK
# The fleet: both arm64 boards at once, with ssh servers, freed by the
# Ansible example over ssh and rebooted by it (its own images and disks).
tasks=(
	"pi4 scenario|pi4|pi_scenario.py|disk.img|."
	"pi4 power cuts|pi4|pi_powercut.py|pristine.img|powercut"
	"fleet over ssh|-|fleet.py|-|-"
	"systemd power cuts|systemd|powercut.py|pristine.img|powercut"
	"pi3 scenario|pi3|pi_scenario.py|disk.img|."
	"pi3 power cuts|pi3|pi_powercut.py|pristine.img|powercut"
	"systemd scenario|systemd|scenario.py|disk.img|."
	"virt power cuts|virt|powercut.py|pristine.img|powercut"
	"virt scenario|virt|scenario.py|disk.img|."
	"raspi0 scenario|raspi0|scenario.py|disk.img|."
)
slots=$(nproc)
declare -A task_pids=()
# The tasks still running; every minute, each one's latest line (a board
# that waits says so every 30 s: see boards.Budget), so that a slow stage
# shows how it goes and a hung one shows where.
heard=$SECONDS
running_tasks() {
	local number alive=()
	for number in "${!task_pids[@]}"; do
		kill -0 "${task_pids[$number]}" 2>/dev/null && alive+=("$number")
	done
	echo "${alive[@]}"
}
heartbeat() {
	[ $((SECONDS - heard)) -ge 60 ] || return 0
	heard=$SECONDS
	local number
	echo "board stage: $((SECONDS - began)) s, running:"
	for number in $(running_tasks); do
		echo "  ${tasks[$number]%%|*}: $(tail -n 1 "$build/task$number.out" 2>/dev/null | cut -c1-160)"
	done
}
for number in "${!tasks[@]}"; do
	IFS='|' read -r name board script disk work <<<"${tasks[$number]}"
	while read -ra alive <<<"$(running_tasks)" && [ "${#alive[@]}" -ge "$slots" ]; do
		heartbeat
		sleep 2
	done
	run=$build/$board/run
	if [ "$script" = fleet.py ]; then
		python3 "$here/fleet.py" build-arm64/uart_setup "$build" "$build/fleet" >"$build/task$number.out" 2>&1 &
	else
		python3 "$here/$script" "$board" "$build/$board/parts" "$run/$disk" "$run/$work" >"$build/task$number.out" 2>&1 &
	fi
	task_pids[$number]=$!
done
while read -ra alive <<<"$(running_tasks)" && [ "${#alive[@]}" -gt 0 ]; do
	heartbeat
	sleep 2
done
failed=()
for number in "${!tasks[@]}"; do
	name=${tasks[$number]%%|*}
	echo "== $name"
	if wait "${task_pids[$number]}"; then
		cat "$build/task$number.out"
	else
		cat "$build/task$number.out"
		failed+=("$name")
	fi
done
echo "board stage: $((SECONDS - began)) s"
if [ ${#failed[@]} -gt 0 ]; then
	for name in "${failed[@]}"; do
		echo "run.sh: the $name failed (its output above says why)" >&2
	done
	exit 1
fi
