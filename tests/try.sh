#!/bin/bash
# Shows the tool at work on a machine that is not a board: runs the built
# binary in a private mount namespace in which copies of sample boot files
# stand at /boot/cmdline.txt and /etc/inittab, and /run is empty, then tells
# what the run changed in them. The machine's own files are neither read nor
# written, and a reboot asked for in mode cfr goes to a stub sudo that runs
# nothing.
#   bash tests/try.sh [--layout old|bookworm] [--cmdline FILE|none] [--inittab FILE|none] [MODE]
# MODE is the tool's mode word (default c); "none" leaves the file out. The
# samples are by default those of the end-to-end tests, which claim the port.
# --layout bookworm is today's Raspberry Pi OS instead: the command line at
# /boot/firmware/cmdline.txt (--cmdline replaces it), the pointer at
# /boot/cmdline.txt, systemd running, serial-getty@ttyAMA0.service enabled,
# and a stub systemctl that removes a disabled unit's link, as the real one
# does, and nothing else.
#   UART_SETUP_BIN       the binary (default build/uart_setup)
#   UART_SETUP_EMULATOR  a qemu-user command line to run it under, such as
#                        "qemu-arm -cpu arm1176"
# The tool's output and status are its own; this script's report goes to
# standard error, and it exits with 125 when it cannot set the sandbox up.
# Needs root (sudo) or unprivileged user namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cmdline=""
inittab=$here/e2e/fixtures/inittab
layout=old
while [ $# -gt 0 ]; do
	case $1 in
	--layout) layout=$2; shift 2 ;;
	--cmdline) cmdline=$2; shift 2 ;;
	--inittab) inittab=$2; shift 2 ;;
	*) break ;;
	esac
done
mode=${1-c}
case $layout in
old) cmdline=${cmdline:-$here/e2e/fixtures/cmdline.txt} ;;
bookworm) cmdline=${cmdline:-$here/e2e/fixtures/cmdline-bookworm.txt} ;;
*)
	printf 'try.sh: no layout %s: old or bookworm\n' "$layout" >&2
	exit 125
	;;
esac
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
	ln -s /lib/systemd/system/serial-getty@.service \
		"$tmp/etc/systemd/system/getty.target.wants/serial-getty@ttyAMA0.service"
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
