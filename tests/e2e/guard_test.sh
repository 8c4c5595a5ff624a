#!/bin/bash
# The tool's guards, end to end, each in the one situation where it matters:
# a new table that the file system does not take whole, a link put at the new
# table's name between the tool's removal and its creation, the table's set-id
# bit and group, the lock (a check never waits for it, and a fixing run lets go
# of it before the reboot question), commands whose end cannot be waited for,
# a read that fails midway through a file during the check, the
# usage screen's name, the reply read in pieces at the reboot question, and a
# check that starts no process on any layout.
#   guard_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

# A table larger than the new table's stream buffer (a file system block, or
# a few), so that the copy's own writes reach the file before its last flush.
BIG_TABLE=$IT_CLAIM
for ((i = 0; i < 200; i++)); do BIG_TABLE+="# $(a 96)\n"; done
# A free table larger than one of the check's reads (64 KiB): the check reads
# it in two blocks at least.
HUGE_FREE=$IT_FREE
for ((i = 0; i < 700; i++)); do HUGE_FREE+="#$(a 98)\n"; done

# How long a run may take in the rows where a run that waits for a lock is the
# fault: far beyond a run's time, and the run that waits is stopped then.
LOCK_WATCHDOG=$((T_WATCHDOG < 30 ? T_WATCHDOG : 30))

# The injections of a traced run, as the trace tells.
injected() { grep -c 'INJECTED' "$T_DIR/trace" 2>/dev/null; }

# Fails the case unless the run's trace shows exactly N injected faults, so
# that a row whose fault never came does not pass for the tool's sake.
t_injected() {
	local n
	# A case left out (UART_SETUP_CASE) ran no tool, and left no trace.
	[ "$T_OUT_OF_CASE" = 0 ] || return 0
	n=$(injected)
	[ "${n:-0}" = "$1" ] || t_fail "the trace shows ${n:-0} injected faults, expected $1: $(grep INJECTED "$T_DIR/trace")"
}

if ! t_have_strace; then
	t_skip "the guards of the new table and of the check's reads (strace is not installed)"
