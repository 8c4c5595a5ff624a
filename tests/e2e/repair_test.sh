#!/bin/bash
# The repairs of a fixing run that succeeds, end to end: the files afterwards,
# their backups, the commands run, the repair report and the notice. Which
# word goes and where a '#' goes are the unit tables' business; the rows here
# show what only the files a process wrote show.
#   repair_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

A1006=$(a 1006)
A1007=$(a 1007)
A2000=$(a 2000)

# One successful repair in "cf", run plain and silent; the status lines and
# the report follow from which files the row repairs.
#   repair NAME [cmdline=BYTES] [inittab=BYTES] [runs=COMMAND;...]
#          [cmdline_after=BYTES] [inittab_after=BYTES]
# Both files are free by default; a file without an "after" is left as it
# was, and gets no backup.
# Each row runs a third time with /boot on FAT, as a board's boot partition
# is (no owners, modes or ACLs to set, and, before Linux 6.0, no exchange of
# names), and a fourth through FUSE (bindfs: leases, but no exchange).
repair() {
	local name=$1 silent out fs
	shift
	for silent in "" s fat bindfs; do
		fs=""
		case $silent in fat | bindfs) fs=$silent silent="" ;; esac
		t_case "fix: $name${silent:+ (silent)}${fs:+ (/boot on $fs)}"
		if [ -n "$fs" ] && ! t_have_fs "$fs"; then
			t_skip "$T_NAME (no $fs here)"
			continue
		fi
		t_args cmdline="$CL_FREE" inittab="$IT_FREE" runs= cmdline_after=@keep inittab_after=@keep -- "$@"
		t_file boot/cmdline.txt "${T_ARG[cmdline]}"
		t_file etc/inittab "${T_ARG[inittab]}"
		t_run ${fs:+UART_TEST_FS_BOOT=$fs} -- "${silent}cf"
		t_rc 1
		out=$C_OK
		[ "${T_ARG[cmdline_after]}" = @keep ] || out=$C_FIX
		if [ "${T_ARG[inittab_after]}" = @keep ]; then out+=$I_OK; else out+=$I_FIX; fi
		[ "${T_ARG[cmdline_after]}" = @keep ] || out+=$TRY_C$OK_C
		[ "${T_ARG[inittab_after]}" = @keep ] || out+=$TRY_I$OK_I
		if [ -n "$silent" ]; then t_out ''; else t_out "$out$NOTICE"; fi
		t_err ''
		t_cmd_list "${T_ARG[runs]}"
		after boot/cmdline.txt "${T_ARG[cmdline_after]}" "${T_ARG[cmdline]}"
		after etc/inittab "${T_ARG[inittab_after]}" "${T_ARG[inittab]}"
		t_gone etc/inittab.new
		[ -z "$fs" ] || t_gone boot/cmdline.txt.new
		t_recheck ${fs:+UART_TEST_FS_BOOT=$fs}
		t_end
	done
}

repair "both claim the UART" cmdline="$CL_CLAIM" inittab="$IT_CLAIM" runs="$CP_BACKUP;$TABLE_RUNS" \
	cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED"
# The command line is rewritten by length, and with its first line alone.
# No word left: an empty line, which the check reads as free (an empty file
# it would not).
repair "the only word" cmdline='console=ttyAMA0,115200\n' runs="$CP_BACKUP" cmdline_after='\n'
repair "further lines are dropped" cmdline='console=ttyAMA0 root=/dev/mmcblk0p2\nsecond line\nttyAMA0\n' \
	runs="$CP_BACKUP" cmdline_after=' root=/dev/mmcblk0p2\n'
repair "a NUL is kept" cmdline='a\0b console=ttyAMA0 c\0\n' runs="$CP_BACKUP" cmdline_after='a\0b  c\0\n'
# The longest first line that the repair takes whole, with its newline or without.
repair "1022 characters and a newline, then more lines" cmdline="console=ttyAMA0 $A1006\nsecond\nthird\n" \
	runs="$CP_BACKUP" cmdline_after=" $A1006\n"
repair "1023 characters, then a newline" cmdline="console=ttyAMA0 $A1007\nsecond\n" runs="$CP_BACKUP" \
	cmdline_after=" $A1007"
repair "1023 characters, then the end" cmdline="console=ttyAMA0 $A1007" runs="$CP_BACKUP" \
	cmdline_after=" $A1007"
repair "only the table" inittab="$IT_CLAIM" runs="$TABLE_RUNS" inittab_after="$IT_FIXED"
# A line whose name lies past the copy's buffer is judged ahead, up to the
# name, then read on from its first piece: the copy seeks back in the real file.
repair "a long active line gets one '#'" inittab="x${A2000}ttyAMA0\nid\n" runs="$TABLE_RUNS" \
	inittab_after="#x${A2000}ttyAMA0\nid\n"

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

t_finish
