#!/bin/bash
# The repairs and the fixing run, end to end: the kernel command line repair,
# the init table repair, the repair report, the reboot prompt, and faults.
# Whatever fails, the previous bytes of each boot file must stand at the file
# or at its backup, and a repair that did not complete is never reported done.
#   fix_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
FIX=$T_HERE/fixtures

A1006=$(a 1006)
A1007=$(a 1007)
A2000=$(a 2000)
A1022=${A2000:0:1022}
# The typical files of texts.sh, once fixed.
CL_FIXED=' console=tty1 root=/dev/mmcblk0p2 rootwait\n'
IT_FIXED=$IT_FREE

# Expects a file to hold BYTES, or, with @keep, to be as it was (ORIGINAL).
# With @gone, nothing stands at the path.
expect_file() {
	case $2 in
	@keep) t_has "$1" "$3" ;;
	@gone) t_gone "$1" ;;
	*) t_has "$1" "$2" ;;
	esac
}

# True when the previous bytes of a file stand at the file or at its backup,
# under the directory given (the case's, or a round's).
kept_in() {
	local dir=$1 path=$2 bytes=$3
	printf '%b' "$bytes" >"$T_DIR/previous"
	cmp -s "$dir/$path" "$T_DIR/previous" 2>/dev/null && return
	cmp -s "$dir/$path.org" "$T_DIR/previous" 2>/dev/null
}

t_kept() {
	kept_in "$T_DIR" "$1" "$2" || t_fail "the previous $1 stands neither at $1 nor at $1.org"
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

# Splits a ';'-separated list of VAR=VALUE (printf %b escapes) into vars.
split_vars() {
	vars=()
	[ -n "$1" ] && IFS=';' read -ra vars <<<"$1"
	for i in "${!vars[@]}"; do vars[i]=$(printf '%b' "${vars[i]}"); done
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
1022 characters and a newline, then more lines|console=ttyAMA0 $A1006\nsecond\nthird\n|$IT_FREE|$CP_BACKUP| $A1006\n|@keep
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
a line of 1022 characters and a newline, then an active one|$CL_FREE|$A1022\nT0 ttyAMA0\n|$MV_OLD;$MV_NEW;sync|@keep|$A1022\n#T0 ttyAMA0\n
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
X30=$(printf '%30s' | tr ' ' x)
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
30 x and the newline fit one piece, then y|$X30\ny\n|2|sync;sudo reboot
40 x in two pieces, then y|$X40\ny\n|3|sync;sudo reboot
end of input at once||1|
end of input after a wrong answer|maybe\n|2|
ROWS

# Every line of the run is out before the question, so that through a pipe or
# into a log nothing is left to come after the reboot.
for mode in cfr scfr; do
	t_case "prompt: the run's lines come before the question ($mode)"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run --in 'y\n' --merged -- "$mode"
	t_rc 1
	if [ "$mode" = cfr ]; then t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$PROMPT"; else t_out "$PROMPT"; fi
	cmds "$CP_BACKUP;$MV_OLD;$MV_NEW;sync;sync;sudo reboot"
	t_end
done

# --- Faults -----------------------------------------------------------------
# name | environment (';'-separated VAR=VALUE) | mode | /boot/cmdline.txt | /etc/inittab |
#   exit status | standard output | standard error (~ERE: a pattern) | commands |
#   cmdline.txt after | inittab after (@keep: unchanged)
# Faults in a plain or silent run alike; the previous bytes must survive each.
while IFS='|' read -r name envs mode cmdline inittab rc out err commands cmdline_after inittab_after; do
	t_case "fault: $name"
	split_vars "$envs"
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
the first move renames, then fails: the table goes back|UART_TEST_DONE_FAIL=$MV_OLD|cf|$CL_FREE|$IT_CLAIM|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|mv: done, then failing as the test asked\n|$MV_OLD;$MV_BACK|@keep|@keep
the second move renames, then fails: the new table stays|UART_TEST_DONE_FAIL=$MV_NEW|cf|$CL_FREE|$IT_CLAIM|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|mv: done, then failing as the test asked\n|$MV_OLD;$MV_NEW|@keep|$IT_FIXED
ROWS

# --- Whatever stands at the new table's name ---------------------------------
# A link there must not lead the copy to the table, its backup or a file
# outside /etc; a stale file must not hand on its rights. The tool removes it
# and creates the new table afresh; a directory stays, and the repair fails.
# name | what stands at /etc/inittab.new (see stray)
stray() {
	local outside=$T_DIR/outside
	case $1 in
	hardlink) ln "$T_DIR/etc/inittab" "$T_DIR/etc/inittab.new" ;;
	symlink) ln -s inittab "$T_DIR/etc/inittab.new" ;;
	outside) t_file outside 'outside\n' && ln -s "$outside" "$T_DIR/etc/inittab.new" ;;
	dangling) ln -s "$outside" "$T_DIR/etc/inittab.new" ;;
	fifo) mkfifo "$T_DIR/etc/inittab.new" ;;
	dir) t_dir etc/inittab.new ;;
	esac
}
while IFS='|' read -r name kind; do
	t_case "stray new table: $name"
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	stray "$kind"
	t_run -- cf
	t_err ''
	if [ "$kind" = dir ]; then
		t_rc 2
		t_out "$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS"
		t_cmds
		t_has etc/inittab "$IT_CLAIM"
		t_gone etc/inittab.org
		[ -d "$T_DIR/etc/inittab.new" ] || t_fail "the directory at /etc/inittab.new is gone"
	else
		t_rc 1
		t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
		cmds "$MV_OLD;$MV_NEW;sync"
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
done <<ROWS
a hard link to the table|hardlink
a symbolic link to the table|symlink
a symbolic link to a file outside /etc|outside
a symbolic link to a missing file outside /etc|dangling
a named pipe|fifo
a directory|dir
ROWS

