#!/bin/bash
# The repairs and the fixing run, end to end: the kernel command line repair,
# the init table repair, the repair report, the reboot prompt, and faults.
# Whatever fails, the previous bytes of each boot file must stand at the file
# or at its backup, and a repair that did not complete is never reported done.
#   fix_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
FIX=$T_HERE/fixtures

A1007=$(a 1007)
A2000=$(a 2000)

# Expects a file to hold BYTES, or, with @keep, to be as it was (ORIGINAL).
# With @gone, nothing stands at the path.
expect_file() {
	case $2 in
	@keep) t_has "$1" "$3" ;;
	@gone) t_gone "$1" ;;
	*) t_has "$1" "$2" ;;
	esac
}

# The previous bytes of each file stand at the file or at its backup.
t_kept() {
	local path=$1 bytes=$2
	printf '%b' "$bytes" >"$T_DIR/previous"
	cmp -s "$T_DIR/$path" "$T_DIR/previous" 2>/dev/null && return
	cmp -s "$T_DIR/$path.org" "$T_DIR/previous" 2>/dev/null && return
	t_fail "the previous $path stands neither at $path nor at $path.org"
}

# After a fault: each file as expected, and its previous bytes survive.
#   faulted CMDLINE INITTAB CMDLINE_AFTER INITTAB_AFTER
faulted() {
	expect_file boot/cmdline.txt "$3" "$1"
	expect_file etc/inittab "$4" "$2"
	t_kept boot/cmdline.txt "$1"
	t_kept etc/inittab "$2"
}

# After a successful fixing run a fresh check finds both files in order; a
# command line emptied by the repair then fails the check as any empty one.
t_recheck() {
	t_run -- c
	if [ -s "$T_DIR/boot/cmdline.txt" ]; then
		t_rc 0
		t_out "$C_OK$I_OK"
	else
		t_rc 2
		t_out "$C_ERR$I_OK"
	fi
}

# Splits a ';'-separated list of commands for t_cmds.
cmds() {
	local list=()
	[ -n "$1" ] && IFS=';' read -ra list <<<"$1"
	t_cmds "${list[@]}"
}

# --- Successful repairs, mode "cf" -----------------------------------------
# name | /boot/cmdline.txt | /etc/inittab | commands | cmdline.txt after | inittab after
# (@keep: the file is unchanged and has no backup)
while IFS='|' read -r name cmdline inittab commands cmdline_after inittab_after; do
	for silent in "" s; do
		t_case "fix: $name${silent:+ (silent)}"
		t_file boot/cmdline.txt "$cmdline"
		t_file etc/inittab "$inittab"
		t_run -- "${silent}cf"
		t_rc 1
		out=$C_OK
		[ "$cmdline_after" = @keep ] || out=$C_FIX
		if [ "$inittab_after" = @keep ]; then out+=$I_OK; else out+=$I_FIX; fi
		[ "$cmdline_after" = @keep ] || out+=$TRY_C$OK_C
		[ "$inittab_after" = @keep ] || out+=$TRY_I$OK_I
		if [ -n "$silent" ]; then t_out ''; else t_out "$out$NOTICE"; fi
		t_err ''
		cmds "$commands"
		expect_file boot/cmdline.txt "$cmdline_after" "$cmdline"
		expect_file etc/inittab "$inittab_after" "$inittab"
		if [ "$cmdline_after" = @keep ]; then t_gone boot/cmdline.txt.org; else t_has boot/cmdline.txt.org "$cmdline"; fi
		if [ "$inittab_after" = @keep ]; then t_gone etc/inittab.org; else t_has etc/inittab.org "$inittab"; fi
		t_gone etc/inittab.new
		t_recheck
		t_end
	done
