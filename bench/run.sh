#!/bin/bash
# The benchmarks, run on demand (they are no test and CI does not run them):
#   bash bench/run.sh [RUNS]
# RUNS (default 3000) is the number of timed check runs of each program.
# With BENCH_KEEP set, the work directory (the cases, the builds, the
# traces and the floor's lists) is left behind for a closer look, such as a
# run under callgrind of its own; its path is the last line.
#
# The floor of a check run is bench/floor.c given every file, directory and
# name that the tool's check looks at on the same files, taken from a trace
# of the tool (floor_list): the boot files, config.txt (read on every run,
# board or not), the init system's and a board's device tree. The target of
# a check run (1., 5. and 6.): the static build, which the boards run,
# within 1.5 times the instructions of the floor linked statically too; the
# run fails if it is over. The dynamic build's figures stand beside it,
# reported only.
#
# 1. A check run ("uart_setup c") on typical boot files against the floor:
#    instructions under callgrind, and mean wall time over RUNS runs with
#    hyperfine. The tool is built dynamically (the tool's default build),
#    statically, and so that it loads the shared C++ runtime, and each is
#    compared with the floor built the same way (the last with the dynamic
#    floor).
# 2. The check of a 100 MB init table against "grep -c ttyAMA0" on the same
#    file: throughput, and the peak memory of both (the run fails beyond 1.5
#    times grep's time); then the tool's peak memory and time on a table that
#    is a single line of 100 MB, commented with the name at its end, and its
#    time on one active line of that size with the name near its start.
# 3. A fixing run ("uart_setup cfr", answered "y"): every process it starts,
#    traced with strace -f.
# 4. What the fsyncs that put the repairs on the disk add to a fixing run
#    ("uart_setup cf"), on the file system that holds TMPDIR: the mean time
#    of a whole run, and the time spent in its fsyncs, traced with strace -T.
# 5. The check run on each layout, the old one (/boot/cmdline.txt and
#    /etc/inittab), Raspberry Pi OS Bookworm's (/boot/firmware/cmdline.txt
#    and systemd's getty units) and the pointer alone, against the floor
#    of each: instructions and mean time, dynamic and static, with the
#    target of a check run.
# 6. The check run on a board: Raspberry Pi OS on a Pi 4, its device tree
#    (the fixture pi4-b-rpi of tests/devicetree) at
#    /sys/firmware/devicetree/base, against its floor (the device tree's
#    properties among what it reads): instructions and mean time, dynamic
#    and static, with the target of a check run.
# No check run starts a process: the run fails if one does.
#
# Every program runs in a private mount namespace of its own (bench/ns.sh)
# with temporary directories over /boot and /etc, a /run of its own (empty,
# or for a systemd board holding run/systemd/system), and a stub sudo first
# on the command search path that only records: nothing here reads or writes
# the machine's own boot files, nor takes the machine's running init for the
# board's, and the reboot goes to the stub. Each /etc holds a
# copy of the machine's /etc/ld.so.cache, so that the dynamic loader works as
# it does on a real system. Every program runs with the same small environment.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${1:-3000}

for tool in cmake gcc valgrind hyperfine strace jq /usr/bin/time; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "bench: $tool is needed (Debian packages: cmake gcc valgrind hyperfine strace jq time)" >&2
		exit 1
	fi
done

W=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_bench.XXXXXX")
if [ -n "${BENCH_KEEP-}" ]; then
	trap 'echo "bench: the work directory is kept: $W" >&2' EXIT
else
	trap 'rm -rf "$W"' EXIT
fi
FIX=$ROOT/tests/e2e/fixtures
ENV=(env -i PATH="$ROOT/bench/stubs:/usr/bin:/bin" BENCH_SUDO_LOG="$W/sudo.log")