# --- The new table keeps the old table's rights ------------------------------
# Whatever the caller's umask (sudo keeps a umask of 077) and whoever made a
# stale new table, the new table bears the old one's mode and owner.
# name | umask | table's mode | table's owner | stale new table's mode and owner, or -
while IFS='|' read -r name mask mode owner stale; do
	t_case "rights: $name"
	if [ "$(id -u)" != 0 ] && [ "$owner:$stale" != "0:0:-" ]; then
		t_skip "rights: $name (files of another owner need root)"
		continue
	fi
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_CLAIM"
	chmod "$mode" "$T_DIR/etc/inittab"
	[ "$owner" = 0:0 ] || chown "$owner" "$T_DIR/etc/inittab"
	if [ "$stale" != - ]; then
		t_file etc/inittab.new 'stale\n'
		chmod "${stale% *}" "$T_DIR/etc/inittab.new"
		chown "${stale#* }" "$T_DIR/etc/inittab.new"
	fi
	t_run UART_TEST_UMASK="$mask" -- cf
	t_rc 1
	t_has etc/inittab "$IT_FIXED"
	want="${mode#0} ${owner/0:0/$(id -u):$(id -g)}"
	got=$(stat -c '%a %u:%g' "$T_DIR/etc/inittab")
	[ "$got" = "$want" ] || t_fail "the new table has mode and owner $got, expected $want"
	t_end
done <<ROWS
umask 077, a table for all to read|077|0644|0:0|-
umask 000, a table for root alone|000|0600|0:0|-
umask 022, a table of another owner and group|022|0640|1234:5678|-
a stale new table for all to write, of another owner|022|0644|0:0|0666 4321:4321
ROWS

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

