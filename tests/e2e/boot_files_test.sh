#!/bin/bash
# The files the boot really reads, end to end, on a Pi 4 (the Raspberry Pi
# kernel's tree: the mini UART, ttyS0, on the pins) with an init table: the
# kernel command line where config.txt puts it (os_prefix and cmdline, the
# boot partition's config.txt at /boot/firmware when one stands there, a
# prefix whose file is missing dropped, the file of an update on trial
# under [tryboot] as a second subject, Ubuntu's A/B layout); Debian's
# /etc/default/raspi-extra-cmdline, which its hook appends to every command
# line; CONSOLES as sh leaves it; and the bound on config.txt's includes.
#   boot_files_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

if ! t_have_trees; then
	t_skip "the files the boot reads (no device trees: bash tests/devicetree/trees.sh build-devicetree)"
	t_finish
fi

I=/etc/inittab
FWB=/boot/firmware
CONF=$FWB/config.txt
RF=/etc/default/raspi-firmware
EX=/etc/default/raspi-extra-cmdline
CLAIMS='console=serial0,115200 console=tty1 root=LABEL=writable rootwait panic=10\n'
FREED=' console=tty1 root=LABEL=writable rootwait panic=10\n'
FREE='console=tty1 root=LABEL=writable rootwait\n'
ON='enable_uart=1\n'
UBUNTU=$(cat "$T_HERE/../board/fixtures/config-ubuntu.txt")

# One row: the files of /boot and /etc, a run, its results, the files after.
#   boot NAME [tree=TREE] [mode=c] [status=N] [out=BYTES] [err=BYTES] [runs=CMD;...] [+PATH=BYTES]... [=PATH=BYTES]...
# +PATH=BYTES puts a file before the run (PATH without its leading /); =PATH=BYTES
# expects it after (@gone: nothing there). out leaves out the last line,
# which names the pins' device. The table is free unless a row puts one.
boot() {
	local name=$1 arg key tree=pi4-b-rpi mode=c status=0 out='' err='' runs='' before=() wanted=()
	shift
	for arg; do
		case $arg in
		+*) before+=("${arg#+}") ;;
		=*) wanted+=("${arg#=}") ;;
		*=*)
			key=${arg%%=*}
			case $key in
			tree) tree=${arg#*=} ;; mode) mode=${arg#*=} ;; status) status=${arg#*=} ;;
			out) out=${arg#*=} ;; err) err=${arg#*=} ;; runs) runs=${arg#*=} ;;
			*) t_fail "no such key: $key" ;;
			esac
			;;
		esac
	done
	t_case "boot files: $name"
	[ "$tree" = none ] || t_board "$tree"
	t_file etc/inittab "$IT_FREE"
	for arg in "${before[@]}"; do put "${arg%%=*}" "${arg#*=}"; done
	t_run -- "$mode"
	t_rc "$status"
	if [ "$tree" = none ]; then t_out "$out"; else t_out "$out$(says port:ttyS0)"; fi
	t_err "$err"
	t_cmd_list "$runs"
	for arg in "${wanted[@]}"; do
		if [ "${arg#*=}" = @gone ]; then t_gone "${arg%%=*}"; else t_has "${arg%%=*}" "${arg#*=}"; fi
	done
	t_end
}

# --- The kernel command line where config.txt puts it ------------------------
boot "no os_prefix: the partition's own" +boot/firmware/config.txt="$ON" +boot/firmware/cmdline.txt="$CLAIMS" \
	status=1 out="$(says fix:$FWB/cmdline.txt ok:$I ok:$CONF)"
boot "a config.txt alone names /boot/firmware" +boot/firmware/config.txt="$ON" +boot/cmdline.txt="$CLAIMS" \
	status=2 out="$(says err:$FWB/cmdline.txt ok:$I ok:$CONF)"
boot "os_prefix: a directory" +boot/firmware/config.txt="os_prefix=current/\n$ON" \
	+boot/firmware/current/cmdline.txt="$CLAIMS" +boot/firmware/cmdline.txt="$FREE" status=1 \
	out="$(says fix:$FWB/current/cmdline.txt ok:$I ok:$CONF)"
boot "os_prefix: part of a name" +boot/firmware/config.txt="os_prefix=test-\n$ON" \
	+boot/firmware/test-cmdline.txt="$CLAIMS" status=1 out="$(says fix:$FWB/test-cmdline.txt ok:$I ok:$CONF)"
boot "cmdline=" +boot/firmware/config.txt="cmdline=mine.txt\n$ON" +boot/firmware/mine.txt="$CLAIMS" \
	+boot/firmware/cmdline.txt="$FREE" status=1 out="$(says fix:$FWB/mine.txt ok:$I ok:$CONF)"