say() { printf '%s\n' "$*"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# A case directory: boot/ and etc/ to bind over /boot and /etc.
# put_case NAME CMDLINE_FILE INITTAB_FILE
put_case() {
	mkdir -p "$W/$1/boot" "$W/$1/etc"
	cp "$2" "$W/$1/boot/cmdline.txt"
	[ -z "$3" ] || cp "$3" "$W/$1/etc/inittab"
	if [ -f /etc/ld.so.cache ]; then cp /etc/ld.so.cache "$W/$1/etc/"; fi
}
# in_case NAME COMMAND...: runs the command over the case's directories.
in_case() {
	local name=$1
	shift
	bash "$ROOT/bench/ns.sh" "$W/$name" "${ENV[@]}" "$@"
}

# --- Builds --------------------------------------------------------------------
# The tool as README's first command builds it (linked dynamically, as
# Debian's programs are), once more linked statically, and once linked so
# that it loads the shared C++ runtime, as a C++ program does once it uses
# anything from it; each is compared with the floor linked the same way.
# --fresh, so that an older build tree's cached options cannot change a link.
bench_build() {
	cmake --fresh -S . -B "$1" -DBUILD_TESTING=OFF "${@:2}" >/dev/null
	cmake --build "$1" --target uart_setup -j "$(nproc)" >/dev/null
}
bench_build build-bench
bench_build build-bench-static -DUART_SETUP_STATIC=ON
bench_build build-bench-cxxrt -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed
cp build-bench/uart_setup "$W/tool-dynamic"
cp build-bench-static/uart_setup "$W/tool-static"
cp build-bench-cxxrt/uart_setup "$W/tool-cxxrt"

gcc -O2 -Wall -Wextra -o "$W/floor-dynamic" bench/floor.c
gcc -O2 -Wall -Wextra -static -o "$W/floor-static" bench/floor.c
# Each build must be linked as its row says. The default build loading the
# C++ runtime is told at once and fails the run at its end, after the
# figures, which then show what it costs.
if ! ldd "$W/tool-cxxrt" | grep -q 'libstdc++'; then
	echo "bench: build-bench-cxxrt does not load libstdc++" >&2
	exit 1
fi
if ! readelf -d "$W/tool-dynamic" | grep -q NEEDED; then
	echo "bench: build-bench is not linked dynamically" >&2
	exit 1
fi
if ldd "$W/tool-dynamic" | grep -q 'libstdc++'; then
	needed=$(readelf -d "$W/tool-dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd ' ')
	echo "bench: build-bench loads the C++ runtime (NEEDED: $needed); its dynamic rows are those of a" \
		"tool that loads it" >&2
	loads_cxxrt=1
fi
if ! readelf -d "$W/tool-static" | grep -q 'There is no dynamic section'; then
	echo "bench: build-bench-static is not linked statically" >&2
	exit 1
fi

say "machine: $(nproc) cores, $(uname -srm); $(gcc --version | head -n 1)"
say "uart_setup: built as README's first command builds it, linked dynamically (build-bench)," \
	"with -DUART_SETUP_STATIC=ON (build-bench-static), and so that it loads libstdc++ (build-bench-cxxrt)"

# --- The floor and the target of a check run ---------------------------------------
# What the check looks at on a case, from its trace: each file it opens (f:),
# directory it opens (d:) and name it looks at otherwise (a:: a status, a
# link's target), relative paths made whole by the directory they are opened
# in (strace -y, which marks AT_FDCWD with the working directory too:
# absolute paths come with it; a pattern that did not allow that mark once
# lost every absolute path, the boot files among them), a descriptor's own
# status (AT_EMPTY_PATH) as its path. Not the dynamic loader's, nor the
# static C library's look at /proc/self/exe at its start, which the floor,
# linked the same way, does too; nor the status of standard output, which
# the floor writes to without one. So that nothing the check reads is left out,
# every call of strace's file class must be one the list knows, the static
# build must look at the same, and each path given (the case's boot files)
# must be among the files it opens. The check must start no process.
#   floor_list NAME PATH...: writes the list to $W/NAME.files, one a line
floor_list() {
	local name=$1 link path
	shift
	for link in dynamic static; do
		in_case "$name" strace -f -y -qq -o "$W/$name.$link.trace" -e trace=%file,clone,clone3,fork,vfork -e signal=none \
			"$W/tool-$link" c >/dev/null 2>&1 || true
		if [ "$(grep -cE '^[0-9]+ +(execve|clone3?|v?fork)\(' "$W/$name.$link.trace")" != 1 ]; then
			echo "bench: the $link tool's check of $name started a process" >&2
			exit 1
		fi
		grep -vE '^[0-9]+ +execve\(' "$W/$name.$link.trace" |
			sed -E 's/^[0-9]+ +([a-z0-9_]+)\(((AT_FDCWD(<[^>]*>)?|([0-9]+)<([^>]*)>), )?"([^"]*)"(, ([^)]*))?.*$/\1|\5|\6|\7|\9/' |
			while IFS='|' read -r call fd dir name flags; do
				path=$name
				[ -z "$dir" ] || path=$dir${name:+/$name}
				case $path in /etc/ld.so.cache | /etc/ld.so.preload | /lib/* | /usr/lib/* | /proc/self/exe) continue ;; esac
				case $fd:$name in [012]:) continue ;; esac
				case $call:$flags in
				open:*O_DIRECTORY* | openat:*O_DIRECTORY*) echo "d:$path" ;;
				open:* | openat:*) echo "f:$path" ;;
				stat:* | lstat:* | newfstatat:* | statx:* | access:* | faccessat:* | faccessat2:* | readlink:* | readlinkat:*)
					echo "a:$path"
					;;
				*)
					echo "bench: the $link tool's check of $name makes a call the floor does not: $call $path" >&2
					echo "?"
					;;
				esac
			done >"$W/$name.$link.files"
		if grep -qx '?' "$W/$name.$link.files"; then exit 1; fi
	done
	if ! cmp -s "$W/$name.dynamic.files" "$W/$name.static.files"; then
		echo "bench: the dynamic and the static tool's checks of $name look at different files:" >&2
		diff "$W/$name.dynamic.files" "$W/$name.static.files" >&2 || true
		exit 1
	fi
	mv "$W/$name.dynamic.files" "$W/$name.files"
	for path; do
		if ! grep -qxF "f:$path" "$W/$name.files"; then
			echo "bench: the floor's list of $name lacks $path, which the check reads" >&2
			exit 1
		fi
	done
}
# The instructions of a run on a case, whatever its exit status (1 on the
# typical files, which claim the UART).
instructions_in() {
	local name=$1
	shift
	{ in_case "$name" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
		sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# Mean and standard deviation, in milliseconds, from hyperfine's figures.
mean_ms() { jq -r --arg c "$1" '.results[] | select(.command == $c) | "\(.mean * 1000) \(.stddev * 1000)"' "$W/check.json"; }
# The static tool against the static floor; every other build against the
# dynamic floor.
floor_for() { if [ "$1" = static ]; then echo static; else echo dynamic; fi; }
# check_rows NAME LABEL LINK...: on case NAME, the tool built as each LINK
# and its floor reading the case's list, RUNS timed runs each and their
# instructions; a row for each LINK, after LABEL (a layout's name, or
# nothing). The static row's ratio of instructions goes to static_ratio.
check_rows() {
	local name=$1 label=$2 link floor floor_i tool_i ft fsd tt tsd
	shift 2
	local -a files cmds=()
	mapfile -t files <"$W/$name.files"
	for link; do
		floor="$W/floor-$(floor_for "$link") ${files[*]}"
		case " ${cmds[*]} " in *" $floor "*) ;; *) cmds+=("$floor") ;; esac
		cmds+=("$W/tool-$link c")
	done
	in_case "$name" hyperfine -N -i --style none --warmup 200 --runs "$RUNS" --export-json "$W/check.json" \
		"${cmds[@]}" >/dev/null 2>&1
	for link; do
		floor=$(floor_for "$link")
		floor_i=$(instructions_in "$name" "$W/floor-$floor" "${files[@]}")
		tool_i=$(instructions_in "$name" "$W/tool-$link" c)
		read -r ft fsd <<<"$(mean_ms "$W/floor-$floor ${files[*]}")"
		read -r tt tsd <<<"$(mean_ms "$W/tool-$link c")"
		printf '   %s%-8s %12s %11s %6s   %6.3f (%.3f)  %6.3f (%.3f)  %5s\n' "${label:+$(printf '%-9s ' "$label")}" "$link" \
			"$floor_i" "$tool_i" "$(ratio "$tool_i" "$floor_i")" "$ft" "$fsd" "$tt" "$tsd" "$(ratio "$tt" "$ft")"
		[ "$link" != static ] || static_ratio=$(ratio "$tool_i" "$floor_i")
	done
}
# Instructions, unlike times, do not depend on what else the machine runs.
target=1.5
# judge WHAT: the static build's check of WHAT against the target.
judge() {
	if awk -v r="$static_ratio" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
		say "   $1, the static build: $static_ratio times the static floor's instructions, within the target of $target"
	else
		say "   $1, the static build: $static_ratio times the static floor's instructions, OVER the target of $target"
		over_target="${over_target-}${over_target:+, }$1"
	fi
}
row_head="linked    floor instr  tool instr  ratio   floor ms (sd)    tool ms (sd)   ratio"

# --- 1. A check run against the floor --------------------------------------------
put_case typical "$FIX/cmdline.txt" "$FIX/inittab"
expected=$'Looks like /boot/cmdline.txt needs fixing\nLooks like /etc/inittab needs fixing'
for link in dynamic static cxxrt; do
	out=$(in_case typical "$W/tool-$link" c) && status=0 || status=$?
	if [ "$status" != 1 ] || [ "$out" != "$expected" ]; then
		echo "bench: the $link tool did not report the typical files as claimed (status $status): $out" >&2
		exit 1
	fi
done
floor_list typical /boot/cmdline.txt /etc/inittab

say ""
say "1. check run on tests/e2e/fixtures/cmdline.txt and inittab ($(stat -c %s "$FIX/cmdline.txt") and $(stat -c %s "$FIX/inittab") bytes),"
say "   against the floor reading the same $(wc -l <"$W/typical.files") files, directories and names, $RUNS timed runs each"
say "   $row_head"
say "   (cxxrt: the tool dynamically linked and loading libstdc++, against the dynamic floor)"
check_rows typical "" dynamic static cxxrt
judge "the typical files"

# --- 2. A 100 MB init table against grep -c ------------------------------------------
# The typical table with its serial line commented out, over and over: every
# line is read, none claims the UART, and one in about forty names it.
one=$FIX/inittab.fixed
copies=$(((100 * 1000 * 1000 + $(stat -c %s "$one") - 1) / $(stat -c %s "$one")))
for _ in $(seq 100); do cat "$one"; done >"$W/hundred"
for _ in $(seq $((copies / 100 + 1))); do cat "$W/hundred"; done >"$W/inittab.big"
put_case table "$FIX/cmdline.txt.fixed" ""
mv "$W/inittab.big" "$W/table/etc/inittab"
size=$(stat -c %s "$W/table/etc/inittab")
out=$(in_case table "$W/tool-dynamic" c) && status=0 || status=$?
[ "$status" = 0 ] || { echo "bench: the tool did not find the big table free (status $status): $out" >&2; exit 1; }

# grep must write to a pipe: with its output on /dev/null it stops at the first match.
in_case table hyperfine -N --style none --output=pipe --warmup 3 --runs 20 --export-json "$W/table.json" \
	"$W/tool-dynamic c" "grep -c ttyAMA0 /etc/inittab" >/dev/null 2>&1
table_s() { jq -r --arg c "$1" '.results[] | select(.command == $c) | .mean' "$W/table.json"; }
tool_s=$(table_s "$W/tool-dynamic c")
grep_s=$(table_s "grep -c ttyAMA0 /etc/inittab")
peak_kb() { in_case "$1" /usr/bin/time -f %M -o /dev/stderr "${@:2}" 2>&1 >/dev/null | tail -n 1; }
tool_kb=$(peak_kb table "$W/tool-dynamic" c)
grep_kb=$(peak_kb table grep -c ttyAMA0 /etc/inittab)

# The same size as one line, with the name at its very end, in a comment.
put_case longline "$FIX/cmdline.txt.fixed" ""
{ printf '#'; head -c $((size - 9)) /dev/zero | tr '\0' a; printf 'ttyAMA0\n'; } >"$W/longline/etc/inittab"
long_kb=$(peak_kb longline "$W/tool-dynamic" c)

# One active line of the same size, the name in its first kilobyte: the check
# stops at the name, where the commented line above must be read to its end.
put_case activeline "$FIX/cmdline.txt.fixed" ""
{ printf 'T0:23:respawn:/sbin/getty -L ttyAMA0 115200 '; head -c $((size - 45)) /dev/zero | tr '\0' a; printf '\n'; } \
	>"$W/activeline/etc/inittab"
out=$(in_case activeline "$W/tool-dynamic" c) && status=0 || status=$?
[ "$status" = 1 ] || { echo "bench: the tool did not find the long active line (status $status): $out" >&2; exit 1; }
# The mean time in seconds of the tool's check on a case, whatever its status.
check_s() {
	in_case "$1" hyperfine -N -i --style none --warmup 3 --runs 20 --export-json "$W/$1.json" \
		"$W/tool-dynamic c" >/dev/null 2>&1
	jq -r '.results[0].mean' "$W/$1.json"
}
active_s=$(check_s activeline)
long_s=$(check_s longline)
rm -f "$W/table/etc/inittab" "$W/longline/etc/inittab" "$W/activeline/etc/inittab"

say ""
say "2. check of a $size-byte init table ($(awk -v n="$size" 'BEGIN { printf "%d", n / 1e6 }') MB), 20 timed runs each"
awk -v s="$size" -v t="$tool_s" -v g="$grep_s" 'BEGIN {
	printf "   uart_setup c          %7.1f ms  %6.0f MB/s\n", t * 1000, s / t / 1e6
	printf "   grep -c ttyAMA0       %7.1f ms  %6.0f MB/s\n", g * 1000, s / g / 1e6
	printf "   time ratio tool/grep  %7.2f\n", t / g }'
say "   peak memory (max RSS): uart_setup $tool_kb kB, grep $grep_kb kB;" \
	"uart_setup on a table of one $size-byte line: $long_kb kB"
awk -v s="$size" -v a="$active_s" -v l="$long_s" 'BEGIN {
	printf "   a table of one %d-byte line: commented, the name at its end, %.1f ms;\n", s, l * 1000
	printf "   active, the name in its first 50 bytes, %.1f ms (the check stops at the name)\n", a * 1000 }'
# The target: the check of a large table within 1.5 times grep's time.
if ! awk -v t="$tool_s" -v g="$grep_s" 'BEGIN { exit !(t / g <= 1.5) }'; then
	say "   OVER the target: more than 1.5 times grep's time"
	exit 1
fi

# --- 3. A fixing run: the processes it starts ----------------------------------------
# strace -ff writes one file for each process, so no line of one is cut by another's.
put_case fix "$FIX/cmdline.txt" "$FIX/inittab"
: >"$W/sudo.log"
printf 'y\n' >"$W/yes"
mkdir "$W/trace"
in_case fix strace -ff -ttt -qq -s 200 -o "$W/trace/pid" -e trace=execve,clone,clone3,fork,vfork \
	"$W/tool-dynamic" cfr <"$W/yes" >/dev/null 2>&1 || true
cmp -s "$W/fix/boot/cmdline.txt" "$FIX/cmdline.txt.fixed" && cmp -s "$W/fix/etc/inittab" "$FIX/inittab.fixed" ||
	{ echo "bench: the fixing run did not fix both files" >&2; exit 1; }
[ "$(cat "$W/sudo.log")" = "sudo reboot" ] || { echo "bench: the stub sudo was not asked to reboot" >&2; exit 1; }

say ""
say "3. fixing run, uart_setup cfr answered y, on the typical files: every process started, in order,"
say "   with the programs it ran (strace -ff -e trace=execve,clone,clone3,fork,vfork)"
n=0
: >"$W/started"
# In the order they started, by the time of each one's first call (strace
# -ttt): on a busy machine the PIDs can wrap around between two of them.
for file in $(for f in "$W"/trace/pid.*; do printf '%s %s\n' "$(head -n 1 "$f" | cut -d ' ' -f 1)" "${f##*/}"; done |
	sort -n | cut -d ' ' -f 2); do
	programs=$(sed -nE 's/^[0-9.]+ execve\("[^"]*", \[(.*)\], .*\) = 0$/\1/p' "$W/trace/$file" | paste -sd '|' | sed 's/|/  then /g')
	case $programs in "\"$W/tool-dynamic\", \"cfr\"") continue ;; esac
	n=$((n + 1))
	say "   $n: $programs"
	printf '%s\n' "$programs" >>"$W/started"
