#!/bin/bash
# The boards' layouts, end to end: where the kernel command line lives
# (/boot/firmware/cmdline.txt, as on Raspberry Pi OS Bookworm and Debian's
# own Pi images, or /boot/cmdline.txt), the pointer that Raspberry Pi OS
# leaves at /boot/cmdline.txt, and what holds the serial getty: the init
# table of a SysV board (Devuan), or the getty units that systemd starts,
# enabled in /etc/systemd/system/getty.target.wants, which the repair
# disables through systemctl (a stub that removes the links, as the real one
# does, and plays the faults the rows ask for). A case is a systemd board
# when its /run holds systemd/system, as on a board that systemd booted.
#   layout_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

WD=${W#/} # W in the case's tree
F_OK="$FW seems OK\n"
F_FIX="Looks like $FW needs fixing\n"
F_ERR="Error checking $FW\n"
TRY_F="Trying to fix $FW\n"
OK_F="Fix $FW seem OK\n"
FAIL_F="Fix $FW failed\n"
W_OK="$W seems OK\n"
W_FIX="Looks like $W needs fixing\n"
W_ERR="Error checking $W\n"
TRY_W="Trying to fix $W\n"
OK_W="Fix $W seem OK\n"
FAIL_W="Fix $W failed\n"

# The tool's word on the pointer at /boot/cmdline.txt when the boot
# partition is not mounted.
MOVED='/boot/cmdline.txt: the kernel command line has moved to /boot/firmware/cmdline.txt, which is not there\n'

# The command lines of the boards, and once repaired.
CL_BOOKWORM='console=serial0,115200 console=tty1 root=PARTUUID=0a1b2c3d-02 rootwait\n'
CL_BOOKWORM_FIXED=' console=tty1 root=PARTUUID=0a1b2c3d-02 rootwait\n'
CL_DEVUAN='console=serial0,115200 console=tty1 root=/dev/mmcblk0p2 rootwait\n'
CL_DEVUAN_FIXED=' console=tty1 root=/dev/mmcblk0p2 rootwait\n'
CL_DEBIAN='console=ttyAMA0,115200 console=tty0 root=LABEL=RASPIROOT rw fsck.repair=yes net.ifnames=0 rootwait\n'
CL_DEBIAN_FIXED=' console=tty0 root=LABEL=RASPIROOT rw fsck.repair=yes net.ifnames=0 rootwait\n'
IT_SERIAL0='id:2:initdefault:\nT0:23:respawn:/sbin/getty -L serial0 115200 vt100\n'
IT_SERIAL0_FIXED='id:2:initdefault:\n#T0:23:respawn:/sbin/getty -L serial0 115200 vt100\n'

DISABLE_AMA="systemctl disable $AMA"
DISABLING='disabling it with systemctl'
# systemctl's word on each link it removes (the stub's, as systemd 252 says it).
removed() { printf 'Removed "%s/%s".\\n' "$W" "$1"; }

# The layouts, as the first arguments of a row; a row's own come after, and win.
# Raspberry Pi OS Bookworm: the command line on the boot partition, the
# pointer at the old path, systemd with the first console's getty enabled.
BOOKWORM=(systemd=dir firmware="$CL_BOOKWORM" cmdline="$POINTER" units="getty@tty1.service")
# The same with the boot partition not mounted: the pointer alone.
POINTER_ALONE=(systemd=dir cmdline="$POINTER" units="getty@tty1.service,$AMA")
# Devuan on a Pi 4: the old path, SysV init and its table.
DEVUAN=(systemd=none cmdline="$CL_DEVUAN" inittab="$IT_FREE")
# Debian's own Pi images: the boot partition at /boot/firmware, no pointer, systemd.
DEBIAN=(systemd=dir firmware="$CL_DEBIAN" units="getty@tty1.service")

# One row: a layout's files, a run, its results, the files after it.
#   layout NAME [KEY=VALUE...] [UART_TEST_*=VALUE...]
#   systemd=dir|none|file  what stands at /run/systemd/system
#   firmware=, cmdline=, inittab=  /boot/firmware/cmdline.txt, /boot/cmdline.txt,
#                          /etc/inittab (put's forms)
#   wants=@dir|@missing|@file  what stands at W
#   units=NAME,...         the links in W (made in this order), each to its template
#   masks=NAME,...         units masked: /etc/systemd/system/NAME -> mask_target
#   files=NAME,...         empty files in /etc/systemd/system
#   deny=PATH;...          every open of these fails with EACCES (under strace)
#   mode, in, status, out, err   the run (out is what a plain run prints: the
#                          silent run of the row, unless silent=no, prints nothing)
#   runs=COMMAND;...       the commands run, in order
#   firmware_after, cmdline_after, inittab_after   each file after (after's forms)
#   units_after=NAME,...|@keep   the names left in W, in byte order
#   recheck=BYTES          a check run afterwards finds the files in order and prints BYTES
layout() {
	local name=$1 silent modes=("" s) list item unit template arg
	shift
	for arg; do [ "$arg" != silent=no ] || modes=(""); done
	for silent in "${modes[@]}"; do
		t_case "layout: $name${silent:+ (silent)}"
		t_args systemd=none firmware=@missing cmdline=@missing inittab=@missing wants=@dir units= masks= \
			mask_target=/dev/null files= deny= mode=c in= status= out= err= err_like= runs= firmware_after=@keep \
			cmdline_after=@keep inittab_after=@keep units_after=@keep recheck= silent=yes -- "$@"
		case ${T_ARG[systemd]} in
		dir) t_dir run/systemd/system ;;
		file) t_file run/systemd/system '' ;;
		none) ;;
		*) t_fail "systemd=${T_ARG[systemd]} is none of dir, file, none" ;;
		esac
		put boot/firmware/cmdline.txt "${T_ARG[firmware]}"
		put boot/cmdline.txt "${T_ARG[cmdline]}"
		put etc/inittab "${T_ARG[inittab]}"
		case ${T_ARG[wants]} in
		@dir) t_dir "$WD" ;;
		@file) t_file "$WD" '' ;;
		@missing) ;;
		esac
		IFS=, read -ra list <<<"${T_ARG[units]}"
		for unit in "${list[@]}"; do
			template=${unit%%@*}@.service
			[ "$template" != "$unit@.service" ] || template=$unit
			t_link "$WD/$unit" "/lib/systemd/system/$template"
		done
		IFS=, read -ra list <<<"${T_ARG[masks]}"
		for unit in "${list[@]}"; do t_link "etc/systemd/system/$unit" "${T_ARG[mask_target]}"; done
		IFS=, read -ra list <<<"${T_ARG[files]}"
		for item in "${list[@]}"; do t_file "etc/systemd/system/$item" ''; done
		local before
		before=$(wants_now)
		local -a trace=()
		if [ -n "${T_ARG[deny]}" ]; then
			IFS=';' read -ra list <<<"${T_ARG[deny]}"
			trace=(UART_TEST_STRACE="$(t_denied "${list[@]}")")
		fi

		t_run "${T_ENV[@]}" "${trace[@]}" --in "${T_ARG[in]}" -- "$silent${T_ARG[mode]}"
		t_rc "${T_ARG[status]}"
		if [ -n "$silent" ]; then t_out ''; else t_out "${T_ARG[out]}"; fi
		if [ -n "${T_ARG[err_like]}" ]; then
			t_err_like "${T_ARG[err_like]}"
		elif [[ ${T_ARG[err]} == *"the run stops once this command ends"* ]]; then
			# The tool tells of the signal from its handler, while the
			# command goes on writing its own lines: in either order.
			t_err_lines "$(err_for "$silent" "${T_ARG[err]}")"
		else
			t_err "$(err_for "$silent" "${T_ARG[err]}")"
		fi
		t_cmd_list "${T_ARG[runs]}"
		after boot/firmware/cmdline.txt "${T_ARG[firmware_after]}" "${T_ARG[firmware]}"
		after boot/cmdline.txt "${T_ARG[cmdline_after]}" "${T_ARG[cmdline]}"
		after etc/inittab "${T_ARG[inittab_after]}" "${T_ARG[inittab]}"
		t_gone etc/inittab.new
		local want_units=${T_ARG[units_after]} got_units
		[ "$want_units" != @keep ] || want_units=$before
		got_units=$(wants_now)
		[ "$got_units" = "$want_units" ] || t_fail "W holds '$got_units', expected '$want_units'"
		IFS=, read -ra list <<<"${T_ARG[masks]}"
		for item in "${list[@]}"; do
			[ "$(readlink "$T_DIR/etc/systemd/system/$item")" = "${T_ARG[mask_target]}" ] ||
				t_fail "the mask of $item is gone"
		done
		if [ -n "${T_ARG[recheck]}" ]; then
			t_run -- c
			t_rc 0
			t_out "${T_ARG[recheck]}"
			t_err ''
		fi
		t_end
	done
}