boot "a prefix whose file is missing is dropped" +boot/firmware/config.txt="os_prefix=current/\n$ON" \
	+boot/firmware/cmdline.txt="$CLAIMS" status=1 out="$(says fix:$FWB/cmdline.txt ok:$I ok:$CONF)"
boot "neither file: the prefixed one is missing" +boot/firmware/config.txt="os_prefix=current/\n$ON" status=2 \
	out="$(says err:$FWB/current/cmdline.txt ok:$I ok:$CONF)"
boot "another board's prefix does not apply" +boot/firmware/config.txt="[pi3]\nos_prefix=pi3/\n[all]\n$ON" \
	+boot/firmware/pi3/cmdline.txt="$CLAIMS" +boot/firmware/cmdline.txt="$FREE" \
	out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF)"
boot "its own board's does" +boot/firmware/config.txt="[pi4]\nos_prefix=pi4/\n[all]\n$ON" \
	+boot/firmware/pi4/cmdline.txt="$CLAIMS" +boot/firmware/cmdline.txt="$FREE" status=1 \
	out="$(says fix:$FWB/pi4/cmdline.txt ok:$I ok:$CONF)"
boot "an unjudged filter's does not" +boot/firmware/config.txt="[gpio4=1]\ncmdline=other.txt\n[all]\n$ON" \
	+boot/firmware/other.txt="$CLAIMS" +boot/firmware/cmdline.txt="$FREE" \
	out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF)"
boot "[tryboot]'s prefix is not the next boot's" +boot/firmware/config.txt="[tryboot]\nos_prefix=new/\n[all]\n$ON" \
	+boot/firmware/new/cmdline.txt="$FREE" +boot/firmware/cmdline.txt="$CLAIMS" status=1 \
	out="$(says fix:$FWB/cmdline.txt ok:$FWB/new/cmdline.txt ok:$I ok:$CONF)"
boot "[tryboot] without its file: one command line" +boot/firmware/config.txt="$UBUNTU" \
	+boot/firmware/current/cmdline.txt="$CLAIMS" status=1 out="$(says fix:$FWB/current/cmdline.txt ok:$I ok:$CONF)"
boot "Ubuntu's A/B boot, an update on trial" +boot/firmware/config.txt="$UBUNTU" \
	+boot/firmware/current/cmdline.txt="$CLAIMS" +boot/firmware/new/cmdline.txt="$CLAIMS" status=1 \
	out="$(says fix:$FWB/current/cmdline.txt fix:$FWB/new/cmdline.txt ok:$I ok:$CONF)"
boot "Ubuntu's A/B boot, freed" +boot/firmware/config.txt="$UBUNTU" +boot/firmware/current/cmdline.txt="$CLAIMS" \
	+boot/firmware/new/cmdline.txt="$CLAIMS" mode=cf status=1 \
	out="$(says fix:$FWB/current/cmdline.txt fix:$FWB/new/cmdline.txt ok:$I ok:$CONF \
		try:$FWB/current/cmdline.txt done:$FWB/current/cmdline.txt try:$FWB/new/cmdline.txt \
		done:$FWB/new/cmdline.txt)$NOTICE" \
	runs="cp $FWB/current/cmdline.txt $FWB/current/cmdline.txt.org;cp $FWB/new/cmdline.txt $FWB/new/cmdline.txt.org" \
	=boot/firmware/current/cmdline.txt="$FREED" =boot/firmware/current/cmdline.txt.org="$CLAIMS" \
	=boot/firmware/new/cmdline.txt="$FREED" =boot/firmware/new/cmdline.txt.org="$CLAIMS" \
	=boot/firmware/cmdline.txt=@gone =boot/firmware/config.txt.org=@gone
# Without a board's tree the firmware's files are read for the command
# line's place alone.
boot "no board: os_prefix still places the command line" tree=none \
	+boot/firmware/config.txt="os_prefix=current/\n" +boot/firmware/current/cmdline.txt="$CLAIMS" status=1 \
	out="$(says fix:$FWB/current/cmdline.txt ok:$I)"

# --- Debian's extra words for the command line --------------------------------
boot "raspi-extra-cmdline names the port" +boot/firmware/config.txt="$ON" +boot/firmware/cmdline.txt="$FREE" \
	+etc/default/raspi-extra-cmdline='console=ttyS0,115200 quiet\n' status=1 \
	out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF fix:$EX)"
