#!/bin/bash
# A worker of edit_race_test.sh: one fixing run (cf, both files claiming the
# UART) per round given, with an editor at work on one of the files after
# DELAY seconds (delayed_run.sh), then a look at what it left. Prints one line
# per round:
#   VERDICT ROUND HOW FILE DELAY STATUS SENT|LATE [FLAG...] [: WHY]
#   edit_round.sh BINARY EMULATOR ROUND:HOW:FILE:DELAY...
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$1" "$2"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/explore.sh"
shift 2
MARK='# edited during the run'

for round; do
	IFS=: read -r n how file delay <<<"$round"
	explore_start "$round"
	# HOW+FS: /boot on that file system (fat, bindfs) for the round.
	fs="" kind=$how
	case $how in *+*) fs=${how#*+} how=${how%+*} ;; esac
	t_run ${fs:+UART_TEST_FS_BOOT=$fs} \
		UART_TEST_EMULATOR="$T_HERE/delayed_run.sh edit:$how:$file $delay $T_DIR/report -- $T_EMULATOR" -- cf
	rc=$T_RC
	read -r when _ written <"$T_DIR/report" || when=none
	edited=$T_DIR$file
	# The edit stands at the file or, if it came before the backup, at its
	# backup too; never nowhere. The table goes into place by mv, which
	# cannot swap the names and then look: a save by rename in the instant
	# between the tool's last look and the move is replaced by the new table;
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
	if ! grep -qxF -- "$MARK" "$edited" 2>/dev/null && ! grep -qxF -- "$MARK" "$edited.org" 2>/dev/null; then
		if [ "$how" = rename ] && { [ "$file" = /etc/inittab ] || [ -n "$fs" ]; } &&
			grep -qxF "Fix $file seem OK" "$T_DIR/stdout"; then
			flags+=(lost-at-the-move)
		elif { [ "$how:$written" = inplace:moved ] || [ "$how:$written:$fs" = inplace:unopened:bindfs ]; } &&
			grep -qxF "$file is open for writing by another process: not changed" "$T_DIR/stderr" &&
			grep -qxF "Fix $file failed" "$T_DIR/stdout"; then
			flags+=(held-at-the-move)
		else
			why+=("the edit is in neither $file nor its backup")
		fi
	fi
	[ -f "$T_DIR/boot/cmdline.txt" ] || why+=("nothing at /boot/cmdline.txt")
	[ -f "$T_DIR/etc/inittab" ] || why+=("nothing at /etc/inittab")
	[ ! -e "$T_DIR/etc/inittab.new" ] || why+=("/etc/inittab.new is left")
	[ ! -e "$T_DIR/boot/cmdline.txt.new" ] || why+=("/boot/cmdline.txt.new is left")
	case $rc in
	1) ;;
	2) flags+=(failed) ;;
	*) why+=("exit status $rc") ;;
	esac
	# A repair reported done after the edit, whose file the editor's rename
	# then put back as it was: the edit won, as an editor's last save does.
	if [ "$file" = /etc/inittab ]; then claims='^[^#].*ttyAMA0'; else claims='ttyAMA0'; fi
	if grep -qxF "Fix $file seem OK" "$T_DIR/stdout" && grep -qxF -- "$MARK" "$edited" &&
		head -n "$([ "$file" = /etc/inittab ] && echo 100 || echo 1)" "$edited" | grep -q "$claims"; then
		flags+=(edit-won)
	fi
	explore_verdict "$T_DIR/stdout" "$T_DIR/log" "$n" "$kind" "$file" "$delay" "$rc" "$when"
done
