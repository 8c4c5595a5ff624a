#!/bin/bash
# Given as the case's emulator (inner.sh's UART_TEST_EMULATOR): runs the tool
# as a job of its own (a process group, as a shell with job control starts
# it) and, after DELAY seconds, does ACTION to it, then ends with the tool's
# status. REPORT then holds "sent" (the action came during the run) or
# "late" (the run had ended before), and the microseconds from the tool's
# start to the action or to its end; after an edit in place, also "stayed"
# when the file written to was still at its name once written, "moved" when
# another stood there by then (the table's mv had replaced it), or
# "unopened".
#   delayed_run.sh ACTION DELAY REPORT -- [EMULATOR...] -0 ARGV0 BINARY [ARG...]
# ACTION:
#   signal:SIG          SIG sent to the tool's whole group, as a dropped ssh
#                       session or a shutdown sends it
#   edit:HOW:FILE       FILE edited as an editor would: HOW "rename" saves it
#                       with a line added by rename (sed -i), "inplace"
#                       appends the line to the file itself
#   none                nothing: the run's own time
action=$1 delay=$2 report=$3
shift 4
MARK='# edited during the run'
set -m
exec 3>&2
# The shell's own word on a job killed by a signal goes nowhere; the tool
# keeps standard error.
# The run's processes carry this in their environment: the repair's
# commands run in process groups of their own, and outlive a SIGKILL of the
# tool; the round is over once the last of them has ended.
tag="UART_SETUP_DELAYED_RUN=$$.${EPOCHREALTIME/[.,]/}"
{
	if [ "$1" = -0 ]; then
		(export "${tag?}" && exec -a "$2" "$3" "${@:4}" 2>&3 3>&-) <&0 &
	else
		(export "${tag?}" && exec "$@" 2>&3 3>&-) <&0 &
	fi
	pid=$!
	began=${EPOCHREALTIME/[.,]/}
	sleep "$delay" &
	sleeper=$!
	# The first to end: the delay, or the tool (whose group then is gone).
	wait -n "$pid" "$sleeper"
	what=late
	kill -0 "$pid" 2>/dev/null && what=sent
	case $action in
	signal:*) kill -s "${action#signal:}" -- "-$pid" 2>/dev/null || what=late ;;
	edit:rename:*) sed -i "\$a $MARK" "${action#edit:rename:}" ;;
	edit:inplace:*)
		file=${action#edit:inplace:}
		# Not opened: nothing stood at the name, which must never be.
		written=unopened
		if exec {fd}>>"$file"; then
			printf '%s\n' "$MARK" >&"$fd"
			written=moved
			[ "/proc/$BASHPID/fd/$fd" -ef "$file" ] && written=stayed
			exec {fd}>&-
		fi
		;;
	esac
	echo "$what $((${EPOCHREALTIME/[.,]/} - began))${written:+ $written}" >"$report"
	kill "$sleeper" 2>/dev/null
	wait "$pid"
	status=$?
	while grep -qsxF -z -- "$tag" /proc/[0-9]*/environ; do
		sleep 0.002
	done
	exit "$status"
} 2>/dev/null