done <<ROWS
both claim the UART|$CL_CLAIM|$IT_CLAIM|$CP_BACKUP;$MV_OLD;$MV_NEW;sync| console=tty1 root=/dev/mmcblk0p2 rootwait\n|id:2:initdefault:\n#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n
first and later words|console=ttyAMA0,115200 kgdboc=ttyAMA0,115200 console=tty1 root=/dev/mmcblk0p2 rootwait\n|$IT_FREE|$CP_BACKUP|  console=tty1 root=/dev/mmcblk0p2 rootwait\n|@keep
a middle word|console=tty1 console=ttyAMA0,115200 root=/dev/mmcblk0p2\n|$IT_FREE|$CP_BACKUP|console=tty1  root=/dev/mmcblk0p2\n|@keep
the last word takes the newline|root=/dev/mmcblk0p2 rootwait console=ttyAMA0,115200\n|$IT_FREE|$CP_BACKUP|root=/dev/mmcblk0p2 rootwait |@keep
the only word|console=ttyAMA0,115200\n|$IT_FREE|$CP_BACKUP|\c|@keep
two words and nothing else|console=ttyAMA0,115200 kgdboc=ttyAMA0,115200\n|$IT_FREE|$CP_BACKUP| |@keep
further lines are dropped|console=ttyAMA0 root=/dev/mmcblk0p2\nsecond line\nttyAMA0\n|$IT_FREE|$CP_BACKUP| root=/dev/mmcblk0p2\n|@keep
a leading separator stays|\tconsole=ttyAMA0 root=x\n|$IT_FREE|$CP_BACKUP|\t root=x\n|@keep
tabs are separators|a\tb=ttyAMA0\tc\n|$IT_FREE|$CP_BACKUP|a\t\tc\n|@keep
a CR goes with the last word|root=x console=ttyAMA0\r\n|$IT_FREE|$CP_BACKUP|root=x |@keep
a NUL is kept|a\0b console=ttyAMA0 c\0\n|$IT_FREE|$CP_BACKUP|a\0b  c\0\n|@keep
1023 characters, then a newline|console=ttyAMA0 $A1007\nsecond\n|$IT_FREE|$CP_BACKUP| $A1007|@keep
1023 characters, then the end|console=ttyAMA0 $A1007|$IT_FREE|$CP_BACKUP| $A1007|@keep
only the table|$CL_FREE|$IT_CLAIM|$MV_OLD;$MV_NEW;sync|@keep|id:2:initdefault:\n#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n
blank before the table's '#'|$CL_FREE|  #T0 ttyAMA0\n#T1 ttyAMA0\n|$MV_OLD;$MV_NEW;sync|@keep|#  #T0 ttyAMA0\n#T1 ttyAMA0\n
name only after a later '#'|$CL_FREE|1:2345:respawn:/sbin/getty tty1 # ttyAMA0\n|$MV_OLD;$MV_NEW;sync|@keep|#1:2345:respawn:/sbin/getty tty1 # ttyAMA0\n
several active lines, each one '#'|$CL_FREE|T0 ttyAMA0 ttyAMA0\nid\nT1 xttyAMA01\n|$MV_OLD;$MV_NEW;sync|@keep|#T0 ttyAMA0 ttyAMA0\nid\n#T1 xttyAMA01\n
last line without a newline|$CL_FREE|id\nT0 ttyAMA0|$MV_OLD;$MV_NEW;sync|@keep|id\n#T0 ttyAMA0
CR and NUL bytes kept|$CL_FREE|id\0x\r\nT0\0ttyAMA0\r\n|$MV_OLD;$MV_NEW;sync|@keep|id\0x\r\n#T0\0ttyAMA0\r\n
a long active line gets one '#'|$CL_FREE|x${A2000}ttyAMA0\nid\n|$MV_OLD;$MV_NEW;sync|@keep|#x${A2000}ttyAMA0\nid\n
a long commented line is left alone|$CL_FREE|#${A2000}ttyAMA0\nT0 ttyAMA0\n|$MV_OLD;$MV_NEW;sync|@keep|#${A2000}ttyAMA0\n#T0 ttyAMA0\n
'#' at character 1024 of an active line|$CL_FREE|${A2000:0:1023}#ttyAMA0\n|$MV_OLD;$MV_NEW;sync|@keep|#${A2000:0:1023}#ttyAMA0\n
ROWS

# A real-looking board: the shipped kernel command line and init table.
t_case "fix: a typical board"
cp "$FIX/cmdline.txt" "$T_DIR/boot/cmdline.txt"
cp "$FIX/inittab" "$T_DIR/etc/inittab"
t_run -- cf
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
t_same boot/cmdline.txt "$FIX/cmdline.txt.fixed"
t_same boot/cmdline.txt.org "$FIX/cmdline.txt"
t_same etc/inittab "$FIX/inittab.fixed"
t_same etc/inittab.org "$FIX/inittab"
t_recheck
t_end

