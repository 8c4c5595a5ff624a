#!/bin/bash
# Shows the tool at work on a machine that is not a board: runs the built
# binary in a private mount namespace in which copies of sample boot files
# stand at /boot/cmdline.txt and /etc/inittab, and /run is empty, then tells
# what the run changed in them. The machine's own files are neither read nor
# written, and a reboot asked for in mode cfr goes to a stub sudo that runs
# nothing.
#   bash tests/try.sh [--cmdline FILE|none] [--inittab FILE|none] [MODE]
# MODE is the tool's mode word (default c); "none" leaves the file out. The
# samples are by default those of the end-to-end tests, which claim the port.
#   UART_SETUP_BIN       the binary (default build/uart_setup)
#   UART_SETUP_EMULATOR  a qemu-user command line to run it under, such as
#                        "qemu-arm -cpu arm1176"
# The tool's output and status are its own; this script's report goes to
# standard error, and it exits with 125 when it cannot set the sandbox up.
# Needs root (sudo) or unprivileged user namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cmdline=$here/e2e/fixtures/cmdline.txt
inittab=$here/e2e/fixtures/inittab
while [ $# -gt 0 ]; do
	case $1 in
	--cmdline) cmdline=$2; shift 2 ;;
	--inittab) inittab=$2; shift 2 ;;
	*) break ;;
	esac
done
mode=${1-c}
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
[ "$cmdline" = none ] || cp "$cmdline" "$tmp/boot/cmdline.txt"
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
	say "no private mount namespace with /boot and /etc here: run it as root (sudo bash tests/try.sh)"
	exit 125
}
# unshare's own failure would look like the tool's status.
sandbox_run "$tmp" true 2>/dev/null || no_sandbox
status=0
sandbox_run "$tmp" bash -c "$inner" bash "$tmp" "$bin" "$emulator" "$mode" || status=$?
[ "$status" != 125 ] || no_sandbox

# What the run did to the samples, file by file.
changed=0
for dir in boot etc; do
	while IFS= read -r name; do
		before=$tmp/$dir.before/$name after=$tmp/$dir/$name
		if [ ! -e "$before" ]; then
			say "/$dir/$name: new, $(wc -c <"$after") bytes"
		elif [ ! -e "$after" ]; then
			say "/$dir/$name: removed"
		elif ! cmp -s "$before" "$after"; then
			say "/$dir/$name: changed"
			diff -u --label "/$dir/$name before" --label "/$dir/$name after" "$before" "$after" >&2 || true
		else
			continue
		fi
		changed=1
	done < <({ ls -A "$tmp/$dir" && ls -A "$tmp/$dir.before"; } | LC_ALL=C sort -u)
done
[ "$changed" = 1 ] || say "the sample files are as they were"
say "exit status $status"
exit "$status"
