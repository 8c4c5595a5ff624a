# shellcheck shell=bash
# The sandbox in which every test and benchmark runs the tool: a private
# mount namespace in which a case's own directories stand over /boot and
# /etc, and a private, empty tmpfs over /run, so that neither the machine's
# boot files nor its running init (a developer's systemd, whose
# /run/systemd/system would make the tool take the machine for a systemd
# board) can reach a run. Sourced, by bash.
#
#   SANDBOX_NS           the command prefix that starts a private mount
#                        namespace: unshare --mount as root, otherwise in a
#                        user namespace of its own (--map-root-user)
#   sandbox_run [--status N] CASE_DIR COMMAND [ARG...]
#                        runs COMMAND in a new namespace entered on CASE_DIR;
#                        a sandbox that cannot be set up says why on standard
#                        error and exits with N (default 125)
#   sandbox_enter CASE_DIR
#                        inside a namespace started by SANDBOX_NS: CASE_DIR/boot
#                        over /boot and CASE_DIR/etc over /etc, a tmpfs over
#                        /run holding a copy of CASE_DIR/run, if there is one
#                        (a systemd board's case makes run/systemd/system
#                        there; CASE_DIR/run-bound, a directory or a link to
#                        one, is bound over /run in place of the tmpfs, for
#                        runs that share the tool's lock file with a test
#                        outside), and a tmpfs over /sys/firmware, empty, or
#                        with CASE_DIR/devicetree (a board's tree, or a link
#                        to one) bound read-only at devicetree/base; fails,
#                        saying why, rather than let a run see the machine's
#                        own directories
#   sandbox_same_dir A B true when A and B are the same directory
#
# CASE_DIR must not lie under /run, which the tmpfs hides.

SANDBOX_SCRIPT=$(realpath "${BASH_SOURCE[0]}")
# The namespace of the one who starts the sandbox, so that inside it
# sandbox_enter can see that it is not there: the binds must never cover the
# machine's own /boot and /etc.
if [ "$(id -u)" = 0 ]; then
	SANDBOX_NS=(env "SANDBOX_PARENT_NS=$(readlink /proc/self/ns/mnt)" unshare --mount --propagation private)
else
	SANDBOX_NS=(env "SANDBOX_PARENT_NS=$(readlink /proc/self/ns/mnt)"
		unshare --user --map-root-user --mount --propagation private)
fi

sandbox_same_dir() { [ "$(stat -L -c %d:%i "$1")" = "$(stat -L -c %d:%i "$2")" ]; }

sandbox_say() { printf 'sandbox: %s\n' "$*" >&2; }

sandbox_enter() {
	local case_dir=$1 dir
	if [ -z "${SANDBOX_PARENT_NS-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$SANDBOX_PARENT_NS" ]; then
		sandbox_say "not in a mount namespace of its own (start it with SANDBOX_NS): nothing mounted"
		return 1
	fi
	case $(realpath "$case_dir") in
	/run | /run/*)
		sandbox_say "$case_dir lies under /run, which the sandbox hides (set TMPDIR elsewhere)"
		return 1
		;;
	esac
	for dir in boot etc; do
		if [ ! -d "$case_dir/$dir" ] || ! mount --bind "$case_dir/$dir" "/$dir"; then
			sandbox_say "$case_dir/$dir could not be put over /$dir"
			return 1
		fi
	done
	# Never let a run near the machine's own boot files.
	if ! sandbox_same_dir /boot "$case_dir/boot" || ! sandbox_same_dir /etc "$case_dir/etc"; then
		sandbox_say "the binds over /boot and /etc did not take"
		return 1
	fi
	if [ -d "$case_dir/run-bound" ]; then
		# Runs that share a /run (the tool's lock file) from outside.
		if ! mount --bind "$(realpath "$case_dir/run-bound")" /run ||
			! sandbox_same_dir /run "$case_dir/run-bound"; then
			sandbox_say "$case_dir/run-bound could not be put over /run"
			return 1
		fi
	else
		if ! mount -t tmpfs -o mode=0755 sandbox /run; then
			sandbox_say "no tmpfs could be put over /run"
			return 1
		fi
		# A fresh tmpfs is empty: nothing of the machine's /run shows through.
		if [ -n "$(ls -A /run)" ] || [ "$(stat -f -c %T /run)" != tmpfs ]; then
			sandbox_say "/run is not the sandbox's own empty tmpfs"
			return 1
		fi
	fi
	if [ -e "$case_dir/run" ] && ! cp -a "$case_dir/run/." /run/; then
		sandbox_say "$case_dir/run could not be copied into /run"
		return 1
	fi
	# The machine's own device tree (an ARM machine's, a Pi's) never shows
	# through: a case has the board it asks for, or none.
	if [ -d /sys/firmware ] && ! mount -t tmpfs -o mode=0755 sandbox /sys/firmware; then
		sandbox_say "no tmpfs could be put over /sys/firmware"
		return 1
	fi
	if [ -e "$case_dir/devicetree" ]; then
		dir=$(realpath "$case_dir/devicetree")
		if ! mkdir -p /sys/firmware/devicetree/base || ! mount --bind "$dir" /sys/firmware/devicetree/base ||
			! mount -o remount,bind,ro /sys/firmware/devicetree/base; then
			sandbox_say "the device tree $dir could not be put at /sys/firmware/devicetree/base"
			return 1
		fi
	elif [ -e /sys/firmware/devicetree ]; then
		sandbox_say "/sys/firmware still shows a device tree"
		return 1
	fi
}

sandbox_run() {
	local status=125
	if [ "$1" = --status ]; then
		status=$2
		shift 2
	fi
	# shellcheck disable=SC2016
	"${SANDBOX_NS[@]}" bash -c 'source "$1" && sandbox_enter "$2" || exit "$3"; shift 3; exec "$@"' \
		sandbox "$SANDBOX_SCRIPT" "$1" "$status" "${@:2}"
}
