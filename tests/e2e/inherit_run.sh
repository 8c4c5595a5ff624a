#!/bin/bash
# Given as the case's emulator (inner.sh's UART_TEST_EMULATOR): starts a
# child that waits until a line arrives through GATE (a FIFO), then becomes
# the tool, which so inherits the child, as after sh -c 'sleep 600 & exec
# uart_setup cf'.
#   inherit_run.sh GATE -- [EMULATOR...] [-0 ARGV0] BINARY [ARG...]
gate=$1
shift 2
(read -r _ <"$gate") &
if [ "$1" = -0 ]; then
	exec -a "$2" "${@:3}"
fi
exec "$@"
