#!/bin/bash
# Tests the sandbox of tests/try.sh, the command README gives for seeing the
# tool work without a board: the tool's own output and exit status come
# through unchanged, its report tells what changed in the samples, and a
# reboot goes to the stub. A sandbox that cannot be set up fails the test.
#   try_test.sh BINARY [EMULATOR...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/e2e/fixtures
export UART_SETUP_BIN=$1
shift
export UART_SETUP_EMULATOR="$*"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_try_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
fail() { echo "FAIL: $name: $*"; case_failed=1; }

claims='Looks like /boot/cmdline.txt needs fixing\nLooks like /etc/inittab needs fixing\n'
fixed='Trying to fix /boot/cmdline.txt\nFix /boot/cmdline.txt seem OK\nTrying to fix /etc/inittab\nFix /etc/inittab seem OK\n'
bw_claims='Looks like /boot/firmware/cmdline.txt needs fixing\nLooks like /etc/systemd/system/getty.target.wants needs fixing\n'
bw_fixed='Trying to fix /boot/firmware/cmdline.txt\nFix /boot/firmware/cmdline.txt seem OK\nTrying to fix /etc/systemd/system/getty.target.wants\nFix /etc/systemd/system/getty.target.wants seem OK\n'
notice='*****\n*****  System seems fixed for uart use by user\n*****  But these changes do not take effect until you reboot!!!\n*****\n'

