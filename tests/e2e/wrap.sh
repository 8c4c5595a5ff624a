#!/bin/bash
# Given as the case's emulator (inner.sh's UART_TEST_EMULATOR): runs the tool
# behind a command prefix (unshare, valgrind ...), and the case's own
# emulator after it, if any. With --plain the tool gets its path as its
# name, for a prefix that would run a shell in its place (valgrind).
#   wrap.sh [--plain] PREFIX... -- [EMULATOR...] [-0 ARGV0] BINARY [ARG...]
plain=no
if [ "$1" = --plain ]; then
	plain=yes
	shift
fi
prefix=()
while [ "$1" != -- ]; do
	prefix+=("$1")
	shift
done
shift
if [ "$1" = -0 ]; then
	[ "$plain" = no ] || exec "${prefix[@]}" "${@:3}"
	exec "${prefix[@]}" bash -c 'exec -a "$0" "$@"' "$2" "${@:3}"
fi
exec "${prefix[@]}" "$@"