done
say "   $n processes besides the tool itself"
# Exactly the commands that the repairs and the reboot name, each under its shell.
{
	for command in 'cp /boot/cmdline.txt /boot/cmdline.txt.org\n' 'cp /etc/inittab /etc/inittab.org\n' \
		'mv /etc/inittab.new /etc/inittab\n' 'sync' 'sudo reboot\n'; do
		printf '"sh", "-c", "%s"\n' "$command"
		read -ra words <<<"${command%\\n}"
		printf '"%s", ' "${words[@]}" | sed 's/, $/\n/'
	done
} >"$W/expected"
if cmp -s "$W/started" "$W/expected"; then
	say "   = the five commands the repairs and the reboot name, each started by a shell of its own"
else
	say "   NOT the commands the repairs and the reboot name; expected:"
	sed 's/^/     /' "$W/expected"
	exit 1
fi

# --- 4. What the fsyncs add to a fixing run ------------------------------------------
# Each run starts from the typical files again; the commands are the real cp,
# mv and sync, on the disk that holds the case's directories.
put_case durable "$FIX/cmdline.txt" "$FIX/inittab"
cat >"$W/restore" <<RESTORE
cp "$FIX/cmdline.txt" /boot/cmdline.txt && cp "$FIX/inittab" /etc/inittab &&
	rm -f /boot/cmdline.txt.org /etc/inittab.org /etc/inittab.new
