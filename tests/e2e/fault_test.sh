#!/bin/bash
# The faults of a fixing run, end to end: read-only file systems (as without
# sudo), commands that fail, a full file system, system calls that fail, the
# tool killed or interrupted with Ctrl-C, whatever stands at the new table's
# name, the caller's umask and the table's owner, and two fixing runs at once.
# Whatever fails, the previous bytes of each boot file must stand at the file
# or at its backup, and a repair that did not complete is never reported done.
#   fault_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

A2000=$(a 2000)

# The arguments that every kind of fault row below may give, with their
# defaults: the run, its results, and each file afterwards (@keep: as it was,
# @gone: nothing there; '\c' is an empty file). Both files are free unless the
# row says otherwise, and UART_TEST_*=VALUE set up the fault (inner.sh, stubs/).
FAULT_ARGS=(mode=cf in= cmdline="$CL_FREE" inittab="$IT_FREE" status=2 out= err= err_like= err_end= runs=
	cmdline_after=@keep inittab_after=@keep)

# Runs the case's row, as t_args has read it (with the extra arguments of
# t_run given), and checks what every fault row expects: the results, the
# commands run, the files afterwards and that their previous bytes survive.
fault_run() {
	t_file boot/cmdline.txt "${T_ARG[cmdline]}"
	t_file etc/inittab "${T_ARG[inittab]}"
	t_run "${T_ENV[@]}" "$@" --in "${T_ARG[in]}" -- "${T_ARG[mode]}"
	t_rc "${T_ARG[status]}"
	t_out "${T_ARG[out]}"
	if [ -n "${T_ARG[err_like]}" ]; then t_err_like "${T_ARG[err_like]}"; else t_err "${T_ARG[err]}"; fi
	[ -z "${T_ARG[err_end]}" ] || t_err_end "${T_ARG[err_end]}"
	t_cmd_list "${T_ARG[runs]}"
	faulted "${T_ARG[cmdline]}" "${T_ARG[inittab]}" "${T_ARG[cmdline_after]}" "${T_ARG[inittab_after]}"
}

# --- The repairs' commands and files fail ----------------------------------
#   fault NAME [ARG...]   (FAULT_ARGS)
fault() {
	t_case "fault: $1"
	shift
	t_args "${FAULT_ARGS[@]}" -- "$@"
	fault_run
	t_gone etc/inittab.new
	t_end
}

fault "/boot read-only: no backup, the table still fixed" UART_TEST_RO=boot cmdline="$CL_CLAIM" \
	inittab="$IT_CLAIM" out="$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$OK_I$ERRORS" \
	err_like='^cp: .*cmdline.txt.org' err_end="$(why /boot/cmdline.txt backup "$EXIT1")" \
	runs="$CP_BACKUP;$TABLE_RUNS" inittab_after="$IT_FREE"
fault "/etc read-only: no backup of the table" UART_TEST_RO=etc cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
	out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT$ERRORS" err_like='^cp: .*inittab.org' \
	err_end="$(why /etc/inittab backup "$EXIT1")" \
	runs="$CP_BACKUP;$CP_TABLE" cmdline_after="$CL_FIXED"
fault "both read-only, as without sudo" UART_TEST_RO=both mode=cfr cmdline="$CL_CLAIM" \
	inittab="$IT_CLAIM" out="$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$FAIL_I$HINT$ERRORS" err_like='^cp: ' \
	err_end="$(why /etc/inittab backup "$EXIT1")" runs="$CP_BACKUP;$CP_TABLE"
fault "both read-only, silent" UART_TEST_RO=both mode=scfr cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
	err_like='^cp: ' runs="$CP_BACKUP;$CP_TABLE"
fault "the backup copy fails" UART_TEST_FAIL="$CP_BACKUP" cmdline="$CL_CLAIM" \
	out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" err="cp: failing as the test asked\n$(why /boot/cmdline.txt backup "$EXIT1")" \
	runs="$CP_BACKUP"
fault "no room for the backup" UART_TEST_TMPFS_BOOT=4k cmdline="$CL_CLAIM$(a 3000)\n" \
	out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" err_like='^cp: .*No space left' runs="$CP_BACKUP"
fault "command line cannot be opened for writing" UART_TEST_RO=cmdline cmdline="$CL_CLAIM" \
	out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" err="Could not open cmd for writing\n$(why /boot/cmdline.txt probe "$RO")" \
	runs="$CP_BACKUP"