# --- Raspberry Pi OS Bookworm ------------------------------------------------
ENABLED="getty@tty1.service,$AMA"
layout "Bookworm, a claiming unit: c" "${BOOKWORM[@]}" units="$ENABLED" status=1 out="$F_FIX$W_FIX"
layout "Bookworm, a claiming unit: cf" "${BOOKWORM[@]}" units="$ENABLED" mode=cf status=1 \
	out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W$NOTICE" err="$(removed "$AMA")" runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service recheck="$F_OK$W_OK"
layout "Bookworm, a claiming unit: cfr, answered y" "${BOOKWORM[@]}" units="$ENABLED" mode=cfr in='y\n' \
	status=1 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" err="$(removed "$AMA")$PROMPT" \
	runs="$CP_FW;$DISABLE_AMA;sync;sudo reboot" firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "Bookworm, a claiming unit: cfr, answered n" "${BOOKWORM[@]}" units="$ENABLED" mode=cfr in='n\n' \
	status=1 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" err="$(removed "$AMA")$PROMPT" runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "Bookworm, the command line alone claims: c" "${BOOKWORM[@]}" status=1 out="$F_FIX$W_OK"
layout "Bookworm, the command line alone claims: cf" "${BOOKWORM[@]}" mode=cf status=1 \
	out="$F_FIX$W_OK$TRY_F$OK_F$NOTICE" runs="$CP_FW" firmware_after="$CL_BOOKWORM_FIXED" recheck="$F_OK$W_OK"
