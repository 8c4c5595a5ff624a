#!/bin/bash
# Given as the case's emulator (inner.sh's UART_TEST_EMULATOR): runs the tool,
# and after DELAY seconds edits FILE as an editor would: "rename" saves the
# file with a line added by rename (sed -i), "inplace" appends the line to the
# file itself, and "none" edits nothing. REPORT then holds "during" or, when
# the run had ended before, "late", and the microseconds from the tool's
# start to the edit or to its end. Ends with the tool's status.
#   edit_run.sh HOW FILE DELAY REPORT -- [EMULATOR...] -0 ARGV0 BINARY [ARG...]
how=$1 file=$2 delay=$3 report=$4
shift 5
MARK='# edited during the run'
exec 3>&2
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
	wait -n "$pid" "$sleeper"
	if kill -0 "$pid" 2>/dev/null; then what=during; else what=late; fi
	case $how in
	rename) sed -i "\$a $MARK" "$file" ;;
	inplace) printf '%s\n' "$MARK" >>"$file" ;;
	esac
	echo "$what $((${EPOCHREALTIME/[.,]/} - began))" >"$report"
	kill "$sleeper" 2>/dev/null
	wait "$pid"
} 2>/dev/null
