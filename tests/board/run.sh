#!/bin/bash
# The emulated boards: builds (or reuses) each board's kernel, initial RAM
# disk and root tree from Debian's packages, makes their disks with the
# tool's static board binaries, and runs the scenario on the six boards
# (the Pi Zero and the arm64 board with SysV init, the arm64 board as
# Raspberry Pi OS Bookworm with systemd, all three Debian 12's; a Pi 3 as
# Debian's image, a Pi 4 as Raspberry Pi OS and a Pi 4 as Ubuntu lays out
# its boot partition, all three Debian 13's, whose pins have the mini UART),
# the power-cut exploration on the arm64 boards and the Pis, and the fleet:
# both arm64 boards with
# ssh servers, given the tool by the Ansible example's install task from the
# arm64 package, then freed over ssh and rebooted by it (fleet.py); as many
# of these side by side as there are cores, each task's latest progress said
# every minute. run.sh --help says how to boot one board to try the tool on
# (--shell). Needs what tests/deps.sh installs, and Debian's package
# registry. A board that cannot be built or booted fails the stage, saying
# why.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tests/board
build="build-board"
# No compiled Python beside the harness's sources.
export PYTHONDONTWRITEBYTECODE=1

usage() {
	cat <<'EOF'
usage: bash tests/board/run.sh                            the board stage
       bash tests/board/run.sh --shell [BOARD] [--fresh]  one board to try the tool on
       bash tests/board/run.sh --help                     this text

With no argument, the board stage of tests/run_all.sh: the scenario on each
emulated board (the tool's static binary freeing the port across a real
reboot), the power cuts, and the fleet over ssh with the Ansible example.
Everything is kept under build-board/ (docs/boards.md).

--shell boots one emulated board with the tool as /usr/sbin/uart_setup and
puts the serial port of its pins on this terminal, as a serial cable would:
log in as root (no password), run uart_setup c, then uart_setup cfr and
answer y. Ctrl-A X ends qemu. It also says how to reach a second way in
that does not go through the pins' port, so that once the port is freed you
can still log in, run uart_setup c and read the port. The board's disk is
kept in build-board/shell/ from one --shell to the next; --fresh starts on a
new one. The first run fetches Debian's packages for the board.

BOARD, each as the board stage builds it (raspi0 if none is given):
  raspi0   a Pi Zero (qemu's raspi0), Debian armel's kernel, SysV init: the
           pins carry the PL011, ttyAMA0, claimed by console= words of
           /boot/cmdline.txt and a getty line of /etc/inittab
  systemd  an arm64 board (qemu's virt) set up as Raspberry Pi OS Bookworm:
           systemd, /boot/firmware/cmdline.txt with console=serial0, and
           serial-getty@ttyAMA0.service enabled
  pi3      a Pi 3 (qemu's raspi3b) as Debian 13's own image: the pins carry
           the mini UART, ttyS1, claimed by console=ttyS1 (and the getty
           systemd starts for it) and by raspi-firmware's CONSOLES="auto",
           which writes it again at every kernel update
  pi4      a Pi 4 (qemu 10's raspi4b, fetched from bookworm-backports) as
           Raspberry Pi OS Trixie: the mini UART, ttyS0, off in config.txt
           (no enable_uart=1), and console=serial0
  ubuntu   the same Pi 4 as Ubuntu 25.10 lays out its boot partition:
           config.txt's os_prefix=current/, console=serial0 (and its getty)
           in current/cmdline.txt and in the pending trial's new/cmdline.txt

Where to log in at the first boot: on this terminal (the pins' port) on
raspi0, systemd, pi3 and ubuntu; on the Pi 4, whose first boot leaves the
pins' UART off, through the second way in that --shell prints. After
uart_setup cfr and the reboot, log in through the second way in (the
pins' port is then yours) and run there, for the pins' tty (ttyAMA0 on
raspi0 and systemd, ttyS1 on pi3, ttyS0 on pi4 and ubuntu):
  uart_setup c
  stty -F /dev/TTY 115200 raw -echo; echo hello >/dev/TTY
                        (hello comes to this terminal)
  cat /dev/TTY          (what you type on this terminal comes there;
                        Ctrl-C ends it)
EOF
}

# The arguments, all read before anything is built or started.
mode=stage board="" fresh=no
refuse() {
	echo "run.sh: $1 (bash tests/board/run.sh --help says what it takes)" >&2
	exit 2
}
for arg in "$@"; do
	case $arg in
	-h | --help)
		usage
		exit 0
		;;
	--shell)
		[ "$mode" = stage ] || refuse "--shell is given twice"
		mode=shell
		;;
	--fresh)
		[ "$mode" = shell ] || refuse "--fresh goes after --shell"
		[ "$fresh" = no ] || refuse "--fresh is given twice"
		fresh=yes
		;;
	raspi0 | systemd | pi3 | pi4 | ubuntu)
		[ "$mode" = shell ] || refuse "a board ($arg) goes after --shell: the stage runs every board"
		[ -z "$board" ] || refuse "--shell boots one board, not $board and $arg"
		board=$arg
		;;
	-*) refuse "no option $arg" ;;
	*)
		[ "$mode" = stage ] || refuse "no board $arg: the boards are raspi0, systemd, pi3, pi4 and ubuntu"
		refuse "no argument $arg"
		;;
	esac
