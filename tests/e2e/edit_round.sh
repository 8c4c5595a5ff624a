#!/bin/bash
# A worker of edit_race_test.sh: one fixing run (cf) per round given, with an
# editor at work on one of the files after DELAY seconds (delayed_run.sh),
# then a look at what it left. The command line and the table of /boot and
# /etc both claim the UART; config.txt and raspi-firmware are edited on
# Debian's image of a Pi 4, where the command line, config.txt and
# raspi-firmware all claim it (and the table is free). Prints one line per round:
#   VERDICT ROUND HOW FILE DELAY STATUS SENT|LATE [FLAG...] [: WHY]
#   edit_round.sh BINARY EMULATOR ROUND:HOW:FILE:DELAY...
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$1" "$2"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/explore.sh"
shift 2
MARK='# edited during the run'
declare -A BOARD_CLAIM=(
	[/boot/firmware/cmdline.txt]='console=tty0 console=ttyS1,115200 root=/dev/mmcblk0p2 rw rootwait\n'
	[/boot/firmware/config.txt]='arm_64bit=1\n'
	[/etc/default/raspi-firmware]='CONSOLES="auto"\n'
)

# FILE (at PATH) as it was before the repair: the editor's save by rename
# read it then, and put it back after the repair.
still_claims() {
	case $1 in
	/etc/inittab) grep -q '^[^#].*ttyAMA0' "$2" ;;
	*/config.txt) ! grep -qx 'enable_uart=1' "$2" ;;
	*/raspi-firmware) grep -qx 'CONSOLES="auto"' "$2" ;;
	*) head -n 1 "$2" | grep -q 'ttyAMA0\|ttyS1' ;;
	esac
}

for round; do
	IFS=: read -r n how file delay <<<"$round"
	case $file in
	/boot/firmware/* | /etc/default/*)
		t_case "$round"
		t_board pi4-b
		for f in "${!BOARD_CLAIM[@]}"; do t_file "${f#/}" "${BOARD_CLAIM[$f]}"; done
		t_file etc/inittab "$IT_FREE"
		files=("${!BOARD_CLAIM[@]}" /etc/inittab)
		why=() flags=()
		;;
	*)
		explore_start "$round"
		files=(/boot/cmdline.txt /etc/inittab)
		;;
	esac
	# HOW+FS: /boot on that file system (fat, bindfs) for the round.
	fs="" kind=$how
	case $how in *+*) fs=${how#*+} how=${how%+*} ;; esac
	t_run ${fs:+UART_TEST_FS_BOOT=$fs} \
		UART_TEST_EMULATOR="$T_HERE/delayed_run.sh edit:$how:$file $delay $T_DIR/report -- $T_EMULATOR" -- cf
	rc=$T_RC
	read -r when _ written <"$T_DIR/report" || when=none
	edited=$T_DIR$file
	# The edit stands at the file, also one that came before the backup (and
	# so is in the backup too): a repair built from the bytes read before it
	# would drop it, with a backup that agrees with the repaired file's last
	# look. Only the command line's repair keeps its first line alone (the
	# one the firmware reads), so the editor's added line stands at its
	# backup only, where it came before the repair read the file. The table
	# goes into place by mv, which
	# cannot swap the names and then look: a save by rename in the instant
	# between the tool's last look and the move (so after the backup) is
	# replaced by the new table;
	# an append whose open came in that instant waits on the tool's lease;
	# the old table's second name puts it back for the append, but where
	# the file system has no hard links (FAT) nothing can: the tool sees the
	# lease broken after the rename and fails the repair, and the append,
	# once the lease is given back, goes to a file no longer at the name.
	# Through FUSE (bindfs, whose nodes go by their paths) the append that
	# waited cannot even open the file once the lease is given back: the
	# editor learns it. The same instant before the rename where names
	# cannot be exchanged loses a save by rename too. All are only
	# counted (the command line, swapped in-process where the names can be
	# exchanged, loses nothing). An append while the file stood at its name
	# is never lost, nor one with "seem OK".
	if ! grep -qxF -- "$MARK" "$edited" 2>/dev/null &&
		! { [[ $file = */cmdline.txt ]] && grep -qxF -- "$MARK" "$edited.org" 2>/dev/null; }; then
		if [ "$how" = rename ] && { [ "$file" = /etc/inittab ] || [ -n "$fs" ]; } &&
			grep -qxF "Fix $file seem OK" "$T_DIR/stdout" && ! grep -qxF -- "$MARK" "$edited.org" 2>/dev/null; then
			flags+=(lost-at-the-move)
		elif { [ "$how:$written" = inplace:moved ] || [ "$how:$written:$fs" = inplace:unopened:bindfs ]; } &&
			grep -qxF "$file is open for writing by another process: not changed" "$T_DIR/stderr" &&
			grep -qxF "Fix $file failed" "$T_DIR/stdout"; then
			flags+=(held-at-the-move)
		else
			why+=("the edit is not in $file$(grep -qxF -- "$MARK" "$edited.org" 2>/dev/null && echo ", only in its backup")")
		fi
	fi
	for f in "${files[@]}"; do
		[ -f "$T_DIR$f" ] || why+=("nothing at $f")
		[ ! -e "$T_DIR$f.new" ] || why+=("$f.new is left")
	done
	case $rc in
	1) ;;
	2) flags+=(failed) ;;
	*) why+=("exit status $rc") ;;
	esac
	# A repair reported done after the edit, whose file the editor's rename
	# then put back as it was: the edit won, as an editor's last save does.
	if grep -qxF "Fix $file seem OK" "$T_DIR/stdout" && grep -qxF -- "$MARK" "$edited" && still_claims "$file" "$edited"; then
		flags+=(edit-won)
	fi
	explore_verdict "$T_DIR/stdout" "$T_DIR/log" "$n" "$kind" "$file" "$delay" "$rc" "$when"
done