# --- Ctrl-C while a command runs ----------------------------------------------
# The stubs signal the tool's process group while the command runs, as the
# terminal does on Ctrl-C (or Ctrl-\\): the command dies, the tool does the
# clean-up of its step, runs nothing later and ends by the same signal, so
# that its caller sees the interrupt. Nothing is lost, and the interrupted
# repair is reported failed.
# name | environment | mode | standard input | commands run, the last one interrupted |
#   standard output | standard error | cmdline.txt after | inittab after
while IFS='|' read -r name envs mode input commands out err cmdline_after inittab_after; do
	t_case "interrupted: $name"
	split_vars "$envs"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run "${vars[@]}" --in "$input" -- "$mode"
	case " ${vars[*]} " in
	*" UART_TEST_SIGNAL=QUIT "*) t_rc 131 ;;
	*) t_rc 130 ;;
	esac
	t_out "$out"
	t_err "$err"
	cmds "$commands"
	faulted "$CL_CLAIM" "$IT_CLAIM" "$cmdline_after" "$inittab_after"
	t_gone etc/inittab.new
	t_end
done <<ROWS
the backup copy|UART_TEST_INTR=$CP_BACKUP|cf||$CP_BACKUP|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT||@keep|@keep
the backup copy, by SIGQUIT, silent|UART_TEST_INTR=$CP_BACKUP;UART_TEST_SIGNAL=QUIT|scf||$CP_BACKUP|||@keep|@keep
the first move|UART_TEST_INTR=$MV_OLD|cf||$CP_BACKUP;$MV_OLD|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|@keep
the first move, once it has renamed|UART_TEST_INTR=$MV_OLD;UART_TEST_INTR_AFTER=1|cf||$CP_BACKUP;$MV_OLD;$MV_BACK|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|@keep
the second move|UART_TEST_INTR=$MV_NEW|cf||$CP_BACKUP;$MV_OLD;$MV_NEW;$MV_BACK|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|@keep
the second move, once it has renamed|UART_TEST_INTR=$MV_NEW;UART_TEST_INTR_AFTER=1|cf||$CP_BACKUP;$MV_OLD;$MV_NEW|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|$IT_FIXED
the way back after a failed second move|UART_TEST_FAIL=$MV_NEW;UART_TEST_INTR=$MV_BACK|cf||$CP_BACKUP;$MV_OLD;$MV_NEW;$MV_BACK|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT|mv: failing as the test asked\n|$CL_FIXED|@gone
the table's sync|UART_TEST_INTR=sync|cf||$CP_BACKUP;$MV_OLD;$MV_NEW;sync|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|$IT_FIXED
the table's sync, by SIGQUIT, in cfr|UART_TEST_INTR=sync;UART_TEST_SIGNAL=QUIT|cfr|y\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$FAIL_I$HINT||$CL_FIXED|$IT_FIXED
the sync before the reboot|UART_TEST_INTR=sync#2|cfr|y\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync;sync|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I|$PROMPT|$CL_FIXED|$IT_FIXED
the reboot|UART_TEST_INTR=sudo reboot|cfr|y\n|$CP_BACKUP;$MV_OLD;$MV_NEW;sync;sync;sudo reboot|$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I|$PROMPT|$CL_FIXED|$IT_FIXED
ROWS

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
for ((round = 1; round <= race_rounds; round++)); do
	r=$T_DIR/round.$round
	why=""
	kept_in "$r" boot/cmdline.txt "$CL_CLAIM" || why+=" the command line lost;"
	kept_in "$r" etc/inittab "$IT_CLAIM" || why+=" the table lost;"
	printf '%b' "$CL_FIXED" | cmp -s - "$r/boot/cmdline.txt" || why+=" the command line not fixed;"
	printf '%b' "$IT_FIXED" | cmp -s - "$r/etc/inittab" || why+=" the table not fixed;"
	case "$(cat "$r/a.rc") $(cat "$r/b.rc")" in
	"1 0") first=a second=b ;;
	"0 1") first=b second=a ;;
	*) first="" why+=" exit statuses $(cat "$r/a.rc") and $(cat "$r/b.rc");" ;;
	esac
	if [ -n "$first" ]; then
		cmp -s "$r/$first.out" "$T_DIR/fixing" || why+=" the fixing run's output differs;"
		cmp -s "$r/$second.out" "$T_DIR/second" || why+=" the second run's output differs;"
	fi
	if [ -n "$why" ]; then
		[ "$bad" -gt 0 ] || t_fail "round $round:$why"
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