layout "Bookworm, the unit alone claims: c" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" units="$ENABLED" \
	status=1 out="$F_OK$W_FIX"
layout "Bookworm, the unit alone claims: cf" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" units="$ENABLED" \
	mode=cf status=1 out="$F_OK$W_FIX$TRY_W$OK_W$NOTICE" err="$(removed "$AMA")" runs="$DISABLE_AMA" \
	units_after=getty@tty1.service recheck="$F_OK$W_OK"
for mode in c cf cfr; do
	layout "Bookworm, nothing claims: $mode" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" mode=$mode \
		in='y\n' status=0 out="$F_OK$W_OK"
done

# The units that claim, and those that do not.
for unit in serial-getty@serial0.service getty@ttyAMA0.service getty@serial0.service; do
	layout "Bookworm, $unit claims" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
		units="getty@tty1.service,$unit" mode=cf status=1 out="$F_OK$W_FIX$TRY_W$OK_W$NOTICE" \
		err="$(removed "$unit")" runs="systemctl disable $unit" units_after=getty@tty1.service silent=no
done
layout "Bookworm, units of other ports claim nothing" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="getty@tty1.service,serial-getty@ttyS0.service,serial-getty@ttyAMA10.service,serial-getty@.service" \
	mode=cf status=0 out="$F_OK$W_OK"
# Two or more claiming units: disabled one by one, in byte order of their
# names, whatever the directory's order.
TWO="$AMA,getty@tty1.service,serial-getty@serial0.service,getty@ttyAMA0.service"
layout "Bookworm, three claiming units: c" "${BOOKWORM[@]}" units="$TWO" status=1 out="$F_FIX$W_FIX"
layout "Bookworm, three claiming units: cf" "${BOOKWORM[@]}" units="$TWO" mode=cf status=1 \
	out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W$NOTICE" \
	err="$(removed getty@ttyAMA0.service)$(removed serial-getty@serial0.service)$(removed "$AMA")" \
	runs="$CP_FW;systemctl disable getty@ttyAMA0.service;systemctl disable serial-getty@serial0.service;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service recheck="$F_OK$W_OK"

# Masked units: the link in W is no claim while the unit is masked.
layout "Bookworm, the claiming unit masked: c" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$ENABLED" masks="$AMA" status=0 out="$F_OK$W_OK"
layout "Bookworm, the claiming unit masked: cf" "${BOOKWORM[@]}" units="$ENABLED" masks="$AMA" mode=cf \
	status=1 out="$F_FIX$W_OK$TRY_F$OK_F$NOTICE" runs="$CP_FW" firmware_after="$CL_BOOKWORM_FIXED" \
	recheck="$F_OK$W_OK"
layout "Bookworm, a mask of another unit" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" units="$ENABLED" \
	masks=serial-getty@ttyS0.service status=1 out="$F_OK$W_FIX"
# A mask is a link whose target is exactly /dev/null.
layout "Bookworm, a link to the unit's template is no mask" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$ENABLED" masks="$AMA" mask_target=/lib/systemd/system/serial-getty@.service status=1 \
	out="$F_OK$W_FIX"
layout "Bookworm, a link to /dev/null by another name is no mask" "${BOOKWORM[@]}" \
	firmware="$CL_BOOKWORM_FIXED" units="$ENABLED" masks="$AMA" mask_target=../../../dev/null status=1 \
	out="$F_OK$W_FIX"
layout "Bookworm, a link to /dev/nullx is no mask" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$ENABLED" masks="$AMA" mask_target=/dev/nullx status=1 out="$F_OK$W_FIX"
# A file whose name ends in .wants holds no units, for the check as for the
# repair: the claiming unit in W is disabled all the same.
layout "Bookworm, a file named as a .wants directory" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$ENABLED" files=multi-user.target.wants mode=cf status=1 out="$F_OK$W_FIX$TRY_W$OK_W$NOTICE" \
	err="$(removed "$AMA")" runs="$DISABLE_AMA" units_after=getty@tty1.service recheck="$F_OK$W_OK"