RESTORE
FIX_RUNS=30
in_case durable hyperfine -i --style none --warmup 3 --runs "$FIX_RUNS" --prepare "sh $W/restore" \
	--export-json "$W/fix.json" "$W/tool-dynamic cf" >/dev/null 2>&1
fix_ms=$(jq -r '.results[0] | "\(.mean * 1000) \(.stddev * 1000)"' "$W/fix.json")
cat >"$W/traced" <<TRACED
for i in \$(seq $FIX_RUNS); do
	sh $W/restore
	strace -T -qq -e trace=fsync -o $W/fsync.\$i $W/tool-dynamic cf >/dev/null
done
exit 0
TRACED
in_case durable sh "$W/traced"
cmp -s "$W/durable/boot/cmdline.txt" "$FIX/cmdline.txt.fixed" && cmp -s "$W/durable/etc/inittab" "$FIX/inittab.fixed" ||
	{ echo "bench: the fixing runs did not fix both files" >&2; exit 1; }
# strace -T ends each line with the time spent in the call: <0.001234>.
read -r calls fsync_ms <<<"$(cat "$W"/fsync.* | sed -nE 's/^fsync\(.*<([0-9.]+)>$/\1/p' |
	awk -v runs="$FIX_RUNS" '{ n++; t += $1 } END { printf "%d %.3f", n / runs, t / runs * 1000 }')"
