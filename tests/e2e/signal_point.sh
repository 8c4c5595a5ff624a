#!/bin/bash
# A worker of signal_test.sh: runs a fixing run once for each point given,
# with the signal sent at that system call (sigtrace.py), and prints one line
# per point:
#   VERDICT MODE SIGNAL PROCESS NR K NAME STATUS [FLAG...] [: WHY]
# VERDICT is ok or bad (WHY then says what went wrong); the flags note what
# the figures count: inittab-gone (nothing at /etc/inittab), cmdline-empty
# (an empty or missing command line), failed (the run's own status 2, a
# repair reported failed) and unreached (the traced run never made that call).
#   signal_point.sh BINARY EMULATOR MODE:SIGNAL:PROCESS:NR:K:NAME...
# (EMULATOR may be empty.) Both files claim the UART; cfr is answered y, and
# the stub sudo reboots nothing.
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$1" "$2"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/explore.sh"
shift 2

write_typical_files

for point; do
	IFS=: read -r mode sig proc nr k name <<<"$point"
	num=$(kill -l "$sig")
	explore_start "$point"
	t_run UART_TEST_EMULATOR="python3 -S $T_HERE/sigtrace.py --at $proc:$nr:$k:$num --report $T_DIR/report -- $T_EMULATOR" \
		--in 'y\n' -- "$mode"
	[ "$(cat "$T_DIR/report" 2>/dev/null)" = fired ] || flags+=(unreached)
	explore_kept
	cl=$T_DIR/boot/cmdline.txt
	it=$T_DIR/etc/inittab
	[ -f "$it" ] || flags+=(inittab-gone)
	[ -s "$cl" ] || flags+=(cmdline-empty)
	# A repair reported done is on the disk, whatever came after.
	reported_on_disk "$T_DIR/stdout" "$cl" "$it"
	[ "$T_RC" != 2 ] || explore_failed "$T_DIR/stdout"
	if [ "$sig" != KILL ]; then
		[ -f "$it" ] || why+=("nothing at /etc/inittab")
		cmp -s "$cl" "$T_WORK/cl_claim" || cmp -s "$cl" "$T_WORK/cl_fixed" ||
			why+=("the command line is neither the original nor the repaired line: $(od -c "$cl" 2>&1 | head -n 3 | tr '\n' ' ')")
		[ ! -e "$T_DIR/etc/inittab.new" ] || why+=("/etc/inittab.new is left")
		case $T_RC in
		1 | 2 | $((128 + num))) ;;
		*) why+=("exit status $T_RC, neither the run's own nor death by SIG$sig") ;;
		esac
	else
		case $T_RC in
		1 | 2 | 137) ;;
		*) why+=("exit status $T_RC, neither the run's own nor death by SIGKILL") ;;
		esac
	fi
	explore_verdict "$T_DIR/stdout" "$T_DIR/log" "$mode" "$sig" "$proc" "$nr" "$k" "$name" "$T_RC"
done