t_case "layout: Bookworm, a file at the unit's name is no mask"
t_dir run/systemd/system
t_file boot/firmware/cmdline.txt "$CL_BOOKWORM_FIXED"
t_link "$WD/$AMA" /lib/systemd/system/serial-getty@.service
t_file "etc/systemd/system/$AMA" '[Unit]\n'
t_run -- c
t_rc 1
t_out "$F_OK$W_FIX"
t_err ''
t_cmds
t_end

# No W: nothing enabled, nothing claimed; an empty W is the same.
layout "Bookworm, no $W: c" "${BOOKWORM[@]}" wants=@missing units= status=1 out="$F_FIX$W_OK"
layout "Bookworm, no $W: cf" "${BOOKWORM[@]}" wants=@missing units= mode=cf status=1 \
	out="$F_FIX$W_OK$TRY_F$OK_F$NOTICE" runs="$CP_FW" firmware_after="$CL_BOOKWORM_FIXED" recheck="$F_OK$W_OK"
layout "Bookworm, no $W, nothing claims" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" wants=@missing \
	units= status=0 out="$F_OK$W_OK"
layout "Bookworm, an empty $W: c" "${BOOKWORM[@]}" units= status=1 out="$F_FIX$W_OK"
layout "Bookworm, an empty $W: cf" "${BOOKWORM[@]}" units= mode=cf status=1 out="$F_FIX$W_OK$TRY_F$OK_F$NOTICE" \
	runs="$CP_FW" firmware_after="$CL_BOOKWORM_FIXED"

# A W that cannot be read fails the check, and a fixing run stops at it.
layout "Bookworm, a file in place of $W: c" "${BOOKWORM[@]}" wants=@file units= status=2 out="$F_FIX$W_ERR"
layout "Bookworm, a file in place of $W: cf" "${BOOKWORM[@]}" wants=@file units= mode=cf status=2 \
	out="$F_FIX$W_ERR"
if ! t_have_strace; then
	t_skip "layout: an unreadable $W (strace is not installed)"
else
	layout "Bookworm, $W unreadable: c" "${BOOKWORM[@]}" units="$ENABLED" deny="$W" status=2 out="$F_FIX$W_ERR"
	layout "Bookworm, $W unreadable: cfr" "${BOOKWORM[@]}" units="$ENABLED" deny="$W" mode=cfr in='y\n' status=2 \
		out="$F_FIX$W_ERR"
	layout "Bookworm, $W unreadable, nothing else claims" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
		units="$ENABLED" deny="$W" mode=cf status=2 out="$F_OK$W_ERR"
fi

# A name that the shell would read as more than a unit's name fails the
# repair before any of its commands runs.
for unit in 'serial-getty@ttyAMA0;reboot.service' 'serial-getty@ttyAMA0 x.service' \
	'serial-getty@ttyAMA0$(reboot).service' "getty@ttyAMA0'.service"; do
	layout "Bookworm, the claiming name '$unit' is not run" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
		units="getty@tty1.service,$unit" mode=cf status=2 out="$F_OK$W_FIX$TRY_W$FAIL_W$HINT$ERRORS" silent=no \
		err="$(loud "$(why "$unit" 'naming it in a command line' 'a character the shell would read')")"
done
layout "Bookworm, a bad name, the command line claims: its repair alone runs" "${BOOKWORM[@]}" \
	units='getty@tty1.service,serial-getty@ttyAMA0;reboot.service' mode=cf status=2 \
	out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$FAIL_W$HINT$ERRORS" runs="$CP_FW" firmware_after="$CL_BOOKWORM_FIXED" \
	err="$(loud "$(why 'serial-getty@ttyAMA0;reboot.service' 'naming it in a command line' 'a character the shell would read')")"
layout "Bookworm, a bad name beside a good one: neither is run" "${BOOKWORM[@]}" \
	firmware="$CL_BOOKWORM_FIXED" units="getty@ttyAMA0.service,serial-getty@ttyAMA0|x.service" mode=cf \
	status=2 out="$F_OK$W_FIX$TRY_W$FAIL_W$HINT$ERRORS" \
	err="$(loud "$(why 'serial-getty@ttyAMA0|x.service' 'naming it in a command line' 'a character the shell would read')")"

