#!/bin/bash
# Editors and other runs at work while a fixing run repairs, end to end. The
# run is paused at a command line (the pausing stubs of stubs/pause, whose
# enter script is given as the case's emulator) or at one of its own system
# calls (sigtrace.py --pause), the test changes the files meanwhile, as an
# editor that saves by rename (sed -i) or in place would, then lets it go on.
# Also: a second fixing run waits for the first, and says so unless silent,
# even once the command line file has been replaced; the new table keeps the
# old one's access ACL.
#   editor_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

ENTER="$T_HERE/stubs/pause/enter $T_EMULATOR"
# The command line as an editor saved it, and once the second run repaired it.
CL_EDITED='console=ttyAMA0,115200 console=tty1 root=/dev/mmcblk0p2 rootwait quiet\n'
CL_EDITED_FIXED=' console=tty1 root=/dev/mmcblk0p2 rootwait quiet\n'

# Starts a run of the tool in the background, in the case directory given
# (its stdout, stderr, log and, once done, rc), with t_run's arguments.
#   start_run DIR ARG...
start_run() {
	local dir=$1
	shift
	(
		T_DIR=$dir
		t_run "$@"
		echo "$T_RC" >"$T_DIR/rc"
	) &
}

# The case directory of a second run on the same files and the same /run
# (the lock file): its boot/, etc/ and run-bound lead to the case's own.
second_dir() {
	local dir=$T_WORK/second
	rm -rf "$dir"
	mkdir -p "$dir"
	ln -s "$T_DIR/boot" "$dir/boot"
	ln -s "$T_DIR/etc" "$dir/etc"
	ln -s "$T_DIR/run-bound" "$dir/run-bound"
	echo "$dir"
}

# True once some process waits for the lock on the file (by its inode, as
# /proc/locks shows it), at most 30 s.
wait_for_blocked_lock() {
	local ino i
	ino=$(stat -c %i "$1")
	for ((i = 0; i < 3000; i++)); do
		grep -Eq -- "-> FLOCK +ADVISORY +WRITE +[0-9]+ +[0-9a-f]+:[0-9a-f]+:$ino " /proc/locks && return 0
		sleep 0.01
	done
	return 1
}

# Expects a background run's status, and its output and error, in its directory.
#   expect_run DIR STATUS OUT ERR
expect_run() {
	local saved=$T_DIR
	T_DIR=$1
	if [ ! -e "$T_DIR/rc" ]; then
		t_fail "the run in $T_DIR did not end"
	else
		T_RC=$(cat "$T_DIR/rc")
		t_rc "$2"
	fi
	t_out "$3"
	t_err "$4"
	T_DIR=$saved
}

# --- A second fixing run waits, even once the file has been replaced -----------
# The first run holds the lock, paused before its backup copy; an editor
# saves the command line by rename; a second run, started then, must wait
# (its lock is a file of its own under /run, which no editor replaces), and
# says so on standard error unless silent. The first run finds the line
# changed since it read it: its backup holds the editor's text, and the line
# is left as the editor saved it. The second run then finds the table fixed,
# and repairs the editor's line.
#   waits NAME MODE(second run's) STATUS OUT ERR
waits() {
	local second=""
	t_case "waits: $1"
	# A case left out (UART_SETUP_CASE) has no run to wait for.
	[ "$T_OUT_OF_CASE" = 0 ] || { t_end; return; }
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	mkdir -p "$T_DIR/pause"
	t_shared_run
	start_run "$T_DIR" UART_TEST_EMULATOR="$ENTER" UART_TEST_PAUSE="$CP_BACKUP" UART_TEST_PAUSE_DIR="$T_DIR/pause" -- cf
	if wait_for "$T_DIR/pause/paused" "the first run never reached its backup copy"; then
		before=$(stat -c %i "$T_DIR/boot/cmdline.txt")
		sed -i 's/ rootwait$/ rootwait quiet/' "$T_DIR/boot/cmdline.txt"
		[ "$(stat -c %i "$T_DIR/boot/cmdline.txt")" != "$before" ] || t_fail "the editor did not save by rename"
		second=$(second_dir)
		start_run "$second" -- "$2"
		wait_for_blocked_lock "$T_LOCK" || t_fail "the second run never waited for the lock"
		[ ! -e "$second/rc" ] || t_fail "the second run ended while the first held the lock"
	fi
	: >"$T_DIR/pause/go"
	wait
	expect_run "$T_DIR" 2 "$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$OK_I$ERRORS" "$CHANGED"
	t_cmd_list "$CP_BACKUP;$TABLE_RUNS"
	if [ -n "$second" ]; then
		expect_run "$second" "$3" "$4" "$5"
		printf '%s\n' "$CP_BACKUP" >"$T_DIR/expected"
		t_cmp "the second run's commands" "$second/log" "$T_DIR/expected"
	fi
	t_has boot/cmdline.txt "$CL_EDITED_FIXED"
	t_has boot/cmdline.txt.org "$CL_EDITED"
	t_has etc/inittab "$IT_FIXED"
	t_has etc/inittab.org "$IT_CLAIM"
	t_gone etc/inittab.new
	t_end
}
waits "cf says so" cf 1 "$C_FIX$I_OK$TRY_C$OK_C$NOTICE" "$WAITING"
waits "cfr says so" cfr 1 "$C_FIX$I_OK$TRY_C$OK_C" "$WAITING$PROMPT"
waits "scf is silent" scf 1 '' ''
waits "scfr is silent but for the prompt" scfr 1 '' "$PROMPT"