done

needed=(qemu-system-arm qemu-system-aarch64 apt-get dpkg-deb depmod modprobe fdtput fdtget ldd cpio gzip sfdisk
	mkfs.vfat mcopy mtype mke2fs e2fsck debugfs python3 cmake)
# The fleet also builds the arm64 package and reaches its boards over ssh.
[ "$mode" = shell ] || needed+=(ssh ssh-keygen ansible-playbook dpkg-buildpackage)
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

if [ "$mode" = shell ]; then
	board=${board:-raspi0}
	# Where the kept disks are; shell_test.py --boot gives a directory of its
	# own, so that a user's kept disk stays as it was.
	shell_dir=${UART_SETUP_SHELL_DIR:-$build/shell}
	case $board in
	raspi0) tool=build-armel toolchain=cmake/armel.cmake disk=$shell_dir/disk.img mib=32 ;;
	*) tool=build-arm64 toolchain=cmake/arm64.cmake disk=$shell_dir/$board.img mib=128 ;;
	esac
	# What takes time before the boot, said as it goes: the first run
	# fetches the board's packages; a later one asks the mirror for the
	# package lists again and rebuilds only what has changed.
	step=$SECONDS
	say() { echo "run.sh: $*"; }
	took() {
		say "  ... $((SECONDS - step)) s"
		step=$SECONDS
	}
	say "the board's binary, $tool/uart_setup (cmake --build $tool)"
	binary "$tool" "$toolchain"
	took
	say "the $board board's kernel, initial RAM disk and root tree (image.sh $board $build)"
	bash "$here/image.sh" "$board" "$build"
	took
	if [ "$fresh" = yes ] || [ ! -f "$disk" ]; then
		say "a new disk, $disk ($mib MiB, disk.sh)"
		mkdir -p "$shell_dir"
		bash "$here/disk.sh" "$build/$board/parts" "$tool/uart_setup" "$here/fixtures/cmdline-$board.txt" "$disk" \
			"$mib"
		took
		exec python3 "$here/shell.py" "$board" "$build/$board/parts" "$disk"
	fi
	# shell.py says what an earlier run left of the port, and how to start anew.
	exec python3 "$here/shell.py" "$board" "$build/$board/parts" "$disk" --kept
fi

began=$SECONDS
# What --shell takes and says, and how fleet.py treats its WORK: no board
# boots.
python3 "$here/shell_test.py"
python3 "$here/fleet_test.py"
binary build-armel cmake/armel.cmake
binary build-arm64 cmake/arm64.cmake
# The boards' packages and images at once: most of the time goes to apt's lists.
# The Pis share their packages' directory: one after the other.
mkdir -p "$build"
boards=(raspi0 virt systemd pi3 pi4 ubuntu)
declare -A pids=()
for board in raspi0 virt systemd; do
	bash "$here/image.sh" "$board" "$build" >"$build/$board.image.log" 2>&1 &
	pids[$board]=$!