fault "... silent, the diagnostic still shows" UART_TEST_RO=cmdline mode=scf cmdline="$CL_CLAIM" \
	inittab="$IT_CLAIM" err='Could not open cmd for writing\n' runs="$CP_BACKUP;$TABLE_RUNS" \
	inittab_after="$IT_FREE"
fault "first line too long: not edited" cmdline="console=ttyAMA0 $A2000\nroot=x\n" \
	out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
	err='The first line of /boot/cmdline.txt is too long: not changed\n'
fault "first line too long, silent" mode=scf cmdline="console=ttyAMA0 $A2000" inittab="$IT_CLAIM" \
	err='The first line of /boot/cmdline.txt is too long: not changed\n' runs="$TABLE_RUNS" \
	inittab_after="$IT_FREE"
fault "no room for the table's backup" UART_TEST_TMPFS_ETC=4k inittab="$IT_CLAIM$(a 3000)\n" \
	out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" err_like='^cp: .*No space left' runs="$CP_TABLE"
# The table and its backup fill the file system: the new table finds no room.
fault "no room for the new table" UART_TEST_TMPFS_ETC=8k inittab="$IT_CLAIM$(a 3000)\n" \
	out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" err="$(why /etc/inittab write "$NO_SPACE")" runs="$CP_TABLE"
fault "the table's backup copy fails" UART_TEST_FAIL="$CP_TABLE" inittab="$IT_CLAIM" \
	out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" err="cp: failing as the test asked\n$(why /etc/inittab backup "$EXIT1")" \
	runs="$CP_TABLE"
fault "the move fails: the table stays" UART_TEST_FAIL="$MV_NEW" inittab="$IT_CLAIM" \
	out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" err="mv: failing as the test asked\n$(why /etc/inittab place "$EXIT1")" \
	runs="$TABLE_RUNS"
fault "the move renames, then fails: the new table stays" UART_TEST_DONE_FAIL="$MV_NEW" \
	inittab="$IT_CLAIM" out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
	err="mv: done, then failing as the test asked\n$(why /etc/inittab place "$EXIT1")" runs="$TABLE_RUNS" \
	inittab_after="$IT_FIXED"

# The status of the sync before the reboot is not looked at: the reboot
# follows all the same.
t_case "fault: a failing sync changes nothing"
t_file boot/cmdline.txt "$CL_FREE"
t_file etc/inittab "$IT_CLAIM"
t_run UART_TEST_FAIL=sync --in 'y\n' -- cfr
t_rc 1
t_out "$C_OK$I_FIX$TRY_I$OK_I"
t_err "${PROMPT}sync: failing as the test asked\n"
t_cmd_list "$TABLE_RUNS;sync;sudo reboot"
t_has etc/inittab "$IT_FREE"
t_recheck
t_end

# --- Whatever stands at the new table's name ---------------------------------
# A link there must not lead the copy to the table, its backup or a file
# outside /etc; a stale file must not hand on its rights. The tool removes it
# and creates the new table afresh; a directory or a named pipe stays, and
# the repair fails before anything is written.
#   stray NAME at_new=hardlink|symlink|outside|dangling|fifo|dir
stray() {
	local outside kind
	t_case "stray new table: $1"
	shift
	t_args at_new= -- "$@"
	kind=${T_ARG[at_new]}
	outside=$T_DIR/outside
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	case $kind in
	hardlink) ln "$T_DIR/etc/inittab" "$T_DIR/etc/inittab.new" ;;
	symlink) ln -s inittab "$T_DIR/etc/inittab.new" ;;
	outside) t_file outside 'outside\n' && ln -s "$outside" "$T_DIR/etc/inittab.new" ;;
	dangling) ln -s "$outside" "$T_DIR/etc/inittab.new" ;;
	fifo) mkfifo "$T_DIR/etc/inittab.new" ;;
	dir) t_dir etc/inittab.new ;;
	*) t_fail "no such thing at the new table's name: '$kind'" ;;
	esac
	t_run -- cf
	if [ "$kind" = dir ] || [ "$kind" = fifo ]; then
		if [ "$kind" = dir ]; then
			t_err "$(why /etc/inittab.new clear 'Is a directory')"
		else
			t_err "$(why /etc/inittab.new clear 'something other than a file or a link stands there')"
		fi
		t_rc 2
		t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
		t_cmds
		t_has etc/inittab "$IT_CLAIM"
		t_gone etc/inittab.org
		[ -d "$T_DIR/etc/inittab.new" ] || [ -p "$T_DIR/etc/inittab.new" ] ||
			t_fail "what stood at /etc/inittab.new is gone"
	else
		t_err ''
		t_rc 1
		t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
		t_cmd_list "$TABLE_RUNS"
		t_has etc/inittab "$IT_FIXED"
		t_has etc/inittab.org "$IT_CLAIM"
		[ ! -L "$T_DIR/etc/inittab" ] || t_fail "/etc/inittab is a link"
		t_gone etc/inittab.new
	fi
	case $kind in
	outside) t_has outside 'outside\n' ;;
	dangling) t_gone outside ;;
	esac
	t_end
}
stray "a hard link to the table" at_new=hardlink
stray "a symbolic link to the table" at_new=symlink
stray "a symbolic link to a file outside /etc" at_new=outside
stray "a symbolic link to a missing file outside /etc" at_new=dangling
stray "a named pipe" at_new=fifo
stray "a directory" at_new=dir

