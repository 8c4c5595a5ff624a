# shellcheck shell=bash
# End-to-end harness, sourced by the test scripts. Each case runs the real
# binary in a private mount namespace (tests/sandbox.sh), with the case's own
# directories bound over /boot and /etc, a /run of its own, and the recording
# stubs first on the command search path.
#
#   source harness.sh BINARY [EMULATOR]   (the emulator may also come from
#                                          UART_SETUP_EMULATOR)
#   t_case NAME             start a case with empty boot/ and etc/
#   t_file PATH BYTES       write BYTES (printf %b escapes) to boot/... or etc/...
#   t_dir PATH              a directory in place of a file
#                           (boot/..., etc/..., or run/..., which the case's
#                           /run holds: run/systemd/system makes it a systemd board)
#   t_link PATH TARGET      a symbolic link at PATH to TARGET, as given
#   t_board NAME            the case's board: the device tree NAME of the
#                           fixtures that tests/devicetree/trees.sh builds
#                           (UART_SETUP_TREES, default build-devicetree/trees),
#                           at /sys/firmware/devicetree/base
#   t_have_trees            true when those fixtures are there
#   t_shared_run [DIR]      the case's /run is T_DIR/run-bound (or a link to
#                           DIR), which a test can share with the run: the
#                           tool's lock file is T_LOCK
#   t_denied PATH...        UART_TEST_STRACE options under which every open of
#                           these paths (as the tool sees them) fails with EACCES
#   t_have_strace           true when strace is there
#   t_run [UART_TEST_*=VALUE...] [--name ARGV0] [--in BYTES] [--merged] [--] ARG...
#                           run the tool; UART_TEST_*=VALUE go to the case's
#                           environment (inner.sh, the stubs: its faults);
#                           with --merged, standard error goes with standard
#                           output, in the order written, as through one pipe
#   t_rc N                  expect exit status N
#   t_out BYTES, t_err BYTES           expect standard output / error exactly
#   t_out_file FILE, t_err_file FILE   the same, against a file
#   t_cmds LINE...          expect exactly these commands to have run
#   t_has PATH BYTES        expect the file to hold exactly BYTES
#   t_same PATH FIXTURE     expect the file to hold exactly the bytes of FIXTURE
#   t_gone PATH             expect nothing at PATH
#   t_fail WHY              fail the case (the expectations' own way)
#   t_args DEFAULT... -- ARG...
#                           a row's named arguments KEY=VALUE into T_ARG, over
#                           the defaults; UART_TEST_*=VALUE go to T_ENV
#   t_end                   close the case
#   t_skip WHAT             a case (or a group of cases) that cannot run here;
#                           within a case, t_end then counts it for nothing more
#   t_finish                print the totals and exit: 0 when every case ran
#                           and passed, 1 when one failed, 77 (ctest's
#                           skipped) when one could not run, or none ran
# In CI (CI=true), and wherever UART_SETUP_REQUIRE_E2E=1, whatever cannot run
# fails: a suite that passed what it did not run would prove nothing. Run by
# hand, such a suite is reported skipped, never passed.
# UART_SETUP_CASE=PATTERN (grep -E) runs only the cases whose names match:
# the others run no tool and count for nothing.
set -u

T_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
T_BIN=$(realpath "$1")
T_EMULATOR=${2-${UART_SETUP_EMULATOR-}}
T_PASSED=0
T_FAILED=0
T_SKIPPED=0
T_REQUIRE=0
T_ONLY=${UART_SETUP_CASE-}
T_LEFT_OUT=0
T_OUT_OF_CASE=0
# Seconds before a run that hangs is killed: far beyond any run's time.
T_WATCHDOG=${UART_SETUP_TEST_WATCHDOG:-120}
if [ "${CI-}" = true ] || [ "${UART_SETUP_REQUIRE_E2E-}" = 1 ]; then
	T_REQUIRE=1
fi
T_WORK=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_e2e.XXXXXX")
trap 'rm -rf "$T_WORK"' EXIT

# The private mount namespace of each run (tests/sandbox.sh).
source "$T_HERE/../sandbox.sh"

# The harness needs a private mount namespace, a /boot and /etc to cover, and
# a /run to hide under a tmpfs.
t_probe() {
	mkdir -p "$T_WORK/probe/boot" "$T_WORK/probe/etc"
	[ -d /boot ] && [ -d /etc ] && [ -d /run ] || return 1
	sandbox_run --status 1 "$T_WORK/probe" sh -c 'mount -t tmpfs probe /boot' >/dev/null 2>&1
}
if ! t_probe; then
	why="no private mount namespace with /boot, /etc and /run here (unshare and mount are needed)"
	if [ "$T_REQUIRE" = 1 ]; then
		echo "FAIL: $why; the end-to-end tests could not run"
		echo "0 passed, 1 failed, 0 skipped"
		exit 1
	fi
	echo "SKIP: $why; the end-to-end tests were not run"
	echo "0 passed, 0 failed, 1 skipped"
	exit 77