# Earlier backups are replaced; a stale new table is overwritten and gone.
t_case "fix: earlier backups and a stale new table"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file boot/cmdline.txt.org 'old backup\n'
t_file etc/inittab "$IT_CLAIM"
t_file etc/inittab.org 'old backup\n'
t_file etc/inittab.new 'stale new table, longer than the new one will be\n\n\n\n\n\n\n\n\n'
t_run -- cf
t_rc 1
t_has boot/cmdline.txt.org "$CL_CLAIM"
t_has etc/inittab.org "$IT_CLAIM"
t_has etc/inittab "$IT_FREE"
t_gone etc/inittab.new
t_recheck
t_end

# The status of the final sync is not looked at.
t_case "fix: a failing sync changes nothing"
t_file boot/cmdline.txt "$CL_FREE"
t_file etc/inittab "$IT_CLAIM"
t_run UART_TEST_FAIL=sync -- cf
t_rc 1
t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
t_has etc/inittab "$IT_FREE"
t_recheck
t_end

# --- The reboot prompt ------------------------------------------------------
# name | standard input | prompts written | commands after the repair
X40=$(printf '%40s' | tr ' ' x)
while IFS='|' read -r name input prompts after; do
	for silent in "" s; do
		t_case "prompt: $name${silent:+ (silent)}"
		t_file boot/cmdline.txt "$CL_CLAIM"
		t_file etc/inittab "$IT_CLAIM"
		t_run --in "$input" -- "${silent}cfr"
		t_rc 1
		if [ -n "$silent" ]; then t_out ''; else t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I"; fi
		err=""
		for ((i = 0; i < prompts; i++)); do err+=$PROMPT; done
		t_err "$err"
		cmds "$CP_BACKUP;$MV_OLD;$MV_NEW;sync${after:+;$after}"
		t_has etc/inittab "$IT_FREE"
		t_recheck
		t_end
	done
done <<ROWS
y|y\n|1|sync;sudo reboot
Y|Y\n|1|sync;sudo reboot
yes|yes\n|1|sync;sudo reboot
y without a newline|y|1|sync;sudo reboot
n|n\n|1|
N|N\n|1|
no, then more lines|no\ny\n|1|
an empty line, then y|\ny\n|2|sync;sudo reboot
a blank before the y, then n|\ty\n y\nn\n|3|
other letters, then Y|x\nq\nY\n|3|sync;sudo reboot
40 x in two pieces, then y|$X40\ny\n|3|sync;sudo reboot
end of input at once||1|
end of input after a wrong answer|maybe\n|2|
ROWS

# --- Faults -----------------------------------------------------------------
# name | environment (';'-separated VAR=VALUE) | mode | /boot/cmdline.txt | /etc/inittab |
#   exit status | standard output | standard error (~ERE: a pattern) | commands |
#   cmdline.txt after | inittab after (@keep: unchanged)
# Faults in a plain or silent run alike; the previous bytes must survive each.
while IFS='|' read -r name envs mode cmdline inittab rc out err commands cmdline_after inittab_after; do
	t_case "fault: $name"
	vars=()
	[ -n "$envs" ] && IFS=';' read -ra vars <<<"$envs"
	for i in "${!vars[@]}"; do vars[i]=$(printf '%b' "${vars[i]}"); done
	t_file boot/cmdline.txt "$cmdline"
	t_file etc/inittab "$inittab"
	t_run "${vars[@]}" -- "$mode"
	t_rc "$rc"
	t_out "$out"
	case $err in
	~*) grep -Eq "${err#\~}" "$T_DIR/stderr" || t_fail "standard error does not match ${err#\~}: $(cat "$T_DIR/stderr")" ;;
	*) t_err "$err" ;;
	esac
	cmds "$commands"
	faulted "$cmdline" "$inittab" "$cmdline_after" "$inittab_after"
	t_gone etc/inittab.new
	t_end