# --- The new table keeps the old table's rights ------------------------------
# Whatever the caller's umask (sudo keeps a umask of 077) and whoever made a
# stale new table, the new table bears the old one's mode and owner.
#   rights NAME umask=MASK mode=MODE [owner=UID:GID] [stale='MODE UID:GID']
# The table is root's by default, and no stale new table stands beside it.
rights() {
	local want got
	t_case "rights: $1"
	shift
	t_args umask= mode= owner=0:0 stale=- -- "$@"
	if [ "$(id -u)" != 0 ] && [ "${T_ARG[owner]}:${T_ARG[stale]}" != "0:0:-" ]; then
		t_skip "$T_NAME (files of another owner need root)"
		return
	fi
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	chmod "${T_ARG[mode]}" "$T_DIR/etc/inittab"
	[ "${T_ARG[owner]}" = 0:0 ] || chown "${T_ARG[owner]}" "$T_DIR/etc/inittab"
	if [ "${T_ARG[stale]}" != - ]; then
		t_file etc/inittab.new 'stale\n'
		chmod "${T_ARG[stale]% *}" "$T_DIR/etc/inittab.new"
		chown "${T_ARG[stale]#* }" "$T_DIR/etc/inittab.new"
	fi
	t_run UART_TEST_UMASK="${T_ARG[umask]}" -- cf
	t_rc 1
	t_has etc/inittab "$IT_FIXED"
	want="${T_ARG[mode]#0} ${T_ARG[owner]/0:0/$(id -u):$(id -g)}"
	got=$(stat -c '%a %u:%g' "$T_DIR/etc/inittab")
	[ "$got" = "$want" ] || t_fail "the new table has mode and owner $got, expected $want"
	t_end
}
rights "umask 077, a table for all to read" umask=077 mode=0644
rights "umask 000, a table for root alone" umask=000 mode=0600
rights "umask 022, a table of another owner and group" umask=022 mode=0640 owner=1234:5678
rights "a stale new table for all to write, of another owner" umask=022 mode=0644 stale='0666 4321:4321'

# --- The process killed just before each command it runs ----------------------
# The tool dies at the worst moments; the previous files must survive, and the
# repair in progress must not have been reported done. Both files claim the UART.
#   killed_before NAME UART_TEST_KILL=COMMAND [UART_TEST_*=...] [mode=MODE] [in=BYTES]
#                 runs=COMMAND;... (the last one killed) [never=LINE (never printed)]
killed_before() {
	t_case "killed before: $1"
	shift
	t_args mode=cf in= runs= never= -- "$@"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run "${T_ENV[@]}" --in "${T_ARG[in]}" -- "${T_ARG[mode]}"
	t_rc 137
	t_cmd_list "${T_ARG[runs]};killed"
	t_kept boot/cmdline.txt "$CL_CLAIM"
	t_kept etc/inittab "$IT_CLAIM"
	if [ -n "${T_ARG[never]}" ] && grep -qF "$(printf '%b' "${T_ARG[never]}")" "$T_DIR/stdout"; then
		t_fail "reported done: ${T_ARG[never]}"
	fi
	t_end
}
killed_before "the backup copy" UART_TEST_KILL="$CP_BACKUP" runs="$CP_BACKUP" never="$OK_C"
killed_before "the table's backup copy" UART_TEST_KILL="$CP_TABLE" runs="$CP_BACKUP;$CP_TABLE" never="$OK_I"
killed_before "the move" UART_TEST_KILL="$MV_NEW" runs="$CP_BACKUP;$TABLE_RUNS" never="$OK_I"
killed_before "the sync before the reboot" UART_TEST_KILL=sync mode=cfr in='y\n' \
	runs="$CP_BACKUP;$TABLE_RUNS;sync"