# name|cmdline.txt|inittab|mode|input|status|standard output|lines the report holds (;-separated)|layout
while IFS='|' read -r name cmdline inittab mode input status out report layout; do
	[ -n "$name" ] || continue
	case_failed=0
	for var in cmdline inittab; do
		[ "${!var}" = none ] || printf -v "$var" '%s' "$fixtures/${!var}"
	done
	rc=0
	printf '%b' "$input" | bash "$here/try.sh" --layout "${layout:-old}" --cmdline "$cmdline" --inittab "$inittab" "$mode" \
		>"$tmp/out" 2>"$tmp/err" || rc=$?
	[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
	printf '%b' "$out" >"$tmp/expected"
	cmp -s "$tmp/out" "$tmp/expected" || fail "standard output differs:$(diff "$tmp/expected" "$tmp/out" | sed 's/^/ /')"
	IFS=';' read -ra lines <<<"$report"
	for line in "${lines[@]}" "try.sh: exit status $status"; do
		grep -qxF -- "$line" "$tmp/err" || fail "the report lacks '$line'"
	done
	if [ "$case_failed" = 0 ]; then
		passed=$((passed + 1))
	else
		sed 's/^/    /' "$tmp/err"
		failed=$((failed + 1))
	fi
done <<ROWS
the samples claim the port|cmdline.txt|inittab|c||1|$claims|try.sh: the sample files are as they were
the samples are free|cmdline.txt.fixed|inittab.fixed|c||0|/boot/cmdline.txt seems OK\n/etc/inittab seems OK\n|try.sh: the sample files are as they were
not a board: neither file|none|none|c||2|Error checking /boot/cmdline.txt\nError checking /etc/inittab\n|try.sh: the sample files are as they were
a fixing run|cmdline.txt|inittab|cf||1|$claims$fixed$notice|try.sh: /boot/cmdline.txt: changed;+  console=tty1 root=/dev/mmcblk0p2 rootfstype=ext4 elevator=deadline rootwait;try.sh: /boot/cmdline.txt.org: new, 121 bytes;try.sh: /etc/inittab: changed;+#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100;try.sh: /etc/inittab.org: new, 860 bytes
a silent fixing run|cmdline.txt|inittab|scf||1||try.sh: /boot/cmdline.txt: changed;try.sh: /etc/inittab: changed
a reboot, answered yes|cmdline.txt|inittab|cfr|y\n|1|$claims$fixed|try.sh: 'sudo reboot' not run: this is a sandbox
a fixing run with no table|cmdline.txt|none|cf||2|Looks like /boot/cmdline.txt needs fixing\nError checking /etc/inittab\n|try.sh: the sample files are as they were
today's Raspberry Pi OS claims the port|cmdline-bookworm.txt|none|c||1|$bw_claims|try.sh: the sample files are as they were|bookworm
today's Raspberry Pi OS, a fixing run|cmdline-bookworm.txt|none|cf||1|$bw_claims$bw_fixed$notice|try.sh: /boot/firmware/cmdline.txt: changed;+ console=tty1 root=PARTUUID=0a1b2c3d-02 rootfstype=ext4 fsck.repair=yes rootwait;try.sh: /boot/firmware/cmdline.txt.org: new, 103 bytes;try.sh: /etc/systemd/system/getty.target.wants/serial-getty@ttyAMA0.service: removed|bookworm
today's Raspberry Pi OS, its boot partition not mounted|none|none|c||2|Error checking /boot/cmdline.txt\nLooks like /etc/systemd/system/getty.target.wants needs fixing\n|/boot/cmdline.txt: the kernel command line has moved to /boot/firmware/cmdline.txt, which is not there;try.sh: the sample files are as they were|bookworm
ROWS

# try.sh's own arguments: its help, what it refuses, a board.
#   own NAME STATUS STDOUT_LINE|- REPORT_LINE|- ARG...
own() {
	name=$1
	local status=$2 out_line=$3 err_line=$4 rc=0
	shift 4
	case_failed=0
	bash "$here/try.sh" "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || rc=$?
	[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
	[ "$out_line" = - ] || grep -qxF -- "$out_line" "$tmp/out" || fail "standard output lacks '$out_line'"
	[ "$err_line" = - ] || grep -qxF -- "$err_line" "$tmp/err" || fail "the report lacks '$err_line'"
	if [ "$case_failed" = 0 ]; then
		passed=$((passed + 1))
	else
		sed 's/^/    /' "$tmp/out" "$tmp/err"
		failed=$((failed + 1))
	fi
}
own "its own help" 0 "Usage: bash tests/try.sh [--board NAME | --layout old|bookworm] [--cmdline FILE|none]" - --help
own "an unknown option is refused" 125 - "try.sh: no option --verbose" --verbose c
own "a board it does not know" 125 - - --board pi9 c
own "two mode words" 125 - "try.sh: one mode word at most, not: c cf" c cf
# A sample that is no file is refused before any run, not taken for a claimed port.
own "a command line that is not there" 125 - "try.sh: --cmdline $tmp/missing: no such file" \
	--cmdline "$tmp/missing" c
own "a directory as the command line" 125 - "try.sh: --cmdline $fixtures: a directory, not a file" \
	--cmdline "$fixtures" c
own "an init table that is not there" 125 - "try.sh: --inittab $tmp/missing: no such file" \
	--inittab "$tmp/missing" c
own "a directory as the init table" 125 - "try.sh: --inittab $fixtures: a directory, not a file" \
	--inittab "$fixtures" cf
own "a board's missing command line" 125 - "try.sh: --cmdline $tmp/missing: no such file" \
	--board pi4 --cmdline "$tmp/missing" c
own "a board with a layout" 125 - "try.sh: --board and --layout cannot go together: a board has its own layout" \
	--board pi4 --layout old c
own "a layout with a board" 125 - "try.sh: --board and --layout cannot go together: a board has its own layout" \
	--layout bookworm --board pi4 cf
own "Raspberry Pi OS on a Pi 4: all three claim the port" 1 "Looks like /boot/firmware/config.txt needs fixing" \
	"try.sh: the sample files are as they were" --board pi4 c
own "Raspberry Pi OS on a Pi 4, freed" 1 "Fix /boot/firmware/config.txt seem OK" "+enable_uart=1" --board pi4 cf
own "Debian's image on a Pi 3, freed" 1 "Fix /etc/default/raspi-firmware seem OK" '+CONSOLES="tty0"' \
	--board pi3-debian cf
own "a Pi 5's debug header stays" 1 "/boot/firmware/cmdline.txt seems OK" "+dtparam=uart0=on" --board pi5 cf

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