done <<ROWS
/boot read-only: no backup, the table still fixed|UART_TEST_RO=boot|cf|$CL_CLAIM|$IT_CLAIM|2|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$OK_I$ERRORS|~^cp: .*cmdline.txt.org|$CP_BACKUP;$MV_OLD;$MV_NEW;sync|@keep|$IT_FREE
/etc read-only: no new table|UART_TEST_RO=etc|cf|$CL_CLAIM|$IT_CLAIM|2|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT$ERRORS||$CP_BACKUP| console=tty1 root=/dev/mmcblk0p2 rootwait\n|@keep
both read-only, as without sudo|UART_TEST_RO=both|cfr|$CL_CLAIM|$IT_CLAIM|2|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT$TRY_I$FAIL_I$HINT$ERRORS|~^cp: |$CP_BACKUP|@keep|@keep
both read-only, silent|UART_TEST_RO=both|scfr|$CL_CLAIM|$IT_CLAIM|2||~^cp: |$CP_BACKUP|@keep|@keep
the backup copy fails|UART_TEST_FAIL=$CP_BACKUP|cf|$CL_CLAIM|$IT_FREE|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|cp: failing as the test asked\n|$CP_BACKUP|@keep|@keep
no room for the backup|UART_TEST_TMPFS_BOOT=4k|cf|$CL_CLAIM$(a 3000)\n|$IT_FREE|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|~^cp: .*No space left|$CP_BACKUP|@keep|@keep
command line cannot be opened for writing|UART_TEST_RO=cmdline|cf|$CL_CLAIM|$IT_FREE|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Could not open cmd for writing\n|$CP_BACKUP|@keep|@keep
... silent, the diagnostic still shows|UART_TEST_RO=cmdline|scf|$CL_CLAIM|$IT_CLAIM|2||Could not open cmd for writing\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync|@keep|$IT_FREE
first line too long: not edited||cf|console=ttyAMA0 $A2000\nroot=x\n|$IT_FREE|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|The first line of /boot/cmdline.txt is too long: not changed\n||@keep|@keep
first line too long, silent||scf|console=ttyAMA0 $A2000|$IT_CLAIM|2||The first line of /boot/cmdline.txt is too long: not changed\n|$MV_OLD;$MV_NEW;sync|@keep|$IT_FREE
no room for the new table|UART_TEST_TMPFS_ETC=4k|cf|$CL_FREE|$IT_CLAIM$(a 3000)\n|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the first move fails|UART_TEST_FAIL=$MV_OLD|cf|$CL_FREE|$IT_CLAIM|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|mv: failing as the test asked\n|$MV_OLD|@keep|@keep
the second move fails: the old table goes back|UART_TEST_FAIL=$MV_NEW|cf|$CL_FREE|$IT_CLAIM|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|mv: failing as the test asked\n|$MV_OLD;$MV_NEW;$MV_BACK|@keep|@keep
the second move and the way back fail|UART_TEST_FAIL=$MV_NEW\n$MV_BACK|cf|$CL_FREE|$IT_CLAIM|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|mv: failing as the test asked\nmv: failing as the test asked\n|$MV_OLD;$MV_NEW;$MV_BACK|@keep|@gone
ROWS

# A directory where the new table goes: it cannot be opened for writing.
t_case "fault: directory in place of the new table"
t_file boot/cmdline.txt "$CL_FREE"
t_file etc/inittab "$IT_CLAIM"
t_dir etc/inittab.new
t_run -- cf
t_rc 2
t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
t_err ''
t_cmds
t_has etc/inittab "$IT_CLAIM"
t_gone etc/inittab.org
t_end

# --- The process killed just before each command it runs ----------------------
# The tool dies at the worst moments; the previous files must survive, and the
# repair in progress must not have been reported done.
# name | environment | mode | standard input | commands run, the last one killed | line never printed
while IFS='|' read -r name envs mode input commands never; do
	t_case "killed before: $name"
	vars=()
	[ -n "$envs" ] && IFS=';' read -ra vars <<<"$envs"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run "${vars[@]}" --in "$input" -- "$mode"
	t_rc 137
	cmds "$commands;killed"
	t_kept boot/cmdline.txt "$CL_CLAIM"
	t_kept etc/inittab "$IT_CLAIM"
	if [ -n "$never" ] && grep -qF "$(printf '%b' "$never")" "$T_DIR/stdout"; then
		t_fail "reported done: $never"
	fi
	t_end