fi

t_have_strace() { command -v strace >/dev/null 2>&1; }

# True when a case's /boot can be on that file system (UART_TEST_FS_BOOT):
# FAT (the kernel's vfat, or fusefat) or bindfs, both of which need FUSE.
t_have_fs() {
	[ -e /dev/fuse ] || return 1
	case $1 in
	fat) command -v mkfs.vfat >/dev/null 2>&1 && command -v fusefat >/dev/null 2>&1 ;;
	bindfs) command -v bindfs >/dev/null 2>&1 ;;
	*) return 1 ;;
	esac
}

t_case() {
	T_NAME=$1
	T_OUT_OF_CASE=0
	if [ -n "$T_ONLY" ] && ! grep -qE -- "$T_ONLY" <<<"$T_NAME"; then
		T_OUT_OF_CASE=1
	fi
	T_DIR=$T_WORK/case
	rm -rf "$T_DIR"
	mkdir -p "$T_DIR/boot" "$T_DIR/etc"
	T_CASE_FAILED=0
	T_CASE_SKIPPED=0
}

t_file() {
	mkdir -p "$(dirname "$T_DIR/$1")"
	printf '%b' "$2" >"$T_DIR/$1"
}

t_dir() { mkdir -p "$T_DIR/$1"; }

t_link() {
	mkdir -p "$(dirname "$T_DIR/$1")"
	ln -sfn "$2" "$T_DIR/$1"
}

# The boards' device trees, as tests/devicetree/trees.sh builds them.
T_TREES=${UART_SETUP_TREES:-$T_HERE/../../build-devicetree/trees}

t_have_trees() { [ -d "$T_TREES" ]; }

t_board() {
	if [ ! -d "$T_TREES/$1" ]; then
		t_fail "no device tree $1 under $T_TREES (bash tests/devicetree/trees.sh build-devicetree)"
		return
	fi
	ln -sfn "$(realpath "$T_TREES/$1")" "$T_DIR/devicetree"
}

T_LOCK_NAME=uart_setup.lock

t_shared_run() {
	if [ -n "${1-}" ]; then
		ln -sfn "$1" "$T_DIR/run-bound"
	else
		mkdir -p "$T_DIR/run-bound"
	fi
	# shellcheck disable=SC2034 # for the case
	T_LOCK=$T_DIR/run-bound/$T_LOCK_NAME
}

# The options of UART_TEST_STRACE that make every open of each PATH fail
# with EACCES, as for a reader the file's mode shuts out: the runs are root's
# in their namespace, whom no mode stops.
t_denied() {
	local paths=() path
	for path; do paths+=(-P "$path"); done
	printf '%s' "-o /dev/null ${paths[*]} -e trace=openat -e inject=openat:error=EACCES"
}

t_run() {
	local argv0=uart_setup input="" vars=() err=$T_DIR/stderr
	while [ $# -gt 0 ]; do
		case $1 in
		--name) argv0=$2; shift 2 ;;
		--in) input=$2; shift 2 ;;
		--merged) err=$T_DIR/stdout; shift ;;
		--) shift; break ;;
		UART_TEST_*=*) vars+=("$1"); shift ;;
		*) break ;;
		esac
	done
	# A case left out runs no tool; its checks, which count for nothing,
	# find empty outputs, commands and trace rather than no files.
	if [ "$T_OUT_OF_CASE" = 1 ]; then
		T_RC=0
		: >"$T_DIR/stdout"
		: >"$T_DIR/stderr"
		: >"$T_DIR/log"
		: >"$T_DIR/trace"
		return 0
	fi
	printf '%b' "$input" >"$T_DIR/stdin"
	: >"$T_DIR/log"
	: >"$T_DIR/stderr"
	# The shell's own word on a killed tool goes nowhere; the status tells.
	# A tool that hangs (on a named pipe, say) is killed, and the case fails.
	{
		timeout -k 5 "$T_WATCHDOG" env UART_TEST_BIN="$T_BIN" UART_TEST_EMULATOR="$T_EMULATOR" UART_TEST_STUBS="$T_HERE/stubs" \
			UART_TEST_LOG="$T_DIR/log" "${vars[@]}" \
			"${SANDBOX_NS[@]}" "$T_HERE/inner.sh" "$T_DIR" "$argv0" "$@" \
			<"$T_DIR/stdin" >"$T_DIR/stdout" 2>>"$err"
		T_RC=$?
	} 2>/dev/null
	# qemu-user says so when the program it runs dies of a signal that dumps
	# core; the words are the emulator's, not the tool's.
	[ -z "$T_EMULATOR" ] || sed -i '/^qemu: uncaught target signal [0-9]* (.*) - core dumped$/d' "$T_DIR/stderr"
	if [ "$T_RC" = 124 ]; then
		t_fail "the run hung, and was stopped after $T_WATCHDOG s"
	fi
	if [ "$T_RC" -ge 90 ] && [ "$T_RC" -le 94 ]; then
		t_fail "the namespace could not be set up (status $T_RC): $(cat "$T_DIR/stderr")"
	fi
}