read -r mean sd <<<"$fix_ms"

say ""
say "4. fixing run, uart_setup cf on the typical files, $FIX_RUNS runs on $(stat -f -c %T "$W") ($(df --output=source "$W" | tail -n 1))"
printf '   mean %.1f ms (sd %.1f) for the whole run, its commands included;\n' "$mean" "$sd"
awk -v c="$calls" -v f="$fsync_ms" -v m="$mean" 'BEGIN {
	printf "   its %d fsyncs take %.2f ms of it (%.0f %%), under strace -T\n", c, f, f / m * 100 }'
# --- 5. The check run on each layout ------------------------------------------------
# The kernel command line at /boot/cmdline.txt with SysV's init table (the
# typical files of 1.); at /boot/firmware/cmdline.txt on a systemd board, as
# on Raspberry Pi OS Bookworm, the pointer at the old path, and the getty
# units enabled in getty.target.wants, one of them on the port; the pointer
# alone, as when the boot partition is not mounted. The floor of a layout
# looks at what the check of that layout looks at (floor_list).
WANTS=/etc/systemd/system/getty.target.wants
POINTER_TEXT='DO NOT EDIT THIS FILE\n\nThe file you are looking for has moved to /boot/firmware/cmdline.txt\n'
# put_systemd_case NAME [FIRMWARE_CMDLINE]: the pointer at /boot/cmdline.txt,
# the command line at /boot/firmware/cmdline.txt when given, /run/systemd/system.
put_systemd_case() {
	mkdir -p "$W/$1/boot" "$W/$1${WANTS}" "$W/$1/run/systemd/system"
	printf '%b' "$POINTER_TEXT" >"$W/$1/boot/cmdline.txt"
	if [ -n "${2-}" ]; then
		mkdir -p "$W/$1/boot/firmware"
		printf '%b' "$2" >"$W/$1/boot/firmware/cmdline.txt"
	fi
	ln -s /lib/systemd/system/getty@.service "$W/$1${WANTS}/getty@tty1.service"
	ln -s /lib/systemd/system/serial-getty@.service "$W/$1${WANTS}/serial-getty@ttyAMA0.service"
	if [ -f /etc/ld.so.cache ]; then cp /etc/ld.so.cache "$W/$1/etc/"; fi
}
put_case old "$FIX/cmdline.txt" "$FIX/inittab"
put_systemd_case bookworm 'console=serial0,115200 console=tty1 root=PARTUUID=0a1b2c3d-02 rootwait\n'
put_systemd_case pointer
# Each layout: the tool's status and output, and the files its check reads.
declare -A layout_status=([old]=1 [bookworm]=1 [pointer]=2)
declare -A layout_out=([old]=$'Looks like /boot/cmdline.txt needs fixing\nLooks like /etc/inittab needs fixing'
	[bookworm]=$'Looks like /boot/firmware/cmdline.txt needs fixing\nLooks like '"$WANTS"' needs fixing'
	[pointer]=$'Error checking /boot/cmdline.txt\nLooks like '"$WANTS"' needs fixing')
