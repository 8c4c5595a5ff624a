#!/bin/bash
# Given as the case's emulator (inner.sh's UART_TEST_EMULATOR): runs the tool
# as a job of its own (a process group, as a shell with job control starts
# it), sends SIGNAL to that whole group after DELAY seconds, as a dropped ssh
# session or a shutdown does, and ends with the tool's status. REPORT then
# holds "sent" or, when the run had ended before, "late", and the
# microseconds from the tool's start to the signal or to its end.
#   hangup_run.sh SIGNAL DELAY REPORT -- [EMULATOR...] -0 ARGV0 BINARY [ARG...]
sig=$1 delay=$2 report=$3
shift 4
set -m
exec 3>&2
# The shell's own word on a job killed by a signal goes nowhere; the tool
# keeps standard error.
{
	if [ "$1" = -0 ]; then
		(exec -a "$2" "$3" "${@:4}" 2>&3 3>&-) <&0 &
	else
		(exec "$@" 2>&3 3>&-) <&0 &
	fi
	pid=$!
	began=${EPOCHREALTIME/[.,]/}
	sleep "$delay" &
	sleeper=$!
	# The first to end: the delay, or the tool (whose group then is gone).
	wait -n "$pid" "$sleeper"
	if kill -s "$sig" -- "-$pid" 2>/dev/null; then what=sent; else what=late; fi
	echo "$what $((${EPOCHREALTIME/[.,]/} - began))" >"$report"
	kill "$sleeper" 2>/dev/null
	wait "$pid"
} 2>/dev/null