else
	# --- The new table, written only whole --------------------------------------
	# The new table is written in the stream's blocks while it is copied; the
	# first of them finds the file system full, once. The write that failed
	# fails the repair, even though the later ones and the last flush work: the
	# table would be short. The old table stays, and no new one is left.
	t_case "new table: the first write of a large table finds no room"
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$BIG_TABLE"
	t_run UART_TEST_STRACE="-o $T_DIR/trace -y -P /etc/inittab.new -e trace=write \
-e inject=write:error=ENOSPC:when=1" -- cf
	t_injected 1
	t_rc 2
	t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
	t_err "$(why /etc/inittab write "$NO_SPACE")"
	t_cmds "$CP_TABLE"
	t_has etc/inittab "$BIG_TABLE"
	t_gone etc/inittab.new
	t_has etc/inittab.org "$BIG_TABLE"
	t_end

	# A link to the table put at the new table's name after the tool removed
	# what stood there, and before its creation: the removal does nothing
	# (strace makes it return 0), and the link stands at the creation. The
	# creation must neither follow the link nor take it for a new file: the
	# table is neither emptied nor written over, nothing moves (the backup
	# alone is made), and the link, which the tool did not make, stays.
	for target in /etc/inittab inittab; do
		t_case "new table: a link to the table ($target) made just before the creation"
		t_file boot/cmdline.txt "$CL_FREE"
		t_file etc/inittab "$IT_CLAIM"
		t_link etc/inittab.new "$target"
		t_run UART_TEST_STRACE="-o $T_DIR/trace -e trace=unlink,unlinkat \
-e inject=unlink,unlinkat:retval=0:when=1" -- cf
		t_injected 1
		[ "$T_OUT_OF_CASE" = 1 ] || grep -q '"/etc/inittab.new".*INJECTED' "$T_DIR/trace" ||
			t_fail "the removal made to do nothing was not the new table's: $(grep INJECTED "$T_DIR/trace")"
		t_rc 2
		t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
		t_err "$(why /etc/inittab create 'File exists')"
		t_cmds "$CP_TABLE"
		t_has etc/inittab "$IT_CLAIM"
		[ ! -L "$T_DIR/etc/inittab" ] || t_fail "/etc/inittab is a link"
		t_has etc/inittab.org "$IT_CLAIM"
		[ "$(readlink "$T_DIR/etc/inittab.new")" = "$target" ] || t_fail "the link at /etc/inittab.new is gone"
		t_end
	done

	# --- A read that fails midway through a file, during the check ----------------
	# The read on PATH that comes after the first one (which returned bytes)
	# fails, with EIO unless the row says otherwise: the check has read the
	# file's start and not its end, which is no answer.
	#   torn_read NAME path=PATH cmdline=BYTES inittab=BYTES out=BYTES [mode=MODE] [error=ERRNO]
	# A large free table is read in blocks of 64 KiB; a small one, or a first
	# line without a newline, takes a second read to find the end of the file.
	# A read that fails with EAGAIN leaves the bytes read before it to the
	# reader (the standard line reader hands them on): the failure must still
	# count.
	torn_read() {
		local path
		t_case "torn read: $1"
		shift
		t_args path= cmdline="$CL_FREE" inittab="$IT_FREE" mode=c out= error=EIO -- "$@"
		path=${T_ARG[path]}
		t_file boot/cmdline.txt "${T_ARG[cmdline]}"
		t_file etc/inittab "${T_ARG[inittab]}"
		t_run UART_TEST_STRACE="-o $T_DIR/trace -y -P $path -e trace=read -e inject=read:error=${T_ARG[error]}:when=2" \
			-- "${T_ARG[mode]}"
		t_injected 1
		# The first read on the path returned bytes; the second one failed.
		[ "$T_OUT_OF_CASE" = 1 ] || awk -v path="$path" 'index($0, "read(") == 1 && index($0, "<" path ">") > 0 { n++; \
			if (n == 1 && !($NF + 0 > 0)) bad = "the first read returned " $NF; \
			if (n == 2 && !/INJECTED/) bad = "the second read was not the failed one" } \
			END { if (n < 2) bad = "fewer than two reads"; if (bad != "") { print bad; exit 1 } }' \
			"$T_DIR/trace" >"$T_DIR/why" || t_fail "the trace of $path: $(cat "$T_DIR/why")"
		t_rc 2
		t_out "${T_ARG[out]}"
		t_err ''
		t_cmds
		t_has boot/cmdline.txt "${T_ARG[cmdline]}"
		t_has etc/inittab "${T_ARG[inittab]}"
		t_end
	}
	torn_read "a large free table, in its second block" path=/etc/inittab inittab="$HUGE_FREE" \
		out="$C_OK$I_ERR"
	torn_read "a small free table, before its end" path=/etc/inittab out="$C_OK$I_ERR"
	torn_read "a small free table, before its end, in cf" path=/etc/inittab mode=cf out="$C_OK$I_ERR"
	torn_read "a command line without a newline, before its end" path=/boot/cmdline.txt \
		cmdline='console=tty1 root=/dev/mmcblk0p2 rootwait' out="$C_ERR$I_OK"
	torn_read "a claiming command line without a newline, before its end" path=/boot/cmdline.txt \
		cmdline='console=ttyAMA0,115200 console=tty1' out="$C_ERR$I_OK"
	torn_read "a claiming command line without a newline, before its end, in cf" path=/boot/cmdline.txt \
		cmdline='console=ttyAMA0,115200 console=tty1' mode=cf out="$C_ERR$I_OK"
	torn_read "a command line without a newline, EAGAIN before its end" path=/boot/cmdline.txt \
		cmdline='console=tty1 root=/dev/mmcblk0p2 rootwait' error=EAGAIN out="$C_ERR$I_OK"
	torn_read "a claiming command line without a newline, EAGAIN before its end" path=/boot/cmdline.txt \
		cmdline='console=ttyAMA0,115200 console=tty1' error=EAGAIN out="$C_ERR$I_OK"
	torn_read "a large free table, EAGAIN in its second block" path=/etc/inittab inittab="$HUGE_FREE" \
		error=EAGAIN out="$C_OK$I_ERR"
	torn_read "a small free table, EAGAIN before its end" path=/etc/inittab error=EAGAIN out="$C_OK$I_ERR"
fi

