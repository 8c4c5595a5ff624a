# shellcheck shell=bash
# What the explorers (signal_test.sh, hangup_test.sh, edit_race_test.sh) and
# their workers (signal_point.sh, hangup_round.sh, edit_round.sh) share,
# sourced after harness.sh and texts.sh. An explorer makes hundreds of
# fixing runs (cf or cfr, both files claiming the UART), each with one thing
# done to it at one point: a signal at a system call, a signal or an editor
# after a random delay. The runs go in parallel, EXPLORE_JOBS at a time
# (UART_SETUP_SIGNAL_JOBS, or the number of processors), through workers
# that each print one line per run; the explorer then has one case per kind
# of run, which counts those lines and fails on any violation.
#
# The explorer's side:
#   explore_clean_run NAME ACTION WHY   the case of a clean run, timed (below)
#   explore_rounds ROUNDS KIND...       the rounds' lines, ROUND:KIND:DELAY
#   explore_run WORKER PER INPUT        the workers on INPUT's lines, PER at a
#                                       time each, into EXPLORE_RESULTS
#   explore_case NAME FILTER WANT       a case for the results that the awk
#                                       condition FILTER selects, WANT of them;
#                                       EXPLORE_TOTAL and EXPLORE_BAD count them
#   explore_count CONDITION             those results that also meet CONDITION
#   explore_end                         ends the case: every run has its line,
#                                       and none is bad
#   explore_workers_words NAME          a failing case, if a worker printed any
#                                       other line (a run that hung, a sandbox
#                                       that failed)
# The worker's side, for each run, with the arrays why (what went wrong) and
# flags (what the explorer's figures count):
#   explore_start NAME                  the case of one run, both files claiming
#   explore_kept                        both originals stand at the file or at
#                                       its backup (kept_in, fixing.sh)
#   explore_failed OUT                  the run's own status 2
#   explore_verdict OUT LOG FIELD...    the run's line: ok FIELD... FLAG..., or
#                                       bad FIELD... FLAG... : WHY; stdout: ...;
#                                       commands: ...

EXPLORE_JOBS=${UART_SETUP_SIGNAL_JOBS:-$(nproc)}
EXPLORE_RESULTS=$T_WORK/results

# How long a clean fixing run takes here, from the tool's start to its end
# (delayed_run.sh, whose ACTION comes after a minute, past the run's end),
# in tenths of a millisecond: EXPLORE_SPAN, a little more than that (20 at
# least), over which the delays are drawn, so that most actions come during
# the run and some after its end. WHY says what it means that the action
# came during the run.
explore_clean_run() {
	local what took
	t_case "$1"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run UART_TEST_EMULATOR="$T_HERE/delayed_run.sh $2 60 $T_DIR/report -- $T_EMULATOR" -- cf
	t_rc 1
	t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
	read -r what took <"$T_DIR/report"
	[ "$what" = late ] || t_fail "$3"
	t_end
	EXPLORE_SPAN=$((${took:-10000} * 12 / 1000))
	[ "$EXPLORE_SPAN" -ge 20 ] || EXPLORE_SPAN=20
}

# Round N is of the kind KIND[N % the number of kinds], after a delay drawn
# from RANDOM (which the explorer seeds) over EXPLORE_SPAN.
explore_rounds() {
	local rounds=$1 n tenths
	shift
	local kinds=("$@")
	for ((n = 1; n <= rounds; n++)); do
		local kind=${kinds[$((n % ${#kinds[@]}))]}
		tenths=$(((RANDOM * 32768 + RANDOM) % EXPLORE_SPAN))
		printf '%d:%s:%d.%04d\n' "$n" "$kind" $((tenths / 10000)) $((tenths % 10000))
	done
}

explore_run() {
	local started=$SECONDS
	xargs -P "$EXPLORE_JOBS" -n "$2" bash "$T_HERE/$1" "$T_BIN" "$T_EMULATOR" <"$3" >"$EXPLORE_RESULTS"
	echo "ran in $((SECONDS - started)) s"
}

explore_case() {
	t_case "$1"
	EXPLORE_FILTER=$2
	EXPLORE_WANT=$3
	EXPLORE_TOTAL=$(explore_count 1)
	EXPLORE_BAD=$(explore_count '$1 == "bad"')
}

explore_count() { awk "($EXPLORE_FILTER) && ($1)" "$EXPLORE_RESULTS" | wc -l; }

explore_end() {
	[ "$EXPLORE_TOTAL" = "$EXPLORE_WANT" ] || t_fail "$EXPLORE_WANT runs to make, $EXPLORE_TOTAL results"
	if [ "$EXPLORE_BAD" != 0 ]; then
		t_fail "$EXPLORE_BAD violations; the first ones:"
		awk "($EXPLORE_FILTER) && \$1 == \"bad\"" "$EXPLORE_RESULTS" | head -n 10 | sed 's/^/    /'
	fi
	t_end
}

explore_workers_words() {
	if grep -qvE '^(ok|bad) ' "$EXPLORE_RESULTS"; then
		t_case "$1"
		t_fail "$(grep -vE '^(ok|bad) ' "$EXPLORE_RESULTS" | head -n 5)"
		t_end
	fi
}

explore_start() {
	t_case "$1"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	why=()
	flags=()
}

explore_kept() {
	kept_in "$T_DIR" boot/cmdline.txt "$CL_CLAIM" || why+=("the original command line is lost")
	kept_in "$T_DIR" etc/inittab "$IT_CLAIM" || why+=("the original table is lost")
}

# A repair failed: the run's own status 2 comes only with its own last word.
explore_failed() {
	flags+=(failed)
	[ "$(tail -n 1 "$1")" = "Errors encountered during fixing: exiting" ] ||
		why+=("exit status 2 without 'Errors encountered during fixing: exiting'")
}

# The flags and the reasons of a bad line are ';'-separated.
explore_verdict() {
	local out=$1 log=$2
	shift 2
	local fields="$*"
	if [ ${#why[@]} -eq 0 ]; then
		echo "ok $fields ${flags[*]}"
		return
	fi
	local IFS=';'
	echo "bad $fields ${flags[*]} : ${why[*]}; stdout: $(tr '\n' '|' <"$out"); commands: $(tr '\n' '|' <"$log")"
}