# name | environment | mode | /boot/cmdline.txt | /etc/inittab | call | path | opening |
#   fault (error=E, retval=N or signal=S) | exit status | standard output | standard error |
#   commands | cmdline.txt after | inittab after
# A fixing run opens the command line four times: for the lock that makes
# fixing runs take turns, for the check, for the repair's read and for the rewrite.
strace_rows() {
	cat <<ROWS
the rewrite hits a full file system||cf|$CL_CLAIM|$IT_FREE|write|/boot/cmdline.txt|1|error=ENOSPC|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync|@keep|@keep
... silent, the diagnostic still shows||scf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|error=ENOSPC|2||Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync;$MV_OLD;$MV_NEW;sync|@keep|$IT_FREE
a failed rewrite whose way back fails too|UART_TEST_FAIL=$CP_RESTORE|cf|$CL_CLAIM|$IT_FREE|write|/boot/cmdline.txt|1|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\ncp: failing as the test asked\n|$CP_BACKUP;$CP_RESTORE;sync|\c|@keep
the close of the rewritten command line fails||cf|$CL_CLAIM|$IT_FREE|close|/boot/cmdline.txt|4|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync|@keep|@keep
the backup cannot be put on the disk||cf|$CL_CLAIM|$IT_FREE|fsync|/boot/cmdline.txt.org|1|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS||$CP_BACKUP|@keep|@keep
the backup's name cannot be put on the disk||cf|$CL_CLAIM|$IT_FREE|fsync|/boot|1|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS||$CP_BACKUP|@keep|@keep
the rewritten command line cannot be put on the disk||cf|$CL_CLAIM|$IT_FREE|fsync|/boot/cmdline.txt|4|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync|@keep|@keep
the new table cannot be put on the disk||cf|$CL_FREE|$IT_CLAIM|fsync|/etc/inittab.new|1|error=EIO|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the command line is gone when the repair opens it||cf|$CL_CLAIM|$IT_FREE|openat|/boot/cmdline.txt|3|error=ENOENT|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|||@keep|@keep
the command line is empty when the repair reads it||cf|$CL_CLAIM|$IT_FREE|read|/boot/cmdline.txt|3|retval=0|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|||@keep|@keep
the repair's read of the command line fails||cf|$CL_CLAIM|$IT_FREE|read|/boot/cmdline.txt|3|error=EIO|2|$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS|||@keep|@keep
the table is gone when the repair opens it||cf|$CL_FREE|$IT_CLAIM|openat|/etc/inittab|2|error=ENOENT|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the copy's read of the table fails||cf|$CL_FREE|$IT_CLAIM|read|/etc/inittab|2|error=EIO|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
the new table hits a full file system||cf|$CL_FREE|$IT_CLAIM|write|/etc/inittab.new|1|error=ENOSPC|2|$C_OK$I_FIX$TRY_I$FAIL_I$HINT$ERRORS|||@keep|@keep
killed while it rewrites the command line||cf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|signal=KILL|137|$C_FIX$I_FIX$TRY_C||$CP_BACKUP|\\c|@keep
killed while it writes the new table||cf|$CL_FREE|$IT_CLAIM|write|/etc/inittab.new|1|signal=KILL|137|$C_OK$I_FIX$TRY_I|||@keep|@keep
Ctrl-C before the way back after a failed rewrite|UART_TEST_INTR=$CP_RESTORE|cf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|error=ENOSPC|130|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT|Writing failedn\n|$CP_BACKUP;$CP_RESTORE|\\c|@keep
Ctrl-C once the way back has copied|UART_TEST_INTR=$CP_RESTORE;UART_TEST_INTR_AFTER=1|cf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|error=ENOSPC|130|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT|Writing failedn\n|$CP_BACKUP;$CP_RESTORE|@keep|@keep
Ctrl-C during the sync after the way back|UART_TEST_INTR=sync|cf|$CL_CLAIM|$IT_CLAIM|write|/boot/cmdline.txt|1|error=ENOSPC|130|$C_FIX$I_FIX$TRY_C$FAIL_C$HINT|Writing failedn\n|$CP_BACKUP;$CP_RESTORE;sync|@keep|@keep
ROWS
}

