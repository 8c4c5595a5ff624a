#!/bin/bash
# Shows the tool at work on a machine that is not a board: runs the built
# binary in a private mount namespace in which copies of sample boot files
# stand at /boot and /etc, /run is empty and, with --board, a Raspberry Pi's
# device tree stands at /sys/firmware/devicetree/base; then tells what the run
# changed in them. The machine's own files are neither read nor written, and
# a reboot asked for in mode cfr goes to a stub sudo that runs nothing.
# The tool's output and status are its own; this script's report goes to
# standard error, and it exits with 125 when it cannot set the sandbox up or
# its own arguments are wrong. Needs root (sudo) or unprivileged user
# namespaces. bash tests/try.sh --help says more.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/e2e/fixtures
trees=${UART_SETUP_TREES:-$(dirname "$here")/build-devicetree/trees}

usage() {
	cat <<'USAGE'
Usage: bash tests/try.sh [--board NAME | --layout old|bookworm] [--cmdline FILE|none]
                         [--inittab FILE|none] [MODE]
Runs the built tool (mode word MODE, default c) in a sandbox on sample boot
files, and says what it changed in them. Nothing of this machine's own files
is read or written; a reboot goes to a stub.

  --layout old        /boot/cmdline.txt and /etc/inittab, SysV init (the default)
  --layout bookworm   today's Raspberry Pi OS: /boot/firmware/cmdline.txt,
                      systemd, serial-getty@ttyAMA0.service enabled
  --board NAME        a Raspberry Pi, with its device tree (the tool then knows
                      which UART the pins carry) and its system's files:
                        zero, zero-w, zero-2-w, pi1, pi2, pi3, pi4, pi400, pi5
                            Raspberry Pi OS (Bookworm) on that board, as it
                            ships: console=serial0, no enable_uart, and on the
                            boards whose pins carry the mini UART a serial getty
                            enabled on it
                        pi3-debian, pi4-debian
                            Debian's own image: console=ttyS1, enable_uart=1,
                            /etc/default/raspi-firmware with CONSOLES "auto"
                      (the trees come from bash tests/devicetree/trees.sh
                      build-devicetree, which downloads Debian's kernels once)
  --cmdline FILE      the command line's file instead of the sample; none: no file
  --inittab FILE      the init table (the old layout); none: no file
  --help              this text

  UART_SETUP_BIN       the binary (default build/uart_setup)
  UART_SETUP_EMULATOR  a qemu-user command line to run it under ("qemu-arm -cpu arm1176")
Exit status: the tool's own, or 125 when the sandbox cannot be set up or an
argument is wrong.
USAGE
}
say() { printf 'try.sh: %s\n' "$*" >&2; }
refuse() {
	say "$*"
	say "see: bash tests/try.sh --help"
	exit 125
}

cmdline=""
inittab=""
layout=old
layout_given=""
board=""
while [ $# -gt 0 ]; do
	case $1 in
	--help | -h)
		usage
		exit 0
		;;
	--layout | --cmdline | --inittab | --board)
		[ $# -ge 2 ] || refuse "$1 needs a value"
		case $1 in
		--layout) layout=$2 layout_given=1 ;;
		--cmdline) cmdline=$2 ;;
		--inittab) inittab=$2 ;;
		--board) board=$2 ;;
		esac
		shift 2
		;;
	--) shift; break ;;
	-*) refuse "no option $1" ;;
	*) break ;;
	esac
done
[ $# -le 1 ] || refuse "one mode word at most, not: $*"
mode=${1-c}
# A board brings its own layout, today's Raspberry Pi OS's.
[ -z "$board" ] || [ -z "$layout_given" ] || refuse "--board and --layout cannot go together: a board has its own layout"
# A sample named must be a file that can be read: the cp that fails on
# anything else would exit with 1, the tool's own status for a claimed port.
for option in cmdline inittab; do
	file=${!option}
	[ -n "$file" ] && [ "$file" != none ] || continue
	if [ -d "$file" ]; then
		refuse "--$option $file: a directory, not a file"
	elif [ ! -e "$file" ]; then
		refuse "--$option $file: no such file"
	elif [ ! -f "$file" ] || [ ! -r "$file" ]; then
		refuse "--$option $file: not a readable file"
	fi
done

# A board: its tree, its layout, its files. The Raspberry Pi kernel's trees
# (-rpi) alias serial0 to the pins' UART; Debian's keep the upstream aliases.
tree="" config="" raspi="" pin_getty=""
case $board in
"") ;;
zero) tree=pi0-rpi ;;
zero-w) tree=pi0w-rpi pin_getty=ttyS0 ;;
zero-2-w) tree=pi02w-rpi pin_getty=ttyS0 ;;
pi1) tree=pi1-b-plus-rpi ;;
pi2) tree=pi2-b-rpi ;;
pi3) tree=pi3-b-rpi pin_getty=ttyS0 ;;
pi4) tree=pi4-b-rpi pin_getty=ttyS0 ;;
pi400) tree=pi400-rpi pin_getty=ttyS0 ;;
pi5) tree=pi5-b-rpi ;;
pi3-debian) tree=pi3-b raspi=$fixtures/raspi-firmware ;;
pi4-debian) tree=pi4-b raspi=$fixtures/raspi-firmware ;;
*) refuse "no board $board: zero, zero-w, zero-2-w, pi1, pi2, pi3, pi4, pi400, pi5, pi3-debian, pi4-debian" ;;
esac
if [ -n "$board" ]; then
	layout=bookworm
	if [ -n "$raspi" ]; then
		cmdline=${cmdline:-$fixtures/cmdline-debian.txt}
		config=$fixtures/config-debian.txt
	else
		config=$fixtures/config-rpios.txt
	fi
	if [ ! -d "$trees/$tree" ]; then
		say "no device tree $tree in $trees: build them first (bash tests/devicetree/trees.sh build-devicetree)"
		exit 125
	fi