# --- The lock-wait line ---------------------------------------------------------
# Another process holds the lock file (flock(1), as a first run would): every
# fixing run waits for it, and says so once unless silent; a check never
# locks, and does not wait.
#   lock_wait NAME MODE STATUS OUT ERR [waits|free]
lock_wait() {
	local run
	t_case "lock: $1"
	# A case left out (UART_SETUP_CASE) has no run to wait for.
	[ "$T_OUT_OF_CASE" = 0 ] || { t_end; return; }
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_FREE"
	t_shared_run
	hold_flock "$T_LOCK"
	run=$(second_dir)
	start_run "$run" --in 'n\n' -- "$2"
	if [ "$6" = waits ]; then
		wait_for_blocked_lock "$T_LOCK" || t_fail "the run never waited for the lock"
		[ ! -e "$run/rc" ] || t_fail "the run ended while the lock was held"
		# It waits, and says so once.
		sleep 0.2
		[ ! -e "$run/rc" ] || t_fail "the run ended while the lock was held"
	else
		wait_for "$run/rc" "the check waited for the lock"
	fi
	let_go
	wait
	expect_run "$run" "$3" "$4" "$5"
	t_end
}
lock_wait "cf waits and says so" cf 1 "$C_FIX$I_OK$TRY_C$OK_C$NOTICE" "$WAITING" waits
lock_wait "cfr waits and says so" cfr 1 "$C_FIX$I_OK$TRY_C$OK_C" "$WAITING$PROMPT" waits
lock_wait "scf waits in silence" scf 1 '' '' waits
lock_wait "scfr waits in silence, but for the prompt" scfr 1 '' "$PROMPT" waits
lock_wait "c does not wait" c 1 "$C_FIX$I_OK" '' free
lock_wait "sc does not wait" sc 1 '' '' free

# --- An editor between the backup copy and the rewrite --------------------------
# The run pauses once its backup copy has run; the editor changes the file.
# Whatever the change, the repair fails and writes nothing: the backup keeps
# what it copied, the file what the editor saved. The same bytes saved again
# by rename are another file at the name, and a change too. The table's
# repair goes on.
#   edited NAME how=rename|inplace|same after=BYTES
edited() {
	t_case "edited after the backup: $1"
	# A case left out (UART_SETUP_CASE) has no run to wait for.
	[ "$T_OUT_OF_CASE" = 0 ] || { t_end; return; }
	shift
	t_args how= after= -- "$@"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	mkdir -p "$T_DIR/pause"
	start_run "$T_DIR" UART_TEST_EMULATOR="$ENTER" UART_TEST_PAUSE="$CP_BACKUP" UART_TEST_PAUSE_AFTER=1 \
		UART_TEST_PAUSE_DIR="$T_DIR/pause" -- cf
	if wait_for "$T_DIR/pause/paused" "the run never made its backup copy"; then
		t_has boot/cmdline.txt.org "$CL_CLAIM"
		case ${T_ARG[how]} in
		rename) sed -i 's/ rootwait$/ rootwait quiet/' "$T_DIR/boot/cmdline.txt" ;;
		inplace) printf '# a note\n' >>"$T_DIR/boot/cmdline.txt" ;;
		same) cp "$T_DIR/boot/cmdline.txt" "$T_DIR/boot/saved" && mv "$T_DIR/boot/saved" "$T_DIR/boot/cmdline.txt" ;;
		*) t_fail "no such edit: ${T_ARG[how]}" ;;
		esac
	fi
	: >"$T_DIR/pause/go"
	wait
	T_RC=$(cat "$T_DIR/rc")
	t_rc 2
	t_out "$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$OK_I$ERRORS"
	t_err "$CHANGED"
	t_has boot/cmdline.txt "${T_ARG[after]}"
	t_cmd_list "$CP_BACKUP;$TABLE_RUNS"
	t_has boot/cmdline.txt.org "$CL_CLAIM"
	t_has etc/inittab "$IT_FIXED"
	t_gone etc/inittab.new
	t_end
}
edited "saved by rename" how=rename after="$CL_EDITED"
edited "a line added in place" how=inplace after="$CL_CLAIM# a note\n"
edited "the same bytes saved by rename" how=same after="$CL_CLAIM"

