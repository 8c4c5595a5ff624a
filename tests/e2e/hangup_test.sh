#!/bin/bash
# A hang-up, a shutdown or a kill during a fixing run, end to end: SIGHUP,
# SIGTERM or SIGKILL sent to the tool's whole process group (as a dropped ssh
# session's terminal, init's shutdown or an OOM kill or a stop timeout would)
# at a random delay during "cf", both files claiming the UART, round after
# round (UART_SETUP_HANGUP_ROUNDS, 900 by default, a third for each signal;
# UART_SETUP_HANGUP_SEED for other delays). The repair's commands run in a
# process group of their own, so that the signal reaches the tool alone, but
# for SIGKILL, which nothing can hold. After every round: each original's bytes stand at the file
# or at its .org, something stands at /etc/inittab, the command line is whole
# (the original or the repaired line, never empty), no /etc/inittab.new is
# left, a repair reported done is on the disk, the status is the run's own
# or death by the signal, and the next check (c) reports the files as they
# stand. The rounds run in parallel, UART_SETUP_SIGNAL_JOBS at a time (the
# number of processors by default).
#   hangup_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"

rounds=${UART_SETUP_HANGUP_ROUNDS:-900}
signals=(HUP TERM KILL)
jobs=${UART_SETUP_SIGNAL_JOBS:-$(nproc)}
RANDOM=${UART_SETUP_HANGUP_SEED:-1}

# How long a clean fixing run takes here, from the tool's start to its end
# (delayed_run.sh with a delay past it), in tenths of a millisecond: the
# delays are drawn over a little more than that, so that most signals come
# during the run and some after its end.
t_case "hang-up: a clean run"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
t_run UART_TEST_EMULATOR="$T_HERE/delayed_run.sh signal:HUP 60 $T_DIR/report -- $T_EMULATOR" -- cf
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
read -r what took <"$T_DIR/report"
[ "$what" = late ] || t_fail "the signal came during a run of a minute's delay"
t_end
span=$((${took:-10000} * 12 / 1000))
[ "$span" -ge 20 ] || span=20

for ((n = 1; n <= rounds; n++)); do
	sig=${signals[$((n % 3))]}
	tenths=$(((RANDOM * 32768 + RANDOM) % span))
	printf '%d:%s:%d.%04d\n' "$n" "$sig" $((tenths / 10000)) $((tenths % 10000))
done >"$T_WORK/rounds"
echo "$rounds rounds, delays up to $((span / 10)) ms, $jobs at a time"
results=$T_WORK/results
started=$SECONDS
xargs -P "$jobs" -n 20 bash "$T_HERE/hangup_round.sh" "$T_BIN" "$T_EMULATOR" <"$T_WORK/rounds" >"$results"
echo "ran in $((SECONDS - started)) s"

for sig in "${signals[@]}"; do
	t_case "hang-up: SIG$sig at random delays"
	count() { awk -v sig="$sig" "\$3 == sig && ($1)" "$results" | wc -l; }
	total=$(count 1)
	bad=$(count '$1 == "bad"')
	echo "SIG$sig: $total rounds, $bad violations; sent during the run $(count '$6 == "sent"'), after its end" \
		"$(count '$6 == "late"'); ended by the signal $(count "\$5 == $((128 + $(kill -l $sig)))"), by the run's own" \
		"status $(count '$5 == 1') (1) and $(count '$5 == 2') (2)"
	# Round n takes signals[n % 3].
	want=0
	for ((n = 1; n <= rounds; n++)); do [ "${signals[$((n % 3))]}" != "$sig" ] || want=$((want + 1)); done
	[ "$total" = "$want" ] || t_fail "$want rounds, $total results"
	if [ "$bad" != 0 ]; then
		t_fail "$bad violations; the first ones:"
		awk -v sig="$sig" '$3 == sig && $1 == "bad"' "$results" | head -n 10 | sed 's/^/    /'
	fi
	t_end
done
if grep -qvE '^(ok|bad) ' "$results"; then
	t_case "hang-up: the workers' own words"
	t_fail "$(grep -vE '^(ok|bad) ' "$results" | head -n 5)"
	t_end
fi
t_finish