# --- systemctl fails, or is interrupted ----------------------------------------
layout "Bookworm, systemctl fails" "${BOOKWORM[@]}" units="$ENABLED" UART_TEST_FAIL="$DISABLE_AMA" mode=cf \
	status=2 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$FAIL_W$HINT$ERRORS" \
	err="systemctl: failing as the test asked\n$(loud "$(why "$AMA" "$DISABLING" "$EXIT1")")" \
	runs="$CP_FW;$DISABLE_AMA" firmware_after="$CL_BOOKWORM_FIXED"
layout "Bookworm, systemctl fails in cfr: no reboot" "${BOOKWORM[@]}" units="$ENABLED" \
	UART_TEST_FAIL="$DISABLE_AMA" mode=cfr in='y\n' status=2 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$FAIL_W$HINT$ERRORS" \
	err="systemctl: failing as the test asked\n$(loud "$(why "$AMA" "$DISABLING" "$EXIT1")")" runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED"
layout "Bookworm, systemctl disables, then fails" "${BOOKWORM[@]}" units="$ENABLED" \
	UART_TEST_DONE_FAIL="$DISABLE_AMA" mode=cf status=2 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$FAIL_W$HINT$ERRORS" \
	err="$(removed "$AMA")systemctl: done, then failing as the test asked\n$(loud "$(why "$AMA" "$DISABLING" "$EXIT1")")" \
	runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "Bookworm, the first of three fails: no later command" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$TWO" UART_TEST_FAIL="systemctl disable getty@ttyAMA0.service" mode=cf status=2 \
	out="$F_OK$W_FIX$TRY_W$FAIL_W$HINT$ERRORS" \
	err="systemctl: failing as the test asked\n$(loud "$(why getty@ttyAMA0.service "$DISABLING" "$EXIT1")")" \
	runs="systemctl disable getty@ttyAMA0.service"
layout "Bookworm, the second of three fails: no later command" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" \
	units="$TWO" UART_TEST_FAIL="systemctl disable serial-getty@serial0.service" mode=cf status=2 \
	out="$F_OK$W_FIX$TRY_W$FAIL_W$HINT$ERRORS" \
	err="$(removed getty@ttyAMA0.service)systemctl: failing as the test asked\n$(loud "$(why serial-getty@serial0.service "$DISABLING" "$EXIT1")")" \
	runs="systemctl disable getty@ttyAMA0.service;systemctl disable serial-getty@serial0.service" \
	units_after="getty@tty1.service,serial-getty@serial0.service,$AMA"
# Read-only file systems, as without sudo: no backup, and systemctl cannot
# remove the link.
layout "Bookworm, both read-only" "${BOOKWORM[@]}" units="$ENABLED" UART_TEST_RO=both mode=cfr in='y\n' \
	status=2 out="$F_FIX$W_FIX$TRY_F$FAIL_F$HINT$TRY_W$FAIL_W$HINT$ERRORS" err_like='^cp: .*cmdline\.txt\.org' \
	runs="$CP_FW;$DISABLE_AMA"
# Ctrl-C while systemctl runs (in a process group of its own, which the
# terminal's signal does not reach): systemctl finishes, the repair with it,
# and the run then ends by the signal, running nothing later (no reboot).
layout "Bookworm, Ctrl-C during systemctl" "${BOOKWORM[@]}" units="$ENABLED" UART_TEST_INTR="$DISABLE_AMA" \
	mode=cf status=130 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" err="$(loud "$(noted SIGINT "$DISABLE_AMA")")$(removed "$AMA")" \
	runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "Bookworm, Ctrl-C during systemctl in cfr: no reboot" "${BOOKWORM[@]}" units="$ENABLED" \
	UART_TEST_INTR="$DISABLE_AMA" mode=cfr in='y\n' status=130 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" \
	err="$(loud "$(noted SIGINT "$DISABLE_AMA")")$(removed "$AMA")" runs="$CP_FW;$DISABLE_AMA" firmware_after="$CL_BOOKWORM_FIXED" \
	units_after=getty@tty1.service
layout "Bookworm, Ctrl-\\ during systemctl" "${BOOKWORM[@]}" units="$ENABLED" UART_TEST_INTR="$DISABLE_AMA" \
	UART_TEST_SIGNAL=QUIT mode=cf status=131 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" \
	err="$(loud "$(noted SIGQUIT "$DISABLE_AMA")")$(removed "$AMA")" \
	runs="$CP_FW;$DISABLE_AMA" firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "Bookworm, Ctrl-C once systemctl has disabled" "${BOOKWORM[@]}" units="$ENABLED" \
	UART_TEST_INTR="$DISABLE_AMA" UART_TEST_INTR_AFTER=1 mode=cf status=130 \
	out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" err="$(removed "$AMA")$(loud "$(noted SIGINT "$DISABLE_AMA")")" \
	runs="$CP_FW;$DISABLE_AMA" firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