declare -A layout_reads=([old]="/boot/cmdline.txt /etc/inittab" [bookworm]=/boot/firmware/cmdline.txt
	[pointer]=/boot/cmdline.txt)
layouts=(old bookworm pointer)
declare -A layout_ratio=()
for layout in "${layouts[@]}"; do
	for link in dynamic static; do
		out=$(in_case "$layout" "$W/tool-$link" c 2>/dev/null) && status=0 || status=$?
		if [ "$status" != "${layout_status[$layout]}" ] || [ "$out" != "${layout_out[$layout]}" ]; then
			echo "bench: the $link tool's check of the $layout layout is not as expected (status $status): $out" >&2
			exit 1
		fi
	done
	# shellcheck disable=SC2086
	floor_list "$layout" ${layout_reads[$layout]}
done
say ""
say "5. check run on each layout, against the floor looking at what the check looks at, $RUNS timed runs each"
say "   old: /boot/cmdline.txt and /etc/inittab, the typical files of 1. ($(wc -l <"$W/old.files") files, directories and names);"
say "   bookworm: /boot/firmware/cmdline.txt and systemd's $WANTS (two getty units, one on the port;" \
	"$(wc -l <"$W/bookworm.files") of them);"
say "   pointer: the pointer alone at /boot/cmdline.txt, on systemd ($(wc -l <"$W/pointer.files") of them)"
say "   layout    $row_head"
for layout in "${layouts[@]}"; do
	check_rows "$layout" "$layout" dynamic static
	layout_ratio[$layout]=$static_ratio