boot "raspi-extra-cmdline freed" +boot/firmware/config.txt="$ON" +boot/firmware/cmdline.txt="$FREE" \
	+etc/default/raspi-extra-cmdline='console=ttyS0,115200 quiet\nsecond line\n' mode=cf status=1 \
	out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF fix:$EX try:$EX done:$EX)$NOTICE" runs="cp $EX $EX.org" \
	=etc/default/raspi-extra-cmdline=' quiet\nsecond line\n' \
	=etc/default/raspi-extra-cmdline.org='console=ttyS0,115200 quiet\nsecond line\n'
boot "raspi-extra-cmdline: its first line alone counts" +boot/firmware/config.txt="$ON" \
	+boot/firmware/cmdline.txt="$FREE" +etc/default/raspi-extra-cmdline='quiet\nconsole=ttyS0\n' \
	out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF ok:$EX)"
boot "raspi-extra-cmdline empty" +boot/firmware/config.txt="$ON" +boot/firmware/cmdline.txt="$FREE" \
	+etc/default/raspi-extra-cmdline='' out="$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF ok:$EX)"
boot "raspi-extra-cmdline with no board" tree=none +boot/cmdline.txt="$FREE" \
	+etc/default/raspi-extra-cmdline='console=serial0\n' out="$(says ok:/boot/cmdline.txt ok:$I)"

# --- CONSOLES as sh leaves it --------------------------------------------------
# Debian's image on a Pi 4: the mini UART is ttyS1 under Debian's kernel.
#   consoles NAME BYTES ok|fix|err [WHY]
consoles() {
	local state=$3 status err=''
	case $state in ok) status=0 ;; fix) status=1 ;; *) status=2 ;; esac
	[ -z "${4-}" ] || err="$RF: CONSOLES is set by $4, which the tool cannot follow: not checked\n"
	t_case "boot files: CONSOLES: $1"
	t_board pi4-b
	t_file boot/firmware/cmdline.txt 'console=tty0 root=/dev/mmcblk0p2 rw rootwait\n'
	t_file boot/firmware/config.txt "$ON"
	t_file etc/inittab "$IT_FREE"
	t_file etc/default/raspi-firmware "$2"
	t_run -- c
	t_rc "$status"
	t_out "$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF "$state:$RF" port:ttyS1)"
	t_err "$err"
	t_end
}
consoles "none: auto" '#CONSOLES="auto"\n' fix
consoles "the screen" 'CONSOLES="tty0"\n' ok
consoles "export" 'export CONSOLES=tty0\n' ok
consoles "the pins'" "CONSOLES='tty0 ttyS1,115200'\n" fix
consoles "the last assignment counts" 'CONSOLES=ttyS1\nCONSOLES="tty0"\n' ok
consoles "empty: the device tree's console, the pins" 'CONSOLES=""\n' fix
consoles "blank" 'CONSOLES=" "\n' fix
consoles "a long value" "CONSOLES=\"$(a 1100) ttyS1\"\n" fix
consoles "two on a line" 'CONSOLES="tty0";CONSOLES="ttyS1,115200"\n' err 'more than CONSOLES=VALUE on a line of its own'
consoles "a quote running on" 'CONSOLES="tty0\nttyS1,115200"\n' err 'a quoted value or a line that runs on to the next'
consoles "an expansion" 'CONSOLES="$SERIAL"\n' err 'more than CONSOLES=VALUE on a line of its own'

t_case "boot files: CONSOLES empty, freed"
t_board pi4-b
t_file boot/firmware/cmdline.txt 'console=tty0 root=/dev/mmcblk0p2 rw rootwait\n'
t_file boot/firmware/config.txt "$ON"
t_file etc/inittab "$IT_FREE"
t_file etc/default/raspi-firmware 'CONSOLES=""\n'
t_run -- cf
t_rc 1
t_out "$(says ok:$FWB/cmdline.txt ok:$I ok:$CONF fix:$RF try:$RF done:$RF)$NOTICE$(says port:ttyS1)"
t_has etc/default/raspi-firmware 'CONSOLES="tty0"\n'
t_has etc/default/raspi-firmware.org 'CONSOLES=""\n'
t_end

# --- config.txt's includes are bounded -------------------------------------------
t_case "boot files: a config.txt that includes itself 100 times"
t_board pi4-b-rpi
t_file boot/firmware/cmdline.txt "$FREE"
t_file etc/inittab "$IT_FREE"
t_file boot/firmware/config.txt "$(for _ in $(seq 100); do printf 'include config.txt\\n'; done)"
t_run -- c
t_rc 2
t_out "$(says ok:$FWB/cmdline.txt ok:$I err:$CONF port:ttyS0)"
t_err "$CONF: its includes go more than 4 deep: not checked\n"
t_end

t_finish