# The first of three disabled, the later two are not: the repair is not done.
layout "Bookworm, Ctrl-C during the first of three: no later command" "${BOOKWORM[@]}" \
	firmware="$CL_BOOKWORM_FIXED" units="$TWO" UART_TEST_INTR="systemctl disable getty@ttyAMA0.service" mode=cfr \
	in='y\n' status=130 out="$F_OK$W_FIX$TRY_W$FAIL_W$HINT" \
	err="$(loud "$(noted SIGINT 'systemctl disable getty@ttyAMA0.service')")$(removed getty@ttyAMA0.service)" \
	runs="systemctl disable getty@ttyAMA0.service" \
	units_after="getty@tty1.service,serial-getty@serial0.service,$AMA"
# Killed just before systemctl: the repair is not reported done.
t_case "layout: Bookworm, killed before systemctl"
t_dir run/systemd/system
t_file boot/firmware/cmdline.txt "$CL_BOOKWORM"
t_link "$WD/$AMA" /lib/systemd/system/serial-getty@.service
t_run UART_TEST_KILL="$DISABLE_AMA" -- cf
t_rc 137
t_cmd_list "$CP_FW;$DISABLE_AMA;killed"
t_kept boot/firmware/cmdline.txt "$CL_BOOKWORM"
[ "$(wants_now)" = "$AMA" ] || t_fail "W holds '$(wants_now)'"
! grep -qF "Fix $W seem OK" "$T_DIR/stdout" || t_fail "reported done: Fix $W seem OK"
t_end

# Where the firmware's file stands, /boot/cmdline.txt is not looked at, whatever it holds.
layout "Bookworm, an old command line that claims beside the firmware's" "${BOOKWORM[@]}" \
	firmware="$CL_BOOKWORM_FIXED" cmdline="$CL_CLAIM" mode=cf status=0 out="$F_OK$W_OK"
# /run/systemd/system is a directory as stat sees it: through a link too.
t_case "layout: Bookworm, /run/systemd/system a link to a directory"
t_dir run/systemd/booted
t_link run/systemd/system booted
t_file boot/firmware/cmdline.txt "$CL_BOOKWORM_FIXED"
t_link "$WD/$AMA" /lib/systemd/system/serial-getty@.service
t_file etc/inittab "$IT_FREE"
t_run -- c
t_rc 1
t_out "$F_OK$W_FIX"
t_err ''
t_cmds
t_end

# --- The pointer alone: the boot partition is not mounted ----------------------
layout "the pointer alone: c" "${POINTER_ALONE[@]}" status=2 out="$C_ERR$W_FIX" err="$MOVED"
layout "the pointer alone: cf" "${POINTER_ALONE[@]}" mode=cf status=2 out="$C_ERR$W_FIX" err="$MOVED"
layout "the pointer alone: cfr" "${POINTER_ALONE[@]}" mode=cfr in='y\n' status=2 out="$C_ERR$W_FIX" err="$MOVED"
layout "the pointer alone, nothing else claims" "${POINTER_ALONE[@]}" units=getty@tty1.service mode=cf status=2 \
	out="$C_ERR$W_OK" err="$MOVED"
layout "the pointer alone, on SysV" systemd=none cmdline="$POINTER" inittab="$IT_CLAIM" mode=cf status=2 \
	out="$C_ERR$I_FIX" err="$MOVED"
layout "the pointer alone, its firmware directory empty" "${POINTER_ALONE[@]}" firmware=@nofile status=2 \
	out="$C_ERR$W_FIX" err="$MOVED"
# The pointer is its first line exactly, whatever follows.
for first in 'DO NOT EDIT THIS FILE' 'DO NOT EDIT THIS FILE\n' 'DO NOT EDIT THIS FILE\r\n\r\nmoved\r\n' \
	'DO NOT EDIT THIS FILE\nconsole=ttyAMA0\n'; do
	layout "the pointer '$first'" "${POINTER_ALONE[@]}" cmdline="$first" units= mode=cf status=2 out="$C_ERR$W_OK" \
		err="$MOVED" silent=no
done
# Any other first line is an ordinary command line (whose last word, the
# name's, goes with the newline it holds, as on the old layout).
for first in 'DO NOT EDIT THIS FILE \n' '# DO NOT EDIT THIS FILE\n' 'do not edit this file\n' \
	'DO NOT EDIT THIS FILE\r\r\n' ' DO NOT EDIT THIS FILE\n'; do
	layout "not the pointer: '$first'" "${POINTER_ALONE[@]}" cmdline="$first" units= status=0 out="$C_OK$W_OK" \
		silent=no