done
# One task for the three: each one's log of its own, its status in a file.
(
	for board in pi3 pi4 ubuntu; do
		rm -f "$build/$board.image.rc"
		code=0
		bash "$here/image.sh" "$board" "$build" >"$build/$board.image.log" 2>&1 || code=$?
		echo "$code" >"$build/$board.image.rc"
	done
) &
pis=$!
status=0
wait "$pis" || true
for board in "${boards[@]}"; do
	case $board in
	pi3 | pi4 | ubuntu) built() { [ "$(cat "$build/$1.image.rc" 2>/dev/null)" = 0 ]; } ;;
	*) built() { wait "${pids[$1]}"; } ;;
	esac
	if built "$board"; then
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
# The fleet's directory is the stage's own too: fleet.py makes it anew,
# through its marker; one that an earlier version left without the marker,
# fleet.py would refuse.
[ -f "$build/fleet/.uart_setup-fleet-work" ] || rm -rf "$build/fleet"
bash "$here/disk.sh" "$build/raspi0/parts" build-armel/uart_setup "$here/fixtures/cmdline-raspi0.txt" \
	"$build/raspi0/run/disk.img"
bash "$here/disk.sh" "$build/virt/parts" build-arm64/uart_setup "$here/fixtures/cmdline-virt.txt" \
	"$build/virt/run/disk.img"
# The systemd boards' root trees need more room than the SysV boards'.
for board in systemd pi3 pi4 ubuntu; do
	bash "$here/disk.sh" "$build/$board/parts" build-arm64/uart_setup "$here/fixtures/cmdline-$board.txt" \
		"$build/$board/run/disk.img" 128
done
for board in virt systemd pi3 pi4 ubuntu; do
	cp "$build/$board/run/disk.img" "$build/$board/run/pristine.img"
done

# The scenarios and the power cuts, each on a disk of its own; each emulated
# board keeps one core busy. The longest first, as many at once as there are
# cores; each one's output is shown whole once all have ended.
#   NAME|BOARD|SCRIPT|DISK|WORK
# The fleet: both arm64 boards at once, with ssh servers, freed by the
# Ansible example over ssh and rebooted by it (its own images and disks).
# README's first screen, run as written on the Pi 4 and the Pi 3, with the
# package built from the tree (its own disks).
tasks=(
	"pi4 scenario|pi4|pi_scenario.py|disk.img|."
	"pi4 power cuts|pi4|pi_powercut.py|pristine.img|powercut"
	"pi4 first screen|pi4|readme_test.py|readme.img|readme"
	"pi3 first screen|pi3|readme_test.py|readme.img|readme"
	"ubuntu scenario|ubuntu|pi_scenario.py|disk.img|."
	"ubuntu power cuts|ubuntu|pi_powercut.py|pristine.img|powercut"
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
# Each task writes its status to task*.rc when it ends: the shell forgets
# the status of a child whose PID a later child of its own takes again, and
# the stage forks enough processes to go round the PIDs (32768 here).
running_tasks() {
	local number alive=()
	for number in "${!task_pids[@]}"; do
		[ ! -e "$build/task$number.rc" ] && kill -0 "${task_pids[$number]}" 2>/dev/null && alive+=("$number")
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
	rm -f "$build/task$number.rc"
	{
		code=0
		if [ "$script" = fleet.py ]; then
			python3 "$here/fleet.py" "$build" "$build/fleet"
		else
			python3 "$here/$script" "$board" "$build/$board/parts" "$run/$disk" "$run/$work"
		fi >"$build/task$number.out" 2>&1 || code=$?
		echo "$code" >"$build/task$number.rc"
	} &
	task_pids[$number]=$!
done
while read -ra alive <<<"$(running_tasks)" && [ "${#alive[@]}" -gt 0 ]; do
	heartbeat
	sleep 2
done
wait
failed=()
for number in "${!tasks[@]}"; do
	name=${tasks[$number]%%|*}
	echo "== $name"
	cat "$build/task$number.out"
	status=$(cat "$build/task$number.rc" 2>/dev/null) || status="none (it ended without one)"
	if [ "$status" != 0 ]; then
		echo "run.sh: the $name ended with status $status"
		failed+=("$name")
	fi
done
# Each board's figures together: its scenario's times, its power cuts' images
# and violations.
echo "== figures"
for number in "${!tasks[@]}"; do
	grep -h -e '^figures ' -e '^power cuts on ' "$build/task$number.out" || echo "${tasks[$number]%%|*}: no figures"
done
echo "board stage: $((SECONDS - began)) s"
if [ ${#failed[@]} -gt 0 ]; then
	for name in "${failed[@]}"; do
		echo "run.sh: the $name failed (its output above says why)" >&2
	done
	exit 1
fi
