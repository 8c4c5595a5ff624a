#!/bin/bash
# A signal at every system call of a fixing run, end to end. A fixing run
# (both files claim the UART) is traced once, clean, by sigtrace.py under
# ptrace: every process of the run, the tool's own (process 0) and each one
# started under it, numbered in the order of their creation, with the list of
# the system calls it entered. Then, for each point (process P, system call S,
# its Kth occurrence in P) and for each of SIGKILL, SIGHUP, SIGTERM and
# SIGINT, the run is made again with the signal sent to P alone when it
# enters its Kth S: the call runs with the signal pending, as under strace's
# "-e inject=S:signal=SIG:when=K", but aimed at the one process (strace
# counts "when" in every process it traces, so that with -f it would hit
# every child at its own Kth S, and without -f none of the children).
#
# The points: every call of every process of "cfr" answered y (the stub
# sudo reboots nothing), and every call of the tool's own process in "cf".
# The children of "cf" are the first four commands of "cfr", the same
# command lines in the same state, so that their points are those of cfr's.
# (UART_SETUP_SIGNAL_CF_CHILDREN=1 explores them in cf as well.)
# UART_SETUP_SIGNAL_VARYING=1 says that the build's own runtime makes calls
# that vary from run to run (the sanitizers' do): a point that a run does not
# reach is then counted, not failed, as under an emulator.
# UART_SETUP_SIGNAL_SAMPLE=names explores, in each process, only the first
# and the last occurrence of each system call, which still covers every
# system call name of every process; the default is every call, but on a
# machine of fewer than UART_SETUP_SIGNAL_FEW_CORES processors (8), where
# names is the default. Under an
# emulator the traced processes are the emulator's (qemu-user, with threads
# of its own whose calls vary from run to run): the sample is then names,
# and a point that a run does not reach is counted, not failed.
#
# After every run: each original's bytes stand at the file or at its .org;
# a repair reported done ("seem OK") is on the disk; the status is the run's
# own (1, or 2 after "Errors encountered during fixing: exiting") or death
# by that signal. For all but SIGKILL also: something stands at /etc/inittab,
# the command line is whole (the original or the repaired line) and no
# /etc/inittab.new is left. For SIGKILL, the figure of the kill points that
# leave nothing at /etc/inittab or an empty command line is printed.
# The runs go in parallel, UART_SETUP_SIGNAL_JOBS at a time (the number of
# processors by default).
#   signal_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/explore.sh"

SIGNALS=(KILL HUP TERM INT)
sample=${UART_SETUP_SIGNAL_SAMPLE:-}
# On a machine of few cores the whole matrix would not fit the test
# command's time: there the sample is names too, unless asked otherwise
# (UART_SETUP_SIGNAL_SAMPLE=all explores every call anywhere).
few_cores=${UART_SETUP_SIGNAL_FEW_CORES:-8}
if [ -z "$sample" ]; then
	if [ -n "$T_EMULATOR" ] || [ "$(nproc)" -lt "$few_cores" ]; then sample=names; else sample=all; fi
fi
echo "the points: $sample ($(nproc) cores; every call on $few_cores or more, unless UART_SETUP_SIGNAL_SAMPLE says)"
tracer="python3 -S $T_HERE/sigtrace.py"

if ! command -v python3 >/dev/null 2>&1; then
	t_skip "signals at every system call (python3 is not installed)"
	t_finish
fi

# The clean run of each mode, traced: its results, then its points.
#   record MODE OUTPUT COMMANDS (';'-separated)
record() {
	local mode=$1
	shift
	t_case "signals: the clean traced $mode run"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run UART_TEST_EMULATOR="$tracer --record $T_WORK/$mode.json -- $T_EMULATOR" --in 'y\n' -- "$mode"
	t_rc 1
	t_out "$1"
	t_has boot/cmdline.txt "$CL_FIXED"
	t_has etc/inittab "$IT_FIXED"
	t_has boot/cmdline.txt.org "$CL_CLAIM"
	t_has etc/inittab.org "$IT_CLAIM"
	t_cmd_list "$2"
	[ -s "$T_WORK/$mode.json" ] || t_fail "the tracer recorded nothing"
	t_end
}
record cfr "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" "$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot"
record cf "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE" "$CP_BACKUP;$TABLE_RUNS"
if [ "$T_FAILED" != 0 ]; then
	echo "the clean runs went wrong: no points to explore"
	t_finish
fi

# The points, in the workers' form MODE:SIGNAL:PROCESS:NR:K:NAME.
points=$T_WORK/points
cf_only=(--only 0)
[ "${UART_SETUP_SIGNAL_CF_CHILDREN-}" != 1 ] || cf_only=()
{
	$tracer --plan "$T_WORK/cfr.json" --sample "$sample" | sed 's/^/cfr /'
	$tracer --plan "$T_WORK/cf.json" --sample "$sample" "${cf_only[@]}" | sed 's/^/cf /'
} >"$T_WORK/calls"
for sig in "${SIGNALS[@]}"; do
	awk -v sig="$sig" '{ print $1 ":" sig ":" $2 ":" $3 ":" $4 ":" $5 }' "$T_WORK/calls"
done >"$points"
processes=$(awk '{ print $1, $2 }' "$T_WORK/calls" | sort -u | wc -l)
names=$(awk '{ print $5 }' "$T_WORK/calls" | sort -u | wc -l)
echo "exploring $(wc -l <"$points") points ($(wc -l <"$T_WORK/calls") calls in $processes processes, $names system call names," \
	"sample '$sample') by ${#SIGNALS[@]} signals, $EXPLORE_JOBS at a time"

# Every worker prints one line per point (signal_point.sh).
explore_run signal_point.sh 25 "$points"

# The figures, and one case per signal that fails on any violation.
for sig in "${SIGNALS[@]}"; do
	explore_case "signals: SIG$sig at every point" "\$3 == \"$sig\"" "$(grep -c ":$sig:" "$points")"
	unreached=$(explore_count '/ unreached/')
	line="SIG$sig: $EXPLORE_TOTAL points, $EXPLORE_BAD violations"
	line+=", $(explore_count "\$8 == $((128 + $(kill -l "$sig")))") ended by the signal"
	line+=", $(explore_count '/ failed/') ended by a failed repair (2), $unreached unreached"
	if [ "$sig" = KILL ]; then
		line+=", $(explore_count '/ inittab-gone/') left nothing at /etc/inittab"
		line+=", $(explore_count '/ cmdline-empty/') left an empty command line"
		line+=", $(explore_count '/ inittab-gone/ || / cmdline-empty/') either"
	fi
	echo "$line"
	[ "$unreached" = 0 ] || [ -n "$T_EMULATOR" ] || [ "${UART_SETUP_SIGNAL_VARYING-}" = 1 ] ||
		t_fail "$unreached points never reached: the runs are not the same from run to run"
	explore_end
done
explore_workers_words "signals: the workers' own words"
t_finish