done
layout "not the pointer: 'DO NOT EDIT THIS FILE console=serial0'" "${POINTER_ALONE[@]}" \
	cmdline='DO NOT EDIT THIS FILE console=serial0\n' units= mode=cf status=1 out="$C_FIX$W_OK$TRY_C$OK_C$NOTICE" \
	runs="$CP_BACKUP" cmdline_after='DO NOT EDIT THIS FILE ' silent=no
# The pointer at the chosen path, were it /boot/firmware/cmdline.txt itself.
layout "the pointer at $FW" "${BOOKWORM[@]}" firmware="$POINTER" cmdline=@missing mode=cf status=2 \
	out="$F_ERR$W_OK" err="$FW: the kernel command line has moved to $FW, which is not there\n"

# --- Devuan on a Pi 4: SysV, the old path, the serial0 alias ------------------
layout "Devuan: c" "${DEVUAN[@]}" status=1 out="$C_FIX$I_OK"
layout "Devuan: cf" "${DEVUAN[@]}" mode=cf status=1 out="$C_FIX$I_OK$TRY_C$OK_C$NOTICE" runs="$CP_BACKUP" \
	cmdline_after="$CL_DEVUAN_FIXED" recheck="$C_OK$I_OK"
layout "Devuan, a getty on serial0: c" "${DEVUAN[@]}" inittab="$IT_SERIAL0" status=1 out="$C_FIX$I_FIX"
layout "Devuan, a getty on serial0: cfr" "${DEVUAN[@]}" inittab="$IT_SERIAL0" mode=cfr in='y\n' status=1 \
	out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I" err="$PROMPT" runs="$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot" \
	cmdline_after="$CL_DEVUAN_FIXED" inittab_after="$IT_SERIAL0_FIXED"
# On SysV, systemd's directories are nobody's business.
layout "Devuan, a stray getty unit in $W" "${DEVUAN[@]}" cmdline="$CL_DEVUAN_FIXED" units="$AMA" mode=cf \
	status=0 out="$C_OK$I_OK"
layout "a file at /run/systemd/system is no systemd" "${DEVUAN[@]}" systemd=file inittab=@missing units="$AMA" \
	status=2 out="$C_FIX$I_ERR"

# --- Debian's own Pi images ----------------------------------------------------
layout "Debian's image: c" "${DEBIAN[@]}" status=1 out="$F_FIX$W_OK"
layout "Debian's image: cf" "${DEBIAN[@]}" mode=cf status=1 out="$F_FIX$W_OK$TRY_F$OK_F$NOTICE" runs="$CP_FW" \
	firmware_after="$CL_DEBIAN_FIXED" recheck="$F_OK$W_OK"
layout "Debian's image, a getty enabled on the port: cfr" "${DEBIAN[@]}" units="getty@tty1.service,$AMA" \
	mode=cfr in='y\n' status=1 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W" err="$(removed "$AMA")$PROMPT" \
	runs="$CP_FW;$DISABLE_AMA;sync;sudo reboot" firmware_after="$CL_DEBIAN_FIXED" units_after=getty@tty1.service

# --- On systemd, the init table is neither read nor changed ---------------------
layout "systemd, a claiming init table: c" "${BOOKWORM[@]}" firmware="$CL_BOOKWORM_FIXED" inittab="$IT_CLAIM" \
	status=0 out="$F_OK$W_OK"
layout "systemd, a claiming init table: cf" "${BOOKWORM[@]}" inittab="$IT_CLAIM" units="$ENABLED" mode=cf \
	status=1 out="$F_FIX$W_FIX$TRY_F$OK_F$TRY_W$OK_W$NOTICE" err="$(removed "$AMA")" runs="$CP_FW;$DISABLE_AMA" \
	firmware_after="$CL_BOOKWORM_FIXED" units_after=getty@tty1.service
layout "systemd, the old path: c" systemd=dir cmdline="$CL_CLAIM" units="$ENABLED" status=1 out="$C_FIX$W_FIX"
layout "systemd, the old path: cf" systemd=dir cmdline="$CL_CLAIM" inittab="$IT_CLAIM" units="$ENABLED" \
	mode=cf status=1 out="$C_FIX$W_FIX$TRY_C$OK_C$TRY_W$OK_W$NOTICE" err="$(removed "$AMA")" \
	runs="$CP_BACKUP;$DISABLE_AMA" cmdline_after="$CL_FIXED" units_after=getty@tty1.service recheck="$C_OK$W_OK"
layout "systemd, a directory at /etc/inittab" systemd=dir cmdline="$CL_FREE" inittab=@dir status=0 \
	out="$C_OK$W_OK"

# --- /boot/firmware/cmdline.txt there but unreadable ----------------------------
layout "$FW a dangling link: c" "${BOOKWORM[@]}" firmware=@dangling cmdline="$CL_CLAIM" status=2 \
	out="$F_ERR$W_OK"