killed_before "the reboot" UART_TEST_KILL='sudo reboot' mode=cfr in='y\n' \
	runs="$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot"

# --- Ctrl-C while a command runs ----------------------------------------------
# The stubs signal the tool's process group while the command runs, as the
# terminal does on Ctrl-C (or Ctrl-\\). A repair's command runs in a group of
# its own: it finishes, the tool notes the signal, makes no change after it
# and ends by the same signal, so that its caller sees the interrupt; a
# repair that the command completed is reported done, one that it did not is
# reported failed. The reboot's commands run in the terminal's group, and die
# of the signal. Nothing is lost. Both files claim the UART.
#   interrupted NAME UART_TEST_INTR=COMMAND [UART_TEST_*=...] [ARG...]   (FAULT_ARGS)
# The tool ends by SIGINT (status 130) unless the row says otherwise.
interrupted() {
	t_case "interrupted: $1"
	shift
	t_args "${FAULT_ARGS[@]}" -- cmdline="$CL_CLAIM" inittab="$IT_CLAIM" status=130 "$@"
	fault_run
	t_gone etc/inittab.new
	t_end
}
interrupted "the backup copy" UART_TEST_INTR="$CP_BACKUP" runs="$CP_BACKUP" \
	out="$C_FIX$I_FIX$TRY_C$FAIL_C$HINT" err="$(noted SIGINT "$CP_BACKUP")"
interrupted "the backup copy, by SIGQUIT, silent" UART_TEST_INTR="$CP_BACKUP" UART_TEST_SIGNAL=QUIT status=131 \
	mode=scf runs="$CP_BACKUP"
interrupted "the table's backup copy" UART_TEST_INTR="$CP_TABLE" runs="$CP_BACKUP;$CP_TABLE" \
	out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT" err="$(noted SIGINT "$CP_TABLE")" cmdline_after="$CL_FIXED"
interrupted "the table's backup copy, once it has copied" UART_TEST_INTR="$CP_TABLE" UART_TEST_INTR_AFTER=1 \
	runs="$CP_BACKUP;$CP_TABLE" out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT" err="$(noted SIGINT "$CP_TABLE")" \
	cmdline_after="$CL_FIXED"
interrupted "the move" UART_TEST_INTR="$MV_NEW" runs="$CP_BACKUP;$TABLE_RUNS" \
	out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" err="$(noted SIGINT "$MV_NEW")" cmdline_after="$CL_FIXED" \
	inittab_after="$IT_FIXED"
interrupted "the move, once it has renamed" UART_TEST_INTR="$MV_NEW" UART_TEST_INTR_AFTER=1 \
	runs="$CP_BACKUP;$TABLE_RUNS" out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" err="$(noted SIGINT "$MV_NEW")" \
	cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED"
interrupted "the move, by SIGQUIT, in cfr: no question" UART_TEST_INTR="$MV_NEW" UART_TEST_SIGNAL=QUIT status=131 \
	mode=cfr in='y\n' runs="$CP_BACKUP;$TABLE_RUNS" out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" \
	err="$(noted SIGQUIT "$MV_NEW")" cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED"
interrupted "the sync before the reboot" UART_TEST_INTR=sync mode=cfr in='y\n' \
	runs="$CP_BACKUP;$TABLE_RUNS;sync" out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" err="$PROMPT" \
	cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED"
interrupted "the reboot" UART_TEST_INTR='sudo reboot' mode=cfr in='y\n' \
	runs="$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot" out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" \
	err="$PROMPT" cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED"