# --- The new table keeps the old one's set-id bits and group -----------------------
#   keeps NAME mode=MODE [owner=UID:GID]
keeps() {
	local want got
	t_case "rights kept: $1"
	shift
	t_args mode= owner=0:0 -- "$@"
	if [ "$(id -u)" != 0 ] && [ "${T_ARG[owner]}" != 0:0 ]; then
		t_skip "$T_NAME (files of another owner need root)"
		return
	fi
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	[ "${T_ARG[owner]}" = 0:0 ] || chown "${T_ARG[owner]}" "$T_DIR/etc/inittab"
	chmod "${T_ARG[mode]}" "$T_DIR/etc/inittab"
	want="${T_ARG[mode]} ${T_ARG[owner]/0:0/$(id -u):$(id -g)}"
	got=$(stat -c '%a %u:%g' "$T_DIR/etc/inittab")
	[ "$got" = "$want" ] || t_fail "the table could not be given mode and owner $want (it has $got)"
	t_run -- cf
	t_rc 1
	t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
	t_has etc/inittab "$IT_FIXED"
	got=$(stat -c '%a %u:%g' "$T_DIR/etc/inittab")
	[ "$got" = "$want" ] || t_fail "the new table has mode and owner $got, expected $want"
	t_end
}
keeps "set-group-ID" mode=2644
keeps "set-user-ID and sticky" mode=5644
keeps "another group alone" mode=644 owner=0:5678
keeps "another owner alone" mode=644 owner=1234:0
# A change of owner clears the set-id bits of an executable file: the mode
# must come after it.
keeps "set-group-ID, executable, another group" mode=2755 owner=0:5678
keeps "set-user-ID, executable, another owner" mode=4755 owner=1234:0

# --- The lock ---------------------------------------------------------------------
# Another process holds the lock (a flock on the tool's lock file, in the
# /run that the case shares with the run) until the run is over. A fixing
# run waits for it and says so; a check never waits.
hold_lock() {
	t_shared_run
	hold_flock "$T_LOCK"
}

# The row's proof that the holder holds the tool's lock: a fixing run waits,
# saying so, and goes on once the holder lets go (when the waiting line shows).
t_case "lock: a fixing run waits for the holder, and says so"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
hold_lock
# The watcher lets go once the run says it waits, or once the holder has
# been let go otherwise; it is never killed, which would run the harness's
# exit trap in it and remove the work directory.
(until grep -q Waiting "$T_DIR/stderr" 2>/dev/null || [ -e "$T_DIR/hold/go" ]; do sleep 0.1; done
	: >"$T_DIR/hold/go") &
watcher=$!
saved_watchdog=$T_WATCHDOG
T_WATCHDOG=$LOCK_WATCHDOG
t_run -- cf
T_WATCHDOG=$saved_watchdog
let_go
wait "$watcher"
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
t_err "$WAITING"
t_has boot/cmdline.txt "$CL_FIXED"
t_has etc/inittab "$IT_FIXED"
t_end

#   check_locked NAME [firmware=BYTES] cmdline=BYTES inittab=BYTES status=N out=BYTES
check_locked() {
	local saved=$T_WATCHDOG
	t_case "lock: $1"
	shift
	t_args firmware= cmdline= inittab= status= out= mode=c -- "$@"
	[ -z "${T_ARG[firmware]}" ] || t_file boot/firmware/cmdline.txt "${T_ARG[firmware]}"
	t_file boot/cmdline.txt "${T_ARG[cmdline]}"
	t_file etc/inittab "${T_ARG[inittab]}"
	hold_lock
	T_WATCHDOG=$LOCK_WATCHDOG
	t_run -- "${T_ARG[mode]}"
	T_WATCHDOG=$saved
	let_go
	t_rc "${T_ARG[status]}"
	t_out "${T_ARG[out]}"
	t_err ''
	t_cmds
	t_end
}
check_locked "a check does not wait, both claimed" cmdline="$CL_CLAIM" inittab="$IT_CLAIM" status=1 \
	out="$C_FIX$I_FIX"
check_locked "a check does not wait, both free" cmdline="$CL_FREE" inittab="$IT_FREE" status=0 out="$C_OK$I_OK"
check_locked "a silent check does not wait" mode=sc cmdline="$CL_CLAIM" inittab="$IT_FREE" status=1
check_locked "a check does not wait, the Bookworm layout" firmware="$CL_CLAIM" \
	cmdline="$CL_FREE" inittab="$IT_FREE" status=1 out="Looks like $FW needs fixing\n$I_OK"

