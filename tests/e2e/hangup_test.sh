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
source "$T_HERE/explore.sh"

rounds=${UART_SETUP_HANGUP_ROUNDS:-900}
signals=(HUP TERM KILL)
RANDOM=${UART_SETUP_HANGUP_SEED:-1}

explore_clean_run "hang-up: a clean run" signal:HUP "the signal came during a run of a minute's delay"
explore_rounds "$rounds" "${signals[@]}" >"$T_WORK/rounds"
echo "$rounds rounds, delays up to $((EXPLORE_SPAN / 10)) ms, $EXPLORE_JOBS at a time"
explore_run hangup_round.sh 20 "$T_WORK/rounds"

for sig in "${signals[@]}"; do
	explore_case "hang-up: SIG$sig at random delays" "\$3 == \"$sig\"" "$(grep -c ":$sig:" "$T_WORK/rounds")"
	echo "SIG$sig: $EXPLORE_TOTAL rounds, $EXPLORE_BAD violations; sent during the run $(explore_count '$6 == "sent"')," \
		"after its end $(explore_count '$6 == "late"'); ended by the signal" \
		"$(explore_count "\$5 == $((128 + $(kill -l "$sig")))"), by the run's own status $(explore_count '$5 == 1') (1)" \
		"and $(explore_count '$5 == 2') (2)"
	explore_end
done
explore_workers_words "hang-up: the workers' own words"
t_finish