# --- Two fixing runs at once ---------------------------------------------------
# Started together on the same files, round after round, with the real cp and
# mv: the second run waits for the first and then finds both files in order.
# In every round both originals survive, the files end fixed, and one run alone
# reports the repairs.
race_rounds=${UART_SETUP_RACE_ROUNDS:-30}
t_case "two fixing runs at once, $race_rounds rounds"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
t_run UART_TEST_ROUNDS="$race_rounds" -- cf
t_rc 0
printf '%b' "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE" >"$T_DIR/fixing"
printf '%b' "$C_OK$I_OK" >"$T_DIR/second"
bad=0
# (A case left out ran no rounds.)
for ((round = 1; T_OUT_OF_CASE == 0 && round <= race_rounds; round++)); do
	r=$T_DIR/round.$round
	wrong=""
	kept_in "$r" boot/cmdline.txt "$CL_CLAIM" || wrong+=" the command line lost;"
	kept_in "$r" etc/inittab "$IT_CLAIM" || wrong+=" the table lost;"
	printf '%b' "$CL_FIXED" | cmp -s - "$r/boot/cmdline.txt" || wrong+=" the command line not fixed;"
	printf '%b' "$IT_FIXED" | cmp -s - "$r/etc/inittab" || wrong+=" the table not fixed;"
	case "$(cat "$r/a.rc") $(cat "$r/b.rc")" in
	"1 0") first=a second=b ;;
	"0 1") first=b second=a ;;
	*) first="" wrong+=" exit statuses $(cat "$r/a.rc") and $(cat "$r/b.rc");" ;;
	esac
	if [ -n "$first" ]; then
		cmp -s "$r/$first.out" "$T_DIR/fixing" || wrong+=" the fixing run's output differs;"
		cmp -s "$r/$second.out" "$T_DIR/second" || wrong+=" the second run's output differs;"
	fi
	if [ -n "$wrong" ]; then
		[ "$bad" -gt 0 ] || t_fail "round $round:$wrong"
		bad=$((bad + 1))
	fi
done
[ "$bad" = 0 ] || t_fail "$bad of $race_rounds rounds went wrong"
t_end

# --- Faults injected into the tool's own system calls -------------------------
# A traced run finds the call to fail; a second run makes exactly that call fail.
# Both trace only the calls on the one path (strace -P), so that calls on other
# files (the loader's, a sanitizer runtime's, whose number may vary from run
# to run) do not move the count.
# Prints the ordinal, among the tool's CALL calls on PATH, of the first one
# after PATH has been opened OPENING times (for openat: that opening itself).
t_ordinal() {
	awk -v call="$1" -v path="$2" -v k="$3" '
		{ is_open = index($0, "openat(") == 1 && index($0, "\"" path "\"") > 0 }
		is_open { opens++ }
		index($0, call "(") == 1 {
			n++
			if (call == "openat") { if (is_open && opens == k) { print n; exit } }
			else if (opens >= k && index($0, "<" path ">") > 0) { print n; exit }
		}
	' "$T_DIR/trace"
}

# A fixing run opens the command line three times: for the check, for the
# repair's read, and to put it on the disk once replaced; the edited line
# goes to /boot/cmdline.txt.new, which then takes its name.
#   syscall_fault NAME call=CALL path=PATH opening=N inject=error=E|retval=N|signal=S
#                 [ARG...]   (FAULT_ARGS)
# The fault comes at the first CALL on PATH once PATH has been opened N times.
syscall_fault() {
	local call path nth
	t_case "syscall fault: $1"
	shift
	t_args "${FAULT_ARGS[@]}" call= path= opening= inject= -- "$@"
	call=${T_ARG[call]} path=${T_ARG[path]}
	t_file boot/cmdline.txt "${T_ARG[cmdline]}"
	t_file etc/inittab "${T_ARG[inittab]}"
	t_run "${T_ENV[@]}" UART_TEST_STRACE="-o $T_DIR/trace -y -P $path -e trace=openat,$call" -- "${T_ARG[mode]}"
	nth=$(t_ordinal "$call" "$path" "${T_ARG[opening]}")
	if [ -z "$nth" ]; then
		t_fail "the traced run made no $call on $path"
		t_end
		return
	fi
	rm -f "$T_DIR/boot/cmdline.txt.org" "$T_DIR/etc/inittab.org" "$T_DIR/etc/inittab.new"
	fault_run UART_TEST_STRACE="-o /dev/null -P $path -e trace=$call -e inject=$call:${T_ARG[inject]}:when=$nth"
	# A killed tool cannot clean up after itself; any other failure does.
	[ "${T_ARG[status]}" = 137 ] || t_gone etc/inittab.new
	t_end
}

if ! t_have_strace; then
	t_skip "faults in system calls (strace is not installed)"
