# shellcheck shell=bash
# Sourced by the end-to-end tests of the fixing runs (repair_test.sh,
# fault_test.sh, prompt_test.sh, and the workers of signal_test.sh and
# hangup_test.sh) after harness.sh and texts.sh: the typical files once
# fixed, and the checks of the files and commands after a run.

# shellcheck disable=SC2034 # for the scripts that source this
FIX=$T_HERE/fixtures
# The typical files of texts.sh, once fixed.
CL_FIXED=' console=tty1 root=/dev/mmcblk0p2 rootwait\n'
IT_FIXED=$IT_FREE

# Expects a file to hold BYTES, or, with @keep, to be as it was (ORIGINAL).
# With @gone, nothing stands at the path.
#   expect_file PATH BYTES|@keep|@gone ORIGINAL
expect_file() {
	case $2 in
	@keep) t_has "$1" "$3" ;;
	@gone) t_gone "$1" ;;
	*) t_has "$1" "$2" ;;
	esac
}

# True when the previous bytes of a file stand at the file or at its backup,
# under the directory given (the case's, or a round's).
kept_in() {
	local dir=$1 path=$2 bytes=$3
	printf '%b' "$bytes" >"$T_DIR/previous"
	cmp -s "$dir/$path" "$T_DIR/previous" 2>/dev/null && return
	cmp -s "$dir/$path.org" "$T_DIR/previous" 2>/dev/null
}

t_kept() {
	kept_in "$T_DIR" "$1" "$2" || t_fail "the previous $1 stands neither at $1 nor at $1.org"
}

# After a fault: each file as expected, and its previous bytes survive.
#   faulted CMDLINE INITTAB CMDLINE_AFTER INITTAB_AFTER
faulted() {
	expect_file boot/cmdline.txt "$3" "$1"
	expect_file etc/inittab "$4" "$2"
	t_kept boot/cmdline.txt "$1"
	t_kept etc/inittab "$2"
}

# After a successful fixing run a fresh check finds both files in order; a
# command line emptied by the repair then fails the check as any empty one.
t_recheck() {
	t_run "$@" -- c
	if [ -s "$T_DIR/boot/cmdline.txt" ]; then
		t_rc 0
		t_out "$C_OK$I_OK"
	else
		t_rc 2
		t_out "$C_ERR$I_OK"
	fi
}

# Expects the commands of a ';'-separated list to have run, in that order.
t_cmd_list() {
	local list=()
	[ -z "$1" ] || IFS=';' read -ra list <<<"$1"
	t_cmds "${list[@]}"
}

# Expects standard error to match an extended regular expression.
t_err_like() {
	grep -Eq "$1" "$T_DIR/stderr" || t_fail "standard error does not match $1: $(cat "$T_DIR/stderr")"
}

# Standard error holds exactly these lines (printf %b), in any order.
t_err_lines() {
	printf '%b' "$1" | LC_ALL=C sort >"$T_DIR/expected"
	LC_ALL=C sort "$T_DIR/stderr" >"$T_DIR/stderr.sorted"
	t_cmp "standard error's lines" "$T_DIR/stderr.sorted" "$T_DIR/expected"
}

# Standard error ends with exactly these bytes (printf %b).
t_err_end() {
	local want
	want=$(printf '%b' "$1" | od -An -c)
	[ "$(tail -c "$(printf '%b' "$1" | wc -c)" "$T_DIR/stderr" | od -An -c)" = "$want" ] ||
		t_fail "standard error does not end with $1: $(cat "$T_DIR/stderr")"
}

# The typical files, as claimed and as fixed, under T_WORK (cl_claim,
# cl_fixed, it_claim, it_fixed), for the workers that compare many runs'
# files with them.
write_typical_files() {
	printf '%b' "$CL_CLAIM" >"$T_WORK/cl_claim"
	printf '%b' "$CL_FIXED" >"$T_WORK/cl_fixed"
	printf '%b' "$IT_CLAIM" >"$T_WORK/it_claim"
	printf '%b' "$IT_FIXED" >"$T_WORK/it_fixed"
}

# Adds to the array why each repair that a run's standard output (OUT)
# reports done but whose file (CMDLINE, TABLE) is not the repaired one.
#   reported_on_disk OUT CMDLINE TABLE
reported_on_disk() {
	if grep -qxF "Fix /boot/cmdline.txt seem OK" "$1" && ! cmp -s "$2" "$T_WORK/cl_fixed"; then
		why+=("the command line repair was reported done, but the line is not the repaired one")
	fi
	if grep -qxF "Fix /etc/inittab seem OK" "$1" && ! cmp -s "$3" "$T_WORK/it_fixed"; then
		why+=("the table's repair was reported done, but the table is not the repaired one")
	fi
}