# A cfr that has made its repairs waits at the reboot question, its input
# open and no answer given: it no longer holds the lock, and a cf started
# then runs at once and finds both files in order. The question is then
# answered no.
t_case "lock: a cf while a cfr waits at the reboot question"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
# Both runs have the same /run, and so the same lock file.
t_shared_run
mkfifo "$T_DIR/answer"
exec 8<>"$T_DIR/answer"
printf '%b' "$PROMPT" >"$T_DIR/prompt"
: >"$T_DIR/asker.err"
timeout -k 5 "$((2 * LOCK_WATCHDOG + 10))" env UART_TEST_BIN="$T_BIN" UART_TEST_EMULATOR="$T_EMULATOR" \
	UART_TEST_STUBS="$T_HERE/stubs" UART_TEST_LOG="$T_DIR/asker.log" \
	"${SANDBOX_NS[@]}" "$T_HERE/inner.sh" "$T_DIR" uart_setup cfr \
	<"$T_DIR/answer" >"$T_DIR/asker.out" 2>"$T_DIR/asker.err" 8>&- &
asker=$!
for ((i = 0; i < 10 * LOCK_WATCHDOG; i++)); do
	! cmp -s "$T_DIR/asker.err" "$T_DIR/prompt" || break
	kill -0 "$asker" 2>/dev/null || break
	sleep 0.1
done
if cmp -s "$T_DIR/asker.err" "$T_DIR/prompt"; then
	saved_watchdog=$T_WATCHDOG
	T_WATCHDOG=$LOCK_WATCHDOG
	t_run -- cf
	T_WATCHDOG=$saved_watchdog
	t_rc 0
	t_out "$C_OK$I_OK"
	t_err ''
	t_cmds
else
	t_fail "the cfr did not come to its question: $(cat "$T_DIR/asker.err")"
fi
printf 'n\n' >&8
exec 8>&-
wait "$asker"
asker_rc=$?
[ "$asker_rc" = 1 ] || t_fail "the cfr's exit status $asker_rc, expected 1"
printf '%b' "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" >"$T_DIR/expected"
t_cmp "the cfr's standard output" "$T_DIR/asker.out" "$T_DIR/expected"
t_cmp "the cfr's standard error" "$T_DIR/asker.err" "$T_DIR/prompt"
printf '%s\n' "$CP_BACKUP" "$CP_TABLE" "$MV_NEW" >"$T_DIR/expected"
t_cmp "the cfr's commands" "$T_DIR/asker.log" "$T_DIR/expected"
t_has boot/cmdline.txt "$CL_FIXED"
t_has etc/inittab "$IT_FIXED"
t_end

# --- Commands whose end cannot be waited for -----------------------------------------
# Started with SIGCHLD ignored by its caller (here env --ignore-signal, which
# strace starts in front of the tool, in the emulator's place), the tool
# cannot learn how its commands ended: the system reaps them unasked. No
# repair whose commands it could not wait for is reported done, and none
# goes on past its backup. A caller whose SIGCHLD did not reach the tool
# would show here as repairs reported done.
if ! t_have_strace || ! env --ignore-signal=CHLD true 2>/dev/null; then
	t_skip "commands that cannot be waited for (strace and env --ignore-signal are needed)"
else
	for mode in cf cfr; do
		t_case "no wait: SIGCHLD ignored by the caller, $mode"
		t_file boot/cmdline.txt "$CL_CLAIM"
		t_file etc/inittab "$IT_CLAIM"
		t_run UART_TEST_STRACE="-e trace=none" \
			UART_TEST_EMULATOR="env --ignore-signal=CHLD${T_EMULATOR:+ $T_EMULATOR}" --in 'y\n' -- "$mode"
		t_rc 2
		t_out "$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$FAIL_I$HINT$ERRORS"
		t_err "$(why /boot/cmdline.txt backup "$NOT_RUN")$(why /etc/inittab backup "$NOT_RUN")"
		t_cmd_list "$CP_BACKUP;$CP_TABLE"
		t_has boot/cmdline.txt "$CL_CLAIM"
		t_has etc/inittab "$IT_CLAIM"
		t_gone etc/inittab.new
		t_end
	done
	t_case "no wait: SIGCHLD ignored by the caller, systemd"
	t_dir run/systemd/system
	t_file boot/cmdline.txt "$CL_FREE"
	t_link "${W#/}/$AMA" /lib/systemd/system/serial-getty@.service
	t_run UART_TEST_STRACE="-e trace=none" \
		UART_TEST_EMULATOR="env --ignore-signal=CHLD${T_EMULATOR:+ $T_EMULATOR}" -- cf
	t_rc 2
	t_out "$C_OK""Looks like $W needs fixing\nTrying to fix $W\nFix $W failed\n$HINT$ERRORS"
	t_cmds "systemctl disable $AMA"
	t_end