# --- The table as a link to the new table's name ----------------------------------
# /etc/inittab a symbolic link to inittab.new: the repair edits the file the
# link points to, beside it (its backup inittab.new.org, its new version
# inittab.new.new), and the link stays as it is.
t_case "the table a link to inittab.new"
t_file boot/cmdline.txt "$CL_FREE"
t_file etc/inittab.new "$IT_CLAIM"
t_link etc/inittab inittab.new
t_run -- cf
t_rc 1
t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
t_err ''
t_cmds "cp /etc/inittab.new /etc/inittab.new.org" "mv /etc/inittab.new.new /etc/inittab.new"
[ "$(readlink "$T_DIR/etc/inittab")" = inittab.new ] || t_fail "/etc/inittab is no longer the link"
t_has etc/inittab.new "$IT_FIXED"
t_has etc/inittab.new.org "$IT_CLAIM"
t_gone etc/inittab.org
t_gone etc/inittab.new.new
t_has boot/cmdline.txt "$CL_FREE"
t_end

# --- The table replaced by rename before the move ----------------------------------
# The run pauses at the new table's fsync (its third: the backup's and /etc's
# come first, the command line being free), once the copy is written and
# before the move; the table is replaced by rename. The run must move
# nothing: the replacement stays as it is at /etc/inittab, the backup holds
# the old table, and the new table made from it is removed.
t_case "the table replaced by rename before the move"
if ! command -v python3 >/dev/null 2>&1; then
	t_skip "$T_NAME (python3 is not installed)"
elif [ "$T_OUT_OF_CASE" = 1 ]; then
	t_end
else
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	mkdir -p "$T_DIR/pause"
	start_run "$T_DIR" UART_TEST_EMULATOR="python3 -S $T_HERE/sigtrace.py --pause 0:fsync:3:$T_DIR/pause -- $T_EMULATOR" -- cf
	if wait_for "$T_DIR/pause/paused" "the run never made its third fsync"; then
		[ -e "$T_DIR/etc/inittab.new" ] || t_fail "no new table when the run paused"
		t_has etc/inittab.org "$IT_CLAIM"
		printf 'replacement\n' >"$T_DIR/etc/inittab.tmp"
		mv "$T_DIR/etc/inittab.tmp" "$T_DIR/etc/inittab"
	fi
	: >"$T_DIR/pause/go"
	wait
	T_RC=$(cat "$T_DIR/rc")
	t_rc 2
	t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
	t_err '/etc/inittab changed during the repair: not changed\n'
	t_cmds "$CP_TABLE"
	t_has etc/inittab 'replacement\n'
	t_gone etc/inittab.new
	t_has etc/inittab.org "$IT_CLAIM"
	t_end
fi

# --- The new table keeps the old one's access ACL ----------------------------------
# Owner root, group adm read-only, a named user read-write, mask rw-: the
# permission bits alone (group bits rw-, the mask) would give the group
# write. On the case's file system, and on a tmpfs /etc (inner.sh copies the
# files in and out with their ACLs).
#   acl NAME [UART_TEST_*=...]
acl() {
	t_case "ACL: $1"
	shift
	if ! command -v setfacl >/dev/null 2>&1 || ! command -v getfacl >/dev/null 2>&1; then
		t_skip "$T_NAME (setfacl and getfacl, of the acl package, are not installed)"
		return
	fi
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	chgrp adm "$T_DIR/etc/inittab" 2>/dev/null || chgrp 4 "$T_DIR/etc/inittab"
	if ! setfacl -m u::rw-,g::r--,u:1234:rw-,m::rw-,o::r-- "$T_DIR/etc/inittab"; then
		t_skip "$T_NAME (the file system of $T_DIR has no ACLs)"
		return
	fi
	getfacl -cnp "$T_DIR/etc/inittab" >"$T_DIR/acl.before"
	grep -qx 'user:1234:rw-' "$T_DIR/acl.before" || t_fail "the ACL was not set: $(cat "$T_DIR/acl.before")"
	t_run "$@" -- cf
	t_rc 1
	t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
	t_has etc/inittab "$IT_FIXED"
	getfacl -cnp "$T_DIR/etc/inittab" >"$T_DIR/acl.after"
	t_cmp "the new table's ACL" "$T_DIR/acl.after" "$T_DIR/acl.before"
	grep -qx 'group::r--' "$T_DIR/acl.after" || t_fail "the owning group's entry is widened: $(cat "$T_DIR/acl.after")"
	[ "$(stat -c %a:%g "$T_DIR/etc/inittab")" = "$(stat -c %a:%g "$T_DIR/etc/inittab.org")" ] ||
		t_fail "the mode or group differs: $(stat -c %a:%g "$T_DIR/etc/inittab") for $(stat -c %a:%g "$T_DIR/etc/inittab.org")"
	t_end
}
acl "on the case's file system"
acl "on a tmpfs" UART_TEST_TMPFS_ETC=64k

# A table without an ACL gives none to the new one.
t_case "ACL: none to copy"
if ! command -v getfacl >/dev/null 2>&1; then
	t_skip "$T_NAME (getfacl, of the acl package, is not installed)"
else
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	chmod 0640 "$T_DIR/etc/inittab"
	t_run -- cf
	t_rc 1
	t_has etc/inittab "$IT_FIXED"
	printf 'user::rw-\ngroup::r--\nother::---\n\n' >"$T_DIR/expected"
	getfacl -cnp "$T_DIR/etc/inittab" >"$T_DIR/acl.after"
	t_cmp "the new table's ACL" "$T_DIR/acl.after" "$T_DIR/expected"
	t_end
fi

t_finish
