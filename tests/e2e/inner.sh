#!/bin/bash
# Runs inside a private mount namespace: puts the case's directories over
# /boot and /etc and its run/ over /run (tests/sandbox.sh), sets up the
# faults the case asks for, and runs the tool.
#   inner.sh CASE_DIR ARGV0 [ARG...]
# The case's environment: UART_TEST_BIN, UART_TEST_EMULATOR, UART_TEST_STRACE,
# UART_TEST_RO (boot, etc, both, or cmdline for that file alone), UART_TEST_TMPFS_BOOT and
# UART_TEST_TMPFS_ETC (a size: the directory becomes a small tmpfs holding
# the case's files, copied back out when the tool is done), UART_TEST_FS_BOOT
# (fat: /boot a FAT file system, as a board's boot partition, holding the
# case's files, copied back out afterwards: the kernel's vfat on a loop
# device where it has one, else fusefat, FAT in FUSE, which has no exchange
# of names either, as vfat before Linux 6.0; bindfs: the case's boot/ through
# FUSE, which grants leases but cannot exchange names), UART_TEST_HOLD (r:PATH
# or w:PATH: another process holds that file open for reading, as another
# user where it may read it, or for writing, from before the tool starts
# until it ends), UART_TEST_UMASK
# (the tool's umask), UART_TEST_FILES (its limit of open files), UART_TEST_INTR (a command line during which the stubs
# signal the tool's process group, as Ctrl-C at a terminal does: the tool then
# runs in a process group of its own) and UART_TEST_ROUNDS (race.sh's race runs
# that many rounds of two fixing runs at once, in place of one run).
set -u
case_dir=$1
argv0=$2
shift 2

# The case's boot/ and etc/ over /boot and /etc, its run/ in a tmpfs over
# /run, or the tool does not run.
source "$(dirname "$0")/../sandbox.sh"
sandbox_enter "$case_dir" || exit 90

for dir in boot etc; do
	var=UART_TEST_TMPFS_${dir^^}
	size=${!var-}
	[ -n "$size" ] || continue
	mount -t tmpfs -o "size=$size" uart_test "/$dir" || exit 92
	cp -a "$case_dir/$dir/." "/$dir/" || exit 92
done

# /boot on another file system, the case's files in it.
fs_boot=${UART_TEST_FS_BOOT-}
case $fs_boot in
"") ;;
fat)
	image=$case_dir/boot.fat
	rm -f "$image"
	{ truncate -s 8M "$image" && mkfs.vfat -n BOOT "$image" >/dev/null; } || exit 94
	if grep -qw vfat /proc/filesystems && mount -o loop,umask=0022 "$image" /boot 2>/dev/null; then
		fs_boot=vfat
	else
		fusefat -o rw+,nonempty "$image" /boot >/dev/null 2>&1 || exit 94
	fi
	# FAT has no links, owners or modes to copy.
	(cd "$case_dir/boot" && find . -mindepth 1 -type d -printf '%P\n' | while IFS= read -r d; do mkdir -p "/boot/$d"; done &&
		find . -type f -printf '%P\n' | while IFS= read -r f; do cat "$f" >"/boot/$f"; done) || exit 94
	;;
bindfs) bindfs -o nonempty "$case_dir/boot" /boot || exit 94 ;;
*) exit 94 ;;
esac

case ${UART_TEST_RO-} in
boot) mount -o remount,bind,ro /boot || exit 93 ;;
etc) mount -o remount,bind,ro /etc || exit 93 ;;
both) { mount -o remount,bind,ro /boot && mount -o remount,bind,ro /etc; } || exit 93 ;;
cmdline) # the file alone, so that its backup can still be made beside it
	{ mount --bind /boot/cmdline.txt /boot/cmdline.txt &&
		mount -o remount,bind,ro /boot/cmdline.txt; } || exit 93 ;;
esac