fi

# --- The usage screen names the program as it was called -------------------------------
for name in uart-check /usr/local/sbin/uart_setup 'uart%s%n'; do
	t_case "usage: called $name, with no mode"
	t_run --name "$name" --
	t_rc 2
	t_out ''
	usage_as "$name"
	t_err_file "$T_DIR/usage"
	t_end
done

# --- The reboot question's reply, read in pieces of 31 characters ---------------------
# 31 x fill the first piece exactly: the newline is a piece of its own (an
# empty reply), and only the third question takes the y.
t_case "prompt: 31 x, the newline, then y"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
t_run --in "$(a 31 | tr a x)\ny\n" -- cfr
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I"
t_err "$PROMPT$PROMPT$PROMPT"
t_cmd_list "$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot"
t_end

# --- A check starts no process, on any layout ------------------------------------------
# Traced with the processes it would start: one execve, the tool's own (or its
# emulator's), and no fork, vfork or clone of a process (an emulator's threads
# are no processes).
#   no_process NAME [systemd=yes] [firmware=BYTES] [cmdline=BYTES] [inittab=BYTES] [units=yes]
#              status=N out=BYTES
no_process() {
	t_case "no process: $1"
	shift
	t_args systemd=no firmware= cmdline= inittab= units=no status= out= -- "$@"
	[ "${T_ARG[systemd]}" = no ] || t_dir run/systemd/system
	[ -z "${T_ARG[firmware]}" ] || t_file boot/firmware/cmdline.txt "${T_ARG[firmware]}"
	[ -z "${T_ARG[cmdline]}" ] || t_file boot/cmdline.txt "${T_ARG[cmdline]}"
	[ -z "${T_ARG[inittab]}" ] || t_file etc/inittab "${T_ARG[inittab]}"
	[ "${T_ARG[units]}" = no ] || t_link "${W#/}/$AMA" /lib/systemd/system/serial-getty@.service
	[ "${T_ARG[units]}" = no ] || t_link "${W#/}/getty@tty1.service" /lib/systemd/system/getty@.service
	t_run UART_TEST_STRACE="-f -o $T_DIR/trace -e trace=execve,execveat,fork,vfork,clone,clone3" -- c
	t_rc "${T_ARG[status]}"
	t_out "${T_ARG[out]}"
	t_err ''
	t_cmds
	local execs started
	# A case left out (UART_SETUP_CASE) ran no tool, and left no trace.
	[ "$T_OUT_OF_CASE" = 0 ] || { t_end; return; }
	# Each call's first line, after its process's number (padded with blanks).
	execs=$(grep -cE '^[0-9]+ +execve(at)?\(' "$T_DIR/trace")
	[ "$execs" = 1 ] || t_fail "$execs programs run: $(grep execve "$T_DIR/trace")"
	started=$(grep -E '^[0-9]+ +(fork|vfork|clone3?)\(' "$T_DIR/trace" | grep -v CLONE_THREAD)
	[ -z "$started" ] || t_fail "processes started: $started"
	t_end
}
if ! t_have_strace; then
	t_skip "a check starts no process (strace is not installed)"
else
	no_process "old layout, both claimed" cmdline="$CL_CLAIM" inittab="$IT_CLAIM" status=1 out="$C_FIX$I_FIX"
	no_process "old layout, both free" cmdline="$CL_FREE" inittab="$IT_FREE" status=0 out="$C_OK$I_OK"
	no_process "old layout, nothing there" status=2 out="$C_ERR$I_ERR"
	no_process "/boot/firmware, claimed" firmware="$CL_CLAIM" cmdline="$CL_FREE" inittab="$IT_CLAIM" status=1 \
		out="Looks like $FW needs fixing\n$I_FIX"
	no_process "/boot/firmware, free" firmware="$CL_FREE" inittab="$IT_FREE" status=0 out="$FW seems OK\n$I_OK"
	no_process "systemd, claimed" systemd=yes firmware="$CL_CLAIM" units=yes status=1 \
		out="Looks like $FW needs fixing\nLooks like $W needs fixing\n"
	no_process "systemd, free" systemd=yes cmdline="$CL_FREE" status=0 out="$C_OK$W seems OK\n"
	no_process "systemd, old command line, claimed" systemd=yes cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
		units=yes status=1 out="${C_FIX}Looks like $W needs fixing\n"
fi

t_finish
