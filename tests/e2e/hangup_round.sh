#!/bin/bash
# A worker of hangup_test.sh: one fixing run (cf, both files claiming the
# UART) per round given, with SIGNAL sent to the tool's process group after
# DELAY seconds (delayed_run.sh), then a check (c) of what it left. Prints one
# line per round:
#   VERDICT ROUND SIGNAL DELAY STATUS SENT|LATE [FLAG...] [: WHY]
#   hangup_round.sh BINARY EMULATOR ROUND:SIGNAL:DELAY...
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$1" "$2"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/explore.sh"
shift 2

write_typical_files

for round; do
	IFS=: read -r n sig delay <<<"$round"
	num=$(kill -l "$sig")
	explore_start "$round"
	t_run UART_TEST_EMULATOR="$T_HERE/delayed_run.sh signal:$sig $delay $T_DIR/report -- $T_EMULATOR" -- cf
	rc=$T_RC
	read -r sent _ <"$T_DIR/report" || sent=none
	cp "$T_DIR/stdout" "$T_DIR/fix.out"
	cp "$T_DIR/log" "$T_DIR/fix.log"
	cl=$T_DIR/boot/cmdline.txt
	it=$T_DIR/etc/inittab
	explore_kept
	[ -f "$it" ] || why+=("nothing at /etc/inittab")
	[ -s "$cl" ] || why+=("an empty or missing command line")
	# What the check must say of each file, as it stands.
	expect_c="" expect_rc=0
	if cmp -s "$cl" "$T_WORK/cl_fixed"; then
		expect_c+=$C_OK
	elif cmp -s "$cl" "$T_WORK/cl_claim"; then
		expect_c+=$C_FIX expect_rc=1
	else
		why+=("the command line is neither the original nor the repaired line")
	fi
	if cmp -s "$it" "$T_WORK/it_fixed"; then
		expect_c+=$I_OK
	elif cmp -s "$it" "$T_WORK/it_claim"; then
		expect_c+=$I_FIX expect_rc=1
	else
		why+=("the table is neither the original nor the repaired one")
	fi
	# A killed tool cannot remove what it was writing; the next run does.
	[ "$sig" = KILL ] || [ ! -e "$T_DIR/etc/inittab.new" ] || why+=("/etc/inittab.new is left")
	reported_on_disk "$T_DIR/fix.out" "$cl" "$it"
	case $rc in
	1 | $((128 + num))) ;;
	2) explore_failed "$T_DIR/fix.out" ;;
	*) why+=("exit status $rc, neither the run's own nor death by SIG$sig") ;;
	esac
	# The next check reports the files as they stand.
	t_run -- c
	if [ "$T_RC" != "$expect_rc" ] || [ "$(cat "$T_DIR/stdout")" != "$(printf '%b' "${expect_c%\\n}")" ]; then
		why+=("the next check said '$(tr '\n' '|' <"$T_DIR/stdout")' (status $T_RC)")
	fi
	explore_verdict "$T_DIR/fix.out" "$T_DIR/fix.log" "$n" "$sig" "$delay" "$rc" "$sent"
done