copy_back() {
	PATH=$UART_TEST_PATH
	case $fs_boot in
	fat | vfat)
		find "$case_dir/boot" -mindepth 1 -delete
		(cd /boot && find . -mindepth 1 -type d -printf '%P\n' | while IFS= read -r d; do mkdir -p "$case_dir/boot/$d"; done &&
			find . -type f -printf '%P\n' | while IFS= read -r f; do cat "$f" >"$case_dir/boot/$f"; done)
		;;
	esac
	# A FUSE daemon ends with its mount, and the namespace with it.
	case $fs_boot in
	fat | bindfs) fusermount -u /boot ;;
	vfat) umount /boot ;;
	esac
	for dir in boot etc; do
		var=UART_TEST_TMPFS_${dir^^}
		[ -n "${!var-}" ] || continue
		find "$case_dir/$dir" -mindepth 1 -delete
		cp -a "/$dir/." "$case_dir/$dir/"
	done
}

# The tool, under its name for the case (under the emulator, when there is one).
run_tool() {
	if [ -n "${UART_TEST_EMULATOR-}" ]; then
		# shellcheck disable=SC2086
		exec $UART_TEST_EMULATOR -0 "$argv0" "$UART_TEST_BIN" "$@"
	fi
	exec -a "$argv0" "$UART_TEST_BIN" "$@"
}

export UART_TEST_PATH=$PATH
export PATH="$UART_TEST_STUBS:$PATH"
export TOOL_PID
cd /
# A tool ended by SIGQUIT must not leave a core file behind.
ulimit -c 0
[ -z "${UART_TEST_UMASK-}" ] || umask "$UART_TEST_UMASK"
# At most this many open files, the tool's and its commands' (ulimit -n).
[ -z "${UART_TEST_FILES-}" ] || ulimit -n "$UART_TEST_FILES"
if [ -n "${UART_TEST_ROUNDS-}" ]; then
	source "$(dirname "$0")/race.sh"
	race "$@"
	status=$?
	copy_back
	exit $status
fi
# Another process at the file, through whatever stands at /boot now.
holder=""
case ${UART_TEST_HOLD-} in
"") ;;
r:*)
	held=${UART_TEST_HOLD#r:} held_fd=0
	as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	"${as_other[@]}" test -r "$held" || as_other=()
	"${as_other[@]}" sleep 600 <"$held" &
	holder=$!
	;;
w:*)
	held=${UART_TEST_HOLD#w:} held_fd=1
	sleep 600 >>"$held" &
	holder=$!
	;;
esac
# The tool starts only once the holder has the file open.
if [ -n "$holder" ]; then
	for ((i = 0; i < 3000; i++)); do
		[ "/proc/$holder/fd/$held_fd" -ef "$held" ] && break
		sleep 0.01
	done
	[ "/proc/$holder/fd/$held_fd" -ef "$held" ] || exit 94
fi
let_go() { [ -z "$holder" ] || { kill "$holder" && wait "$holder"; } 2>/dev/null; }

if [ -z "${UART_TEST_TMPFS_BOOT-}${UART_TEST_TMPFS_ETC-}${UART_TEST_STRACE-}${UART_TEST_INTR-}$fs_boot$holder" ]; then
	TOOL_PID=$$
	run_tool "$@"
fi
# The tmpfs files must be copied out afterwards, so the tool runs in a child;
# in a job of its own (a process group) when the stubs are to signal it.
# The shell's own word on a killed child goes nowhere; the tool keeps stderr.
[ -z "${UART_TEST_INTR-}" ] || set -m
exec 3>&2
{ (
	exec 2>&3 3>&-
	TOOL_PID=$BASHPID
	if [ -n "${UART_TEST_STRACE-}" ]; then
		# A sanitized build's leak check cannot run under ptrace, and would
		# fail the run for that alone.
		export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
		# shellcheck disable=SC2086
		exec strace -o /dev/null $UART_TEST_STRACE -- ${UART_TEST_EMULATOR-} "$UART_TEST_BIN" "$@"
	fi
	run_tool "$@"
) <&0 & wait $!; } 2>/dev/null
status=$?
set +m
exec 3>&-
let_go
copy_back
exit $status