t_fail() {
	[ "${T_OUT_OF_CASE-0}" = 0 ] || return 0
	echo "FAIL: $T_NAME: $*"
	T_CASE_FAILED=1
}

# Compares a file with the expected bytes and shows both when they differ.
t_cmp() {
	local what=$1 actual=$2 expected=$3
	[ "$T_OUT_OF_CASE" = 0 ] || return 0
	if ! cmp -s "$actual" "$expected"; then
		t_fail "$what differs"
		diff <(od -c "$expected") <(od -c "$actual") | sed 's/^/    /' | head -n 20
	fi
}

t_rc() { [ "$T_RC" = "$1" ] || t_fail "exit status $T_RC, expected $1"; }

t_out() { printf '%b' "$1" >"$T_DIR/expected"; t_cmp "standard output" "$T_DIR/stdout" "$T_DIR/expected"; }
t_err() { printf '%b' "$1" >"$T_DIR/expected"; t_cmp "standard error" "$T_DIR/stderr" "$T_DIR/expected"; }
t_out_file() { t_cmp "standard output" "$T_DIR/stdout" "$1"; }
t_err_file() { t_cmp "standard error" "$T_DIR/stderr" "$1"; }

t_cmds() {
	if [ $# -eq 0 ]; then : >"$T_DIR/expected"; else printf '%s\n' "$@" >"$T_DIR/expected"; fi
	t_cmp "the commands run" "$T_DIR/log" "$T_DIR/expected"
}

t_has() {
	if [ ! -f "$T_DIR/$1" ]; then
		t_fail "$1 is missing"
		return
	fi
	printf '%b' "$2" >"$T_DIR/expected"
	t_cmp "$1" "$T_DIR/$1" "$T_DIR/expected"
}

t_same() {
	if [ ! -f "$T_DIR/$1" ]; then
		t_fail "$1 is missing"
		return
	fi
	t_cmp "$1" "$T_DIR/$1" "$2"
}

t_gone() { [ ! -e "$T_DIR/$1" ] || t_fail "$1 exists"; }

# A row's named arguments, so that a row reads as a sentence. The defaults name
# every key a row may give; a key without one is a slip of the row, and fails
# the case rather than be ignored. UART_TEST_*=VALUE (printf %b escapes) is the
# environment of the case's run, for t_run "${T_ENV[@]}".
t_args() {
	declare -gA T_ARG=()
	T_ENV=()
	while [ "$1" != -- ]; do
		T_ARG[${1%%=*}]=${1#*=}
		shift
	done
	shift
	local arg key
	for arg; do
		key=${arg%%=*}
		case $arg in
		UART_TEST_*=*) T_ENV+=("$key=$(printf '%b' "${arg#*=}")") ;;
		*=*)
			if [[ -v T_ARG[$key] ]]; then
				T_ARG[$key]=${arg#*=}
			else
				t_fail "the row gives '$key', which is none of: ${!T_ARG[*]}"
			fi
			;;
		*) t_fail "the row gives '$arg', which is no KEY=VALUE" ;;
		esac
	done
}

t_end() {
	if [ "$T_OUT_OF_CASE" = 1 ]; then
		T_LEFT_OUT=$((T_LEFT_OUT + 1))
	elif [ "$T_CASE_FAILED" = 1 ]; then
		T_FAILED=$((T_FAILED + 1))
	elif [ "${T_CASE_SKIPPED-0}" = 0 ]; then
		T_PASSED=$((T_PASSED + 1))
	fi
}

t_skip() {
	T_CASE_SKIPPED=1
	if [ "$T_REQUIRE" = 1 ]; then
		echo "FAIL: $1: cannot run here, and this run requires every case"
		T_FAILED=$((T_FAILED + 1))
		return
	fi
	echo "SKIP: $1"
	T_SKIPPED=$((T_SKIPPED + 1))
}

t_finish() {
	[ -z "$T_ONLY" ] || echo "UART_SETUP_CASE='$T_ONLY': $T_LEFT_OUT other cases left out"
	[ $((T_PASSED + T_FAILED + T_SKIPPED)) != 0 ] || t_skip "the suite (no case ran)"
	echo "$T_PASSED passed, $T_FAILED failed, $T_SKIPPED skipped"
	[ "$T_FAILED" = 0 ] || exit 1
	[ "$T_SKIPPED" = 0 ] || exit 77
	exit 0
}