else
	# A failed write of the new command line leaves the old one untouched:
	# nothing is copied back over it.
	syscall_fault "the rewrite hits a full file system" cmdline="$CL_CLAIM" call=write \
		path=/boot/cmdline.txt.new opening=1 inject=error=ENOSPC out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="Writing failedn\n$(why /boot/cmdline.txt write "$NO_SPACE")" runs="$CP_BACKUP"
	syscall_fault "... silent, the diagnostic still shows" mode=scf cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
		call=write path=/boot/cmdline.txt.new opening=1 inject=error=ENOSPC err='Writing failedn\n' \
		runs="$CP_BACKUP;$TABLE_RUNS" inittab_after="$IT_FREE"
	syscall_fault "the close of the rewritten command line fails" cmdline="$CL_CLAIM" call=close \
		path=/boot/cmdline.txt.new opening=1 inject=error=EIO out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="Writing failedn\n$(why /boot/cmdline.txt write "$EIO")" runs="$CP_BACKUP"
	syscall_fault "the backup cannot be put on the disk" cmdline="$CL_CLAIM" call=fsync \
		path=/boot/cmdline.txt.org opening=1 inject=error=EIO out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="$(why /boot/cmdline.txt settle "$EIO")" runs="$CP_BACKUP"
	syscall_fault "the backup's name cannot be put on the disk" cmdline="$CL_CLAIM" call=fsync path=/boot \
		opening=1 inject=error=EIO out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="$(why /boot/cmdline.txt settle "$EIO")" runs="$CP_BACKUP"
	syscall_fault "the rewritten command line cannot be put on the disk" cmdline="$CL_CLAIM" call=fsync \
		path=/boot/cmdline.txt.new opening=1 inject=error=EIO out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="Writing failedn\n$(why /boot/cmdline.txt write "$EIO")" runs="$CP_BACKUP"
	syscall_fault "the table's backup cannot be put on the disk" inittab="$IT_CLAIM" call=fsync \
		path=/etc/inittab.org opening=1 inject=error=EIO out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
		err="$(why /etc/inittab settle "$EIO")" runs="$CP_TABLE"
	syscall_fault "the new table cannot be put on the disk" inittab="$IT_CLAIM" call=fsync \
		path=/etc/inittab.new opening=1 inject=error=EIO out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
		err="$(why /etc/inittab write "$EIO")" runs="$CP_TABLE"
	syscall_fault "the command line is gone when the repair opens it" cmdline="$CL_CLAIM" call=openat \
		path=/boot/cmdline.txt opening=2 inject=error=ENOENT out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="$(why /boot/cmdline.txt open 'No such file or directory')"
	syscall_fault "the command line is empty when the repair reads it" cmdline="$CL_CLAIM" call=read \
		path=/boot/cmdline.txt opening=2 inject=retval=0 out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="$(why /boot/cmdline.txt look 'it is empty')"
	syscall_fault "the repair's read of the command line fails" cmdline="$CL_CLAIM" call=read \
		path=/boot/cmdline.txt opening=2 inject=error=EIO out="$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS" \
		err="$(why /boot/cmdline.txt look "$EIO")"
	syscall_fault "the table is gone when the repair opens it" inittab="$IT_CLAIM" call=openat \
		path=/etc/inittab opening=2 inject=error=ENOENT out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
		err="$(why /etc/inittab open 'No such file or directory')"
	syscall_fault "the copy's read of the table fails" inittab="$IT_CLAIM" call=read path=/etc/inittab \
		opening=2 inject=error=EIO out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
		err="$(why /etc/inittab write "$EIO")" runs="$CP_TABLE"
	syscall_fault "the new table hits a full file system" inittab="$IT_CLAIM" call=write \
		path=/etc/inittab.new opening=1 inject=error=ENOSPC out="$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS" \
		err="$(why /etc/inittab write "$NO_SPACE")" runs="$CP_TABLE"
	syscall_fault "killed while it rewrites the command line" cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
		call=write path=/boot/cmdline.txt.new opening=1 inject=signal=KILL status=137 out="$C_FIX$I_FIX$TRY_C" \
		runs="$CP_BACKUP"
	syscall_fault "killed while it writes the new table" inittab="$IT_CLAIM" call=write \
		path=/etc/inittab.new opening=1 inject=signal=KILL status=137 out="$C_OK$I_FIX$TRY_I" runs="$CP_TABLE"

	# A signal that comes while a fixing run checks (strace sends it as the
	# check opens the table) is only noted: the check goes on to its end, no
	# repair begins, and the run ends by the signal, whether anything needed
	# fixing or not, so that its caller sees the interrupt.
	#   noted NAME signal=SIG [ARG...]   (FAULT_ARGS)
	noted() {
		t_case "noted during the check: $1"
		shift
		t_args "${FAULT_ARGS[@]}" signal= -- "$@"
		fault_run UART_TEST_STRACE="-o /dev/null -P /etc/inittab -e trace=openat \
-e inject=openat:signal=${T_ARG[signal]}:when=1"
		t_gone boot/cmdline.txt.org
		t_gone etc/inittab.org
		t_end
	}
	noted "a hang-up: no repair begins" signal=HUP cmdline="$CL_CLAIM" inittab="$IT_CLAIM" status=129 \
		out="$C_FIX$I_FIX"
	noted "Ctrl-C in cfr: no repair, no question" signal=INT mode=cfr in='y\n' cmdline="$CL_CLAIM" \
		inittab="$IT_CLAIM" status=130 out="$C_FIX$I_FIX"
	noted "a hang-up, nothing to fix: the run ends by it" signal=HUP status=129 out="$C_OK$I_OK"
	noted "a shutdown, nothing to fix, silent" signal=TERM mode=scf status=143
	noted "a hang-up, the command line unreadable" signal=HUP cmdline='\c' inittab="$IT_CLAIM" status=129 \
		out="$C_ERR$I_FIX"

	# The order of the calls that put the repairs on the disk, from a trace of
	# a whole fixing run and the commands it starts: the backup and its
	# directory before the new command line is made; the new line on the disk
	# before its close, before it takes the old one's name and before it is
	# reported; its name on the disk before the report; the table's backup
	# and the new table before the move.
	t_case "durability: the order of the calls"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run UART_TEST_STRACE="-f -y -s 256 -o $T_DIR/trace -e trace=openat,fsync,close,write,execve,rename,renameat,renameat2" -- cf
	t_rc 1
	t_has boot/cmdline.txt "$CL_FIXED"
	t_has etc/inittab "$IT_FIXED"
	t_gone boot/cmdline.txt.new
	org=$(trace_at 'fsync\([0-9]+</boot/cmdline\.txt\.org>\)')
	dir=$(trace_at 'fsync\([0-9]+</boot>\)')
	made=$(trace_at 'openat\(.*"/boot/cmdline\.txt\.new", O_WRONLY\|O_CREAT\|O_EXCL')
	line=$(trace_at 'fsync\([0-9]+</boot/cmdline\.txt\.new>\)')
	closed=$(trace_at 'close\([0-9]+</boot/cmdline\.txt\.new>\)' "$made")
	# rename(2), or renameat(2) where the architecture has no rename (arm64).
	renamed=$(trace_at 'rename(at2?)?\((AT_FDCWD(<[^>]*>)?, )?"/boot/cmdline\.txt\.new", (AT_FDCWD(<[^>]*>)?, )?"/boot/cmdline\.txt"[,)]')
	named=$(trace_at 'fsync\([0-9]+</boot>\)' "$renamed")
	told=$(trace_at 'write\(1[<,].*Fix /boot/cmdline\.txt seem OK')
	saved=$(trace_at 'fsync\([0-9]+</etc/inittab\.org>\)')
	table=$(trace_at 'fsync\([0-9]+</etc/inittab\.new>\)')
	moved=$(trace_at 'execve\(.*(mv /etc/inittab\.new /etc/inittab|"mv", "/etc/inittab\.new", "/etc/inittab")')
	order() {
		if [ -z "$2" ]; then
			t_fail "the trace does not show $1"
		elif [ -z "$4" ]; then
			t_fail "the trace does not show $3"
		elif [ "$2" -ge "$4" ]; then
			t_fail "$1 (line $2) does not come before $3 (line $4)"
		fi
	}
	order "the backup's fsync" "$org" "its directory's fsync" "$dir"
	order "the directory's fsync" "$dir" "the new command line's creation" "$made"
	order "the new command line's creation" "$made" "its fsync" "$line"
	order "the new line's fsync" "$line" "its close" "$closed"
	order "the new line's fsync" "$line" "its rename over the old one" "$renamed"
	order "the rename" "$renamed" "the directory's fsync after it" "$named"
	order "the directory's fsync after the rename" "$named" "the line that reports it" "$told"
	order "the table's backup's fsync" "$saved" "the new table's fsync" "$table"
	order "the new table's fsync" "$table" "the move" "$moved"
	t_end
fi

t_finish