if ! t_have_strace; then
	t_skip "faults in system calls (strace is not installed)"
else
	while IFS='|' read -r name envs mode cmdline inittab call path opening fault rc out err commands cmdline_after inittab_after; do
		t_case "syscall fault: $name"
		split_vars "$envs"
		t_file boot/cmdline.txt "$cmdline"
		t_file etc/inittab "$inittab"
		t_run "${vars[@]}" UART_TEST_STRACE="-o $T_DIR/trace -y -P $path -e trace=openat,$call" -- "$mode"
		nth=$(t_ordinal "$call" "$path" "$opening")
		if [ -z "$nth" ]; then
			t_fail "the traced run made no $call on $path"
			t_end
			continue
		fi
		t_file boot/cmdline.txt "$cmdline"
		t_file etc/inittab "$inittab"
		rm -f "$T_DIR/boot/cmdline.txt.org" "$T_DIR/etc/inittab.org" "$T_DIR/etc/inittab.new"
		: >"$T_DIR/log"
		t_run "${vars[@]}" UART_TEST_STRACE="-o /dev/null -P $path -e trace=$call -e inject=$call:$fault:when=$nth" -- "$mode"
		t_rc "$rc"
		t_out "$out"
		t_err "$err"
		cmds "$commands"
		faulted "$cmdline" "$inittab" "$cmdline_after" "$inittab_after"
		# A killed tool cannot clean up after itself; any other failure does.
		[ "$rc" = 137 ] || t_gone etc/inittab.new
		t_end
	done < <(strace_rows)

	# The order of the calls that put the repairs on the disk, from a trace of
	# a whole fixing run and the commands it starts: the backup and its
	# directory before the command line is emptied; the rewritten line before
	# its close and before it is reported; the new table before the first move.
	t_case "durability: the order of the calls"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run UART_TEST_STRACE="-f -y -s 256 -o $T_DIR/trace -e trace=openat,fsync,close,write,execve" -- cf
	t_rc 1
	t_has boot/cmdline.txt "$CL_FIXED"
	t_has etc/inittab "$IT_FIXED"
	# The number of the first line of the trace that matches, after line $2.
	at() { awk -v from="${2:-0}" -v re="$1" 'NR > from && $0 ~ re { print NR; exit }' "$T_DIR/trace"; }
	org=$(at 'fsync\([0-9]+</boot/cmdline\.txt\.org>\)')
	dir=$(at 'fsync\([0-9]+</boot>\)')
	trunc=$(at 'openat\(.*"/boot/cmdline\.txt", O_WRONLY\|O_CREAT\|O_TRUNC')
	line=$(at 'fsync\([0-9]+</boot/cmdline\.txt>\)')
	closed=$(at 'close\([0-9]+</boot/cmdline\.txt>\)' "$trunc")
	told=$(at 'write\(1[<,].*Fix /boot/cmdline\.txt seem OK')
	table=$(at 'fsync\([0-9]+</etc/inittab\.new>\)')
	moved=$(at 'execve\(.*(mv /etc/inittab /etc/inittab\.org|"mv", "/etc/inittab", "/etc/inittab\.org")')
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
	order "the directory's fsync" "$dir" "the truncating open of the command line" "$trunc"
	order "the truncating open" "$trunc" "the rewritten line's fsync" "$line"
	order "the rewritten line's fsync" "$line" "its close" "$closed"
	order "the rewritten line's fsync" "$line" "the line that reports it" "$told"
	order "the new table's fsync" "$table" "the first move" "$moved"
	t_end
fi

t_finish