fi
case $layout in
old) cmdline=${cmdline:-$fixtures/cmdline.txt} ;;
bookworm) cmdline=${cmdline:-$fixtures/cmdline-bookworm.txt} ;;
*) refuse "no layout $layout: old or bookworm" ;;
esac
# A board runs systemd: no table unless one is asked for.
if [ -n "$board" ]; then inittab=${inittab:-none}; else inittab=${inittab:-$fixtures/inittab}; fi
bin=${UART_SETUP_BIN:-$(dirname "$here")/build/uart_setup}
emulator=${UART_SETUP_EMULATOR-}

say() { printf 'try.sh: %s\n' "$*" >&2; }
if [ ! -x "$bin" ]; then
	say "no binary at $bin; build it first (cmake -S . -B build && cmake --build build)"
	exit 125
fi
bin=$(realpath "$bin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_try.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/boot" "$tmp/etc" "$tmp/stubs"
if [ "$layout" = bookworm ]; then
	mkdir -p "$tmp/boot/firmware" "$tmp/run/systemd/system" "$tmp/etc/systemd/system/getty.target.wants"
	cp "$here/e2e/fixtures/cmdline-pointer.txt" "$tmp/boot/cmdline.txt"
	[ "$cmdline" = none ] || cp "$cmdline" "$tmp/boot/firmware/cmdline.txt"
	# A board's image enables a serial getty on the mini UART's tty, if any;
	# the plain layout one on ttyAMA0.
	if [ -z "$board" ] || [ -n "$pin_getty" ]; then
		ln -s /lib/systemd/system/serial-getty@.service \
			"$tmp/etc/systemd/system/getty.target.wants/serial-getty@${pin_getty:-ttyAMA0}.service"
	fi
	[ -z "$config" ] || cp "$config" "$tmp/boot/firmware/config.txt"
	if [ -n "$raspi" ]; then
		mkdir -p "$tmp/etc/default"
		cp "$raspi" "$tmp/etc/default/raspi-firmware"
	fi
	[ -z "$tree" ] || ln -s "$(realpath "$trees/$tree")" "$tmp/devicetree"
	cat >"$tmp/stubs/systemctl" <<'EOF'
#!/bin/sh
# disable UNIT: removes the unit's links, as systemctl does; nothing else.
[ "$1" = disable ] && [ $# = 2 ] || { echo "try.sh: 'systemctl $*' not run: this is a sandbox" >&2; exit 1; }
for link in /etc/systemd/system/*.wants/"$2"; do
	[ -L "$link" ] || continue
	rm -f "$link" && echo "Removed \"$link\"." >&2
done
EOF
	chmod +x "$tmp/stubs/systemctl"
else
	[ "$cmdline" = none ] || cp "$cmdline" "$tmp/boot/cmdline.txt"
fi
[ "$inittab" = none ] || cp "$inittab" "$tmp/etc/inittab"
cp -a "$tmp/boot" "$tmp/boot.before"
cp -a "$tmp/etc" "$tmp/etc.before"
cat >"$tmp/stubs/sudo" <<'EOF'
#!/bin/sh
echo "try.sh: 'sudo $*' not run: this is a sandbox" >&2
EOF
chmod +x "$tmp/stubs/sudo"

# The sandbox (tests/sandbox.sh): the samples over /boot and /etc, checked
# to be what the tool will see, and an empty /run of its own, so that the
# machine's running init is not taken for the board's.
source "$here/sandbox.sh"

# Inside the namespace: the stub first on the search path.
# shellcheck disable=SC2016
inner='
	tmp=$1 bin=$2 emulator=$3
	shift 3
	export PATH="$tmp/stubs:$PATH"
	cd /
	if [ -n "$emulator" ]; then
		# shellcheck disable=SC2086
		exec $emulator -0 uart_setup "$bin" "$@"
	fi
	exec -a uart_setup "$bin" "$@"
'
no_sandbox() {
	say "no private mount namespace with /boot and /etc here: run it as root, or with sudo (sudo bash tests/try.sh)"
	exit 125
}
# unshare's own failure would look like the tool's status.
sandbox_run "$tmp" true 2>/dev/null || no_sandbox
status=0
sandbox_run "$tmp" bash -c "$inner" bash "$tmp" "$bin" "$emulator" "$mode" || status=$?
[ "$status" != 125 ] || no_sandbox

# What the run did to the samples, file by file (a link by its target).
entries() { find "$1" -mindepth 1 ! -type d -printf '%P\n' 2>/dev/null; }
changed=0
for dir in boot etc; do
	while IFS= read -r name; do
		before=$tmp/$dir.before/$name after=$tmp/$dir/$name
		if [ ! -e "$before" ] && [ ! -L "$before" ]; then
			say "/$dir/$name: new, $(wc -c <"$after") bytes"
		elif [ ! -e "$after" ] && [ ! -L "$after" ]; then
			say "/$dir/$name: removed"
		elif [ -L "$before" ] || [ -L "$after" ]; then
			[ "$(readlink "$before")" != "$(readlink "$after")" ] || continue
			say "/$dir/$name: now a link to $(readlink "$after")"
		elif ! cmp -s "$before" "$after"; then
			say "/$dir/$name: changed"
			diff -u --label "/$dir/$name before" --label "/$dir/$name after" "$before" "$after" >&2 || true
		else
			continue
		fi
		changed=1
	done < <({ entries "$tmp/$dir" && entries "$tmp/$dir.before"; } | LC_ALL=C sort -u)
done
[ "$changed" = 1 ] || say "the sample files are as they were"
say "exit status $status"
exit "$status"