done <<ROWS
the backup copy|UART_TEST_KILL=$CP_BACKUP|cf||$CP_BACKUP|$OK_C
the first move|UART_TEST_KILL=$MV_OLD|cf||$CP_BACKUP;$MV_OLD|$OK_I
the second move|UART_TEST_KILL=$MV_NEW|cf||$CP_BACKUP;$MV_OLD;$MV_NEW|$OK_I
the final sync|UART_TEST_KILL=sync|cf||$CP_BACKUP;$MV_OLD;$MV_NEW;sync|$OK_I
the way back after a failed move|UART_TEST_FAIL=$MV_NEW;UART_TEST_KILL=$MV_BACK|cf||$CP_BACKUP;$MV_OLD;$MV_NEW;$MV_BACK|$OK_I
the sync before the reboot|UART_TEST_KILL=sync#2|cfr|y\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync;sync|
the reboot|UART_TEST_KILL=sudo reboot|cfr|y\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync;sync;sudo reboot|
ROWS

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

# name | mode | /boot/cmdline.txt | /etc/inittab | call | path | opening | fault (error=E or signal=S) |
#   exit status | standard output | standard error | commands | cmdline.txt after | inittab after
strace_rows() {
	cat <<ROWS
the rewrite hits a full file system|cf|$CL_CLAIM|$IT_FREE|write|/boot/cmdline.txt|1|error=ENOSPC|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync|@keep|@keep
... silent, the diagnostic still shows|scf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|error=ENOSPC|2||Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync;$MV_OLD;$MV_NEW;sync|@keep|$IT_FREE
a failed rewrite whose way back fails too|cf|$CL_CLAIM|$IT_FREE|write|/boot/cmdline.txt|1|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\ncp: failing as the test asked\n|$CP_BACKUP;$CP_RESTORE;sync|\c|@keep
the command line is gone when the repair opens it|cf|$CL_CLAIM|$IT_FREE|openat|/boot/cmdline.txt|2|error=ENOENT|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|||@keep|@keep
the repair's read of the command line fails|cf|$CL_CLAIM|$IT_FREE|read|/boot/cmdline.txt|2|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|||@keep|@keep
the table is gone when the repair opens it|cf|$CL_FREE|$IT_CLAIM|openat|/etc/inittab|2|error=ENOENT|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the copy's read of the table fails|cf|$CL_FREE|$IT_CLAIM|read|/etc/inittab|2|error=EIO|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the new table hits a full file system|cf|$CL_FREE|$IT_CLAIM|write|/etc/inittab.new|1|error=ENOSPC|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
killed while it rewrites the command line|cf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|signal=KILL|137|$C_FIX$I_FIX$TRY_C||$CP_BACKUP|\\c|@keep
killed while it writes the new table|cf|$CL_FREE|$IT_CLAIM|write|/etc/inittab.new|1|signal=KILL|137|$C_OK$I_FIX$TRY_I|||@keep|@keep
ROWS
}

if ! t_have_strace; then
	t_skip "faults in system calls (strace is not installed)"
else
	while IFS='|' read -r name mode cmdline inittab call path opening fault rc out err commands cmdline_after inittab_after; do
		t_case "syscall fault: $name"
		t_file boot/cmdline.txt "$cmdline"
		t_file etc/inittab "$inittab"
		fail=()
		case $name in *"way back fails"*) fail=("UART_TEST_FAIL=$CP_RESTORE") ;; esac
		t_run "${fail[@]}" UART_TEST_STRACE="-o $T_DIR/trace -y -P $path -e trace=openat,$call" -- "$mode"
		nth=$(t_ordinal "$call" "$path" "$opening")
		if [ -z "$nth" ]; then
			t_fail "the traced run made no $call on $path"
			t_end
			continue
		fi
		t_file boot/cmdline.txt "$cmdline"
		t_file etc/inittab "$inittab"
		rm -f "$T_DIR/boot/cmdline.txt.org" "$T_DIR/etc/inittab.org" "$T_DIR/etc/inittab.new"
		t_run "${fail[@]}" UART_TEST_STRACE="-o /dev/null -P $path -e trace=$call -e inject=$call:$fault:when=$nth" -- "$mode"
		t_rc "$rc"
		t_out "$out"
		t_err "$err"
		cmds "$commands"
		faulted "$cmdline" "$inittab" "$cmdline_after" "$inittab_after"
		# A killed tool cannot clean up after itself; any other failure does.
		[ "$rc" = 137 ] || t_gone etc/inittab.new
		t_end
	done < <(strace_rows)
fi

t_finish