layout "$FW a dangling link: cf" "${BOOKWORM[@]}" firmware=@dangling cmdline="$CL_CLAIM" units="$ENABLED" \
	mode=cf status=2 out="$F_ERR$W_FIX"
layout "$FW a dangling link, on SysV" systemd=none firmware=@dangling cmdline="$CL_CLAIM" inittab="$IT_CLAIM" \
	mode=cf status=2 out="$F_ERR$I_FIX"
layout "$FW a directory" "${BOOKWORM[@]}" firmware=@dir status=2 out="$F_ERR$W_OK"
layout "$FW empty" "${BOOKWORM[@]}" firmware='\c' status=2 out="$F_ERR$W_OK"
if ! t_have_strace; then
	t_skip "layout: an unreadable $FW (strace is not installed)"
else
	layout "$FW unreadable: c" "${BOOKWORM[@]}" deny="$FW" status=2 out="$F_ERR$W_OK"
	layout "$FW unreadable: cf" "${BOOKWORM[@]}" deny="$FW" units="$ENABLED" mode=cf status=2 out="$F_ERR$W_FIX"
fi
# Without a file at /boot/firmware/cmdline.txt, a /boot/firmware changes nothing.
layout "an empty /boot/firmware: the old files" systemd=none firmware=@nofile cmdline="$CL_CLAIM" \
	inittab="$IT_CLAIM" mode=cf status=1 out="$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE" \
	runs="$CP_BACKUP;$TABLE_RUNS" cmdline_after="$CL_FIXED" inittab_after="$IT_FIXED" \
	recheck="$C_OK$I_OK"

# --- What the runs open and start, traced ----------------------------------------
if ! t_have_strace; then
	t_skip "layout: the traced runs (strace is not installed)"
else
	# A fixing run on Bookworm: every open and the backup are the firmware
	# file's, the lock is the tool's own; the pointer and
	# the init table are never opened; W is put on the disk once systemctl
	# has changed it.
	t_case "layout: Bookworm cf, traced"
	t_dir run/systemd/system
	t_file boot/firmware/cmdline.txt "$CL_BOOKWORM"
	t_file boot/cmdline.txt "$POINTER"
	t_file etc/inittab "$IT_CLAIM"
	t_link "$WD/$AMA" /lib/systemd/system/serial-getty@.service
	t_run UART_TEST_STRACE="-f -y -s 256 -o $T_DIR/trace -e trace=openat,open,flock,fsync,execve" -- cf
	t_rc 1
	t_has boot/firmware/cmdline.txt "$CL_BOOKWORM_FIXED"
	t_has boot/cmdline.txt "$POINTER"
	t_has etc/inittab "$IT_CLAIM"
	# The lock is the tool's own file in root's /run, whatever the layout.
	grep -Eq 'flock\([0-9]+</run/uart_setup\.lock>, LOCK_EX' "$T_DIR/trace" ||
		t_fail "no lock taken on /run/uart_setup.lock"
	if grep -E 'flock\([0-9]+</boot' "$T_DIR/trace"; then
		t_fail "a lock was taken on the boot files"
	fi
	if grep -E '"/boot/cmdline\.txt(\.org)?"|"/etc/inittab' "$T_DIR/trace" | grep -v execve; then
		t_fail "the pointer or the init table was opened"
	fi
	disabled=$(trace_at "execve\\(.*systemctl\", \\[\"systemctl\", \"disable\", \"$AMA\"\\]")
	synced=$(trace_at 'fsync\([0-9]+</etc/systemd/system/getty\.target\.wants>\)' "${disabled:-0}")
	[ -n "$disabled" ] || t_fail "the trace does not show systemctl run"
	[ -n "$synced" ] || t_fail "the trace does not show W put on the disk after systemctl"
	t_end

	# The check reads the directory itself: it starts no process.
	t_case "layout: Bookworm c starts no process"
	t_dir run/systemd/system
	t_file boot/firmware/cmdline.txt "$CL_BOOKWORM"
	t_link "$WD/$AMA" /lib/systemd/system/serial-getty@.service
	t_run UART_TEST_STRACE="-f -o $T_DIR/trace -e trace=execve,openat" -- c
	t_rc 1
	t_out "$F_FIX$W_FIX"
	[ "$(grep -c 'execve(' "$T_DIR/trace")" = 1 ] || t_fail "processes started: $(grep 'execve(' "$T_DIR/trace")"
	grep -q 'openat(.*getty\.target\.wants"' "$T_DIR/trace" || t_fail "W was not opened"
	if grep -E '"/boot/cmdline\.txt"|"/etc/inittab"' "$T_DIR/trace"; then
		t_fail "the pointer or the init table was opened"
	fi
	t_end
fi

t_finish