done
for layout in "${layouts[@]}"; do
	static_ratio=${layout_ratio[$layout]}
	judge "the $layout layout"
done

# --- 6. The check run on a board --------------------------------------------------
# Raspberry Pi OS on a Pi 4: its tree, the command line and config.txt at
# /boot/firmware, systemd with the pins' serial getty enabled.
TREE=${UART_SETUP_TREES:-$ROOT/build-devicetree/trees}/pi4-b-rpi
if [ ! -d "$TREE" ]; then
	echo "bench: no device tree at $TREE (bash tests/devicetree/trees.sh build-devicetree)" >&2
	exit 1
fi
put_systemd_case board 'console=serial0,115200 console=tty1 root=PARTUUID=0a1b2c3d-02 rootwait\n'
cp "$FIX/config-rpios.txt" "$W/board/boot/firmware/config.txt"
rm "$W/board${WANTS}/serial-getty@ttyAMA0.service"
ln -s /lib/systemd/system/serial-getty@.service "$W/board${WANTS}/serial-getty@ttyS0.service"
ln -s "$TREE" "$W/board/devicetree"
board_out=$'Looks like /boot/firmware/cmdline.txt needs fixing\nLooks like '"$WANTS"$' needs fixing\nLooks like /boot/firmware/config.txt needs fixing\nThe serial port on GPIO 14 and 15 is /dev/ttyS0'
for link in dynamic static; do
	out=$(in_case board "$W/tool-$link" c 2>/dev/null) && status=0 || status=$?
	if [ "$status" != 1 ] || [ "$out" != "$board_out" ]; then
		echo "bench: the $link tool's check of the board is not as expected (status $status): $out" >&2
		exit 1
	fi
done
floor_list board /boot/firmware/cmdline.txt /boot/firmware/config.txt
say ""
say "6. check run on a board: Raspberry Pi OS on a Pi 4 (the device tree pi4-b-rpi, /boot/firmware/cmdline.txt,"
say "   config.txt, the pins' serial getty enabled), against the floor reading the same $(wc -l <"$W/board.files") files,"
say "   directories and names ($(grep -c '^f:/sys' "$W/board.files") of the device tree's files), $RUNS timed runs each"
say "   $row_head"
check_rows board "" dynamic static
judge "the board"
say "   no check run started a process"

if [ -n "${loads_cxxrt-}" ]; then
	echo "bench: the default build (build-bench) loads the C++ runtime, which it must not" >&2
fi
if [ -n "${over_target-}" ]; then
	echo "bench: the static build's check run is over its target of $target times the static floor: $over_target" >&2
fi
if [ -n "${loads_cxxrt-}${over_target-}" ]; then
	exit 1
fi
