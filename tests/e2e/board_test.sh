#!/bin/bash
# The boards, end to end: with a Raspberry Pi's device tree at
# /sys/firmware/devicetree/base (the fixtures of tests/devicetree, made from
# the DTBs of Debian's kernels and changed as the Raspberry Pi kernel and its
# overlays change them), the tool finds which UART drives the pins and its
# tty, counts that name too, and has two more subjects: config.txt, which
# must turn that UART on at the next boot, and, on Debian's images,
# /etc/default/raspi-firmware, from which every kernel update writes the
# command line again. Without a Raspberry Pi's tree nothing of this shows:
# every other end-to-end script runs with none.
#   board_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

if ! t_have_trees; then
	t_skip "the boards (no device trees: bash tests/devicetree/trees.sh build-devicetree)"
	t_finish
fi

C=/boot/cmdline.txt
I=/etc/inittab
CONF=/boot/config.txt
FWCONF=/boot/firmware/config.txt
RF=/etc/default/raspi-firmware

# Raspberry Pi OS's config.txt as it ships (no enable_uart), shortened, and
# once the repair has turned the mini UART on.
STOCK='dtparam=audio=on\ncamera_auto_detect=1\ndtoverlay=vc4-kms-v3d\narm_64bit=1\n\n[cm4]\notg_mode=1\n\n[all]\n'
STOCK_ON="${STOCK}[all]\nenable_uart=1\n"
STOCK_PI5_ON="${STOCK}[all]\ndtparam=uart0=on\n"
# Debian's own: what its kernel hook writes.
DEBIAN_CONF='# Do not modify this file!\n\narm_64bit=1\n\nenable_uart=1\nupstream_kernel=1\n\nkernel=vmlinuz-6.1.0-59-arm64\n'
# /etc/default/raspi-firmware as the package ships it: CONSOLES only in a comment.
RASPI='# Consoles to use for logging.\n#CONSOLES="auto"\n\n#KERNEL_ARCH="arm64"\n'

CL_RPIOS='console=serial0,115200 console=tty1 root=PARTUUID=0a1b2c3d-02 rootfstype=ext4 fsck.repair=yes rootwait\n'
CL_RPIOS_FIXED=' console=tty1 root=PARTUUID=0a1b2c3d-02 rootfstype=ext4 fsck.repair=yes rootwait\n'
CL_DEBIAN3='console=tty0 console=ttyS1,115200 root=/dev/mmcblk0p2 rw fsck.repair=yes net.ifnames=0 cma=64M rootwait\n'
CL_DEBIAN3_FIXED='console=tty0  root=/dev/mmcblk0p2 rw fsck.repair=yes net.ifnames=0 cma=64M rootwait\n'

# The tty of the pins' UART on each board's tree, which a report on a board
# names in its last line: none where the pins' UART cannot be told.
pins_tty() {
	case $1 in
	none | pi5-b) ;;
	*-disable-bt | *-miniuart-bt | pi1-* | pi0 | pi0-rpi | cm1* | pi2-b* | cm3* | pi5-b-rpi) echo ttyAMA0 ;;
	*-rpi) echo ttyS0 ;;
	*) echo ttyS1 ;;
	esac
}

# The line that names the pins' device, for a report on this tree.
port_line() {
	local tty
	tty=$(pins_tty "$1")
	[ -z "$tty" ] || says "port:$tty"
}

# One row on a board: its files, a run, its results, the files after it.
#   board NAME tree=TREE|none [KEY=VALUE...] [UART_TEST_*=VALUE...]
#   layout=old|bookworm    /boot/cmdline.txt, /etc/inittab, /boot/config.txt; or
#                          Raspberry Pi OS's (systemd, /boot/firmware/cmdline.txt
#                          and config.txt, the pointer at /boot/cmdline.txt)
#   cmdline=, inittab=, config=, raspi=   the files (put's forms), the command
#                          line and config.txt at the layout's paths
#   include=NAME:BYTES     a file beside config.txt
#   units=DIR/NAME,...     links in /etc/systemd/system/DIR (file:DIR/NAME: a file)
#   mode, in, status, out, err, runs   the run (out: a plain run's; the silent
#                          run of the row prints nothing)
#   cmdline_after, config_after, raspi_after   each file after (after's forms)
#   units_after=DIR/NAME,...|@keep   what is left in the .wants directories
#   recheck=BYTES          a check run afterwards exits 0 and prints BYTES
# out and recheck leave out the last line, which names the pins' device.
board() {
	local name=$1 silent list unit target cl_path conf_path item
	shift
	for silent in "" s; do
		t_case "board: $name${silent:+ (silent)}"
		t_args tree= layout=old cmdline="$CL_FREE" inittab="$IT_FREE" config=@missing include= raspi=@missing \
			units= mode=c in= status= out= err= runs= cmdline_after=@keep config_after=@keep raspi_after=@keep \
			units_after=@keep recheck= -- "$@"
		[ "${T_ARG[tree]}" = none ] || t_board "${T_ARG[tree]}"
		if [ "${T_ARG[layout]}" = bookworm ]; then
			cl_path=boot/firmware/cmdline.txt conf_path=boot/firmware/config.txt
			t_dir run/systemd/system
			t_dir etc/systemd/system/getty.target.wants
			t_file boot/cmdline.txt "$POINTER"
		else
			cl_path=boot/cmdline.txt conf_path=boot/config.txt
			put etc/inittab "${T_ARG[inittab]}"
		fi
		put "$cl_path" "${T_ARG[cmdline]}"
		put "$conf_path" "${T_ARG[config]}"
		[ -z "${T_ARG[include]}" ] || t_file "$(dirname "$conf_path")/${T_ARG[include]%%:*}" "${T_ARG[include]#*:}"
		put etc/default/raspi-firmware "${T_ARG[raspi]}"
		IFS=, read -ra list <<<"${T_ARG[units]}"
		for unit in "${list[@]}"; do
			case $unit in
			file:*) t_file "etc/systemd/system/${unit#file:}" '[Unit]\n' ;;
			*)
				target=${unit##*/}
				target=${target%%@*}@.service
				t_link "etc/systemd/system/$unit" "/lib/systemd/system/$target"
				;;
			esac
		done
		local before
		before=$(units_now)

		t_run "${T_ENV[@]}" --in "${T_ARG[in]}" -- "$silent${T_ARG[mode]}"
		t_rc "${T_ARG[status]}"
		if [ -n "$silent" ]; then t_out ''; else t_out "${T_ARG[out]}$(port_line "${T_ARG[tree]}")"; fi
		t_err "$(err_for "$silent" "${T_ARG[err]}")"
		t_cmd_list "${T_ARG[runs]}"
		after "$cl_path" "${T_ARG[cmdline_after]}" "${T_ARG[cmdline]}"
		after "$conf_path" "${T_ARG[config_after]}" "${T_ARG[config]}"
		after etc/default/raspi-firmware "${T_ARG[raspi_after]}" "${T_ARG[raspi]}"
		# No new file is left beside a file that was repaired.
		for item in cmdline:"$cl_path" config:"$conf_path" raspi:etc/default/raspi-firmware; do
			[ "${T_ARG[${item%%:*}_after]}" = @keep ] || t_gone "${item#*:}.new"
		done
		local want_units=${T_ARG[units_after]} got_units
		[ "$want_units" != @keep ] || want_units=$before
		got_units=$(units_now)
		[ "$got_units" = "$want_units" ] || t_fail "the .wants directories hold '$got_units', expected '$want_units'"
		if [ -n "${T_ARG[recheck]}" ]; then
			t_run -- c
			t_rc 0
			t_out "${T_ARG[recheck]}$(port_line "${T_ARG[tree]}")"
			t_err ''
		fi
		t_end
	done
}

# --- Which UART drives the pins, on every board -------------------------------
# For each tree, a check with the pins' tty on the command line (it claims),
# then one with the other names a mini UART could have (they do not), each
# with config.txt turning the UART on; and one with config.txt empty, which
# leaves a mini UART or the Pi 5's off and a PL011 on.
#   pins TREE TTY mini|pl011|pi5
pins() {
	local tree=$1 tty=$2 kind=$3 others="" on='enable_uart=1\n' off_state=ok
	case $kind in
	mini) off_state=fix ;;
	pi5) on='dtparam=uart0=on\n' off_state=fix ;;
	esac
	for name in ttyS0 ttyS1; do [ "$name" = "$tty" ] || others+="console=$name,115200 "; done
	t_case "pins: $tree: $tty, a $kind"
	t_board "$tree"
	t_file boot/cmdline.txt "console=$tty,115200 root=/dev/mmcblk0p2 rootwait\n"
	t_file etc/inittab "$IT_FREE"
	t_file boot/config.txt "$on"
	[ "$(pins_tty "$tree")" = "$tty" ] || t_fail "pins_tty gives $(pins_tty "$tree") for $tree"
	t_run -- c
	t_rc 1
	t_out "$(says fix:$C ok:$I ok:$CONF port:$tty)"
	t_file boot/cmdline.txt "${others}root=/dev/mmcblk0p2\n"
	t_run -- c
	t_rc 0
	t_out "$(says ok:$C ok:$I ok:$CONF port:$tty)"
	t_file boot/config.txt ''
	t_run -- c
	if [ "$off_state" = ok ]; then t_rc 0; else t_rc 1; fi
	t_out "$(says ok:$C ok:$I $off_state:$CONF port:$tty)"
	t_err ''
	t_end
}
# Debian's kernel numbers the 8250 ports by the upstream aliases (the mini
# UART serial1: ttyS1); the Raspberry Pi kernel's alias it serial0 (ttyS0);
# disable-bt and miniuart-bt give the pins the PL011.
for tree in pi1-a pi1-a-plus pi1-b pi1-b-plus pi1-b-rev2 pi0 cm1 pi2-b cm3; do
	pins "$tree" ttyAMA0 pl011
	pins "$tree-rpi" ttyAMA0 pl011
done
for tree in pi0w pi02w pi3-b pi3-b-plus pi3-a-plus pi4-b pi400 cm4; do
	pins "$tree" ttyS1 mini
	pins "$tree-rpi" ttyS0 mini
	pins "$tree-rpi-disable-bt" ttyAMA0 pl011
	pins "$tree-rpi-miniuart-bt" ttyAMA0 pl011
done
pins pi5-b-rpi ttyAMA0 pi5

# A Raspberry Pi's tree whose pins' UART cannot be told (Debian's Pi 5 tree has
# no RP1 UART), and a machine without a tree: the names and subjects of every
# system, and nothing more.
for tree in pi5-b none; do
	board "no pins' UART known ($tree): the old subjects alone" tree=$tree cmdline='console=ttyS1,115200\n' \
		config=@missing status=0 out="$(says ok:$C ok:$I)"
done

# --- config.txt: the sections that apply, the last setting, includes ----------
# On a Pi 4 with the Raspberry Pi kernel (the mini UART on the pins): the
# effective enable_uart must be 1. The command line is free.
#   conf NAME config=BYTES state=ok|fix|err [tree=TREE] [include=NAME:BYTES] [err=BYTES]
conf() {
	local name=$1 state status
	shift
	t_args state= config= tree=pi4-b-rpi include= err= -- "$@"
	state=${T_ARG[state]}
	case $state in ok) status=0 ;; fix) status=1 ;; *) status=2 ;; esac
	board "config.txt: $name" tree="${T_ARG[tree]}" config="${T_ARG[config]}" include="${T_ARG[include]}" \
		status=$status out="$(says ok:$C ok:$I "$state:$CONF")" err="${T_ARG[err]}"
}
conf "missing: the port is off" config=@missing state=fix
conf "empty" config='' state=fix
conf "enable_uart=1" config='enable_uart=1\n' state=ok
conf "enable_uart=0" config='enable_uart=0\n' state=fix
conf "enable_uart=2 is not 1" config='enable_uart=2\n' state=fix
conf "the last line counts" config='enable_uart=1\nenable_uart=0\n' state=fix
conf "the last line counts, the other way" config='enable_uart=0\nenable_uart=1\n' state=ok
conf "commented out" config='#enable_uart=1\n' state=fix
conf "blanks and a carriage return" config='  enable_uart=1 \r\n' state=ok
conf "no newline at the end" config='enable_uart=1' state=ok
conf "before any section" config='enable_uart=1\n[pi3]\nx=1\n' state=ok
conf "in [all]" config='[pi3]\n[all]\nenable_uart=1\n' state=ok
conf "in [pi4]" config='[pi4]\nenable_uart=1\n' state=ok
conf "in [pi3]: another board's" config='[pi3]\nenable_uart=1\n' state=fix
conf "[pi3] then [pi4]: the second filter replaces the first" config='[pi3]\n[pi4]\nenable_uart=1\n' state=ok
conf "[pi4] then [pi3]" config='[pi4]\n[pi3]\nenable_uart=1\n' state=fix
conf "in [none]" config='[none]\nenable_uart=1\n' state=fix
conf "in [none], then [all]" config='[none]\n[all]\nenable_uart=1\n' state=ok
conf "a GPIO filter cannot be judged" config='[gpio4=1]\nenable_uart=1\n' state=fix
conf "a serial number filter cannot be judged" config='[0x12345678]\nenable_uart=1\n' state=fix
conf "an EDID filter cannot be judged" config='[EDID=VSC-TD2220]\nenable_uart=1\n' state=fix
conf "tryboot cannot be judged" config='[tryboot]\nenable_uart=1\n' state=fix
conf "[pi4] and a GPIO filter" config='[pi4]\n[gpio4=1]\nenable_uart=1\n' state=fix
conf "an off setting that does not apply" config='enable_uart=1\n[pi3]\nenable_uart=0\n' state=ok
conf "a Pi 400 is a [pi4] too" tree=pi400-rpi config='[pi4]\nenable_uart=1\n' state=ok
conf "a Pi 400 is a [pi400]" tree=pi400-rpi config='[pi400]\nenable_uart=1\n' state=ok
conf "a Pi 4 is no [pi400]" config='[pi400]\nenable_uart=1\n' state=fix
conf "a Zero W is a [pi0]" tree=pi0w-rpi config='[pi0]\nenable_uart=1\n' state=ok
conf "a Zero 2 W is a [pi02]" tree=pi02w-rpi config='[pi02]\nenable_uart=1\n' state=ok
conf "a 3B+ is a [pi3+]" tree=pi3-b-plus-rpi config='[pi3+]\nenable_uart=1\n' state=ok
conf "a 3B is no [pi3+]" tree=pi3-b-rpi config='[pi3+]\nenable_uart=1\n' state=fix
conf "a CM4 is a [cm4]" tree=cm4-rpi config='[cm4]\nenable_uart=1\n' state=ok
conf "included, in place" config='include extra.txt\n' include='extra.txt:enable_uart=1\n' state=ok
conf "included, then turned off" config='include extra.txt\nenable_uart=0\n' include='extra.txt:enable_uart=1\n' \
	state=fix
conf "an include that is missing" config='include extra.txt\n' state=fix
conf "an include under another board's filter" config='[pi3]\ninclude extra.txt\n' \
	include='extra.txt:enable_uart=1\n' state=fix
conf "a section inside the include counts" config='include extra.txt\nenable_uart=1\n' \
	include='extra.txt:[pi3]\n' state=fix
conf "a directory in its place" config=@dir state=err
# A read that fails after the first line: what was read is not the whole
# file, whose later lines may turn the port off again.
if ! t_have_strace; then
	t_skip "config.txt: a read that fails (strace is not installed)"
else
	board "config.txt: a read that fails after its first line" tree=pi4-b-rpi config='enable_uart=1\n' \
		UART_TEST_STRACE="-o /dev/null -P $CONF -e trace=read -e inject=read:error=EIO:when=2" status=2 \
		out="$(says ok:$C ok:$I err:$CONF)"
fi
conf "the pointer's words on a later line are no pointer" config='enable_uart=1\nDO NOT EDIT THIS FILE\n' state=ok
conf "the pointer" config='DO NOT EDIT THIS FILE\n\nThe file you are looking for has moved to /boot/firmware/config.txt\n' \
	state=err err="$CONF: the firmware configuration has moved to $FWCONF, which is not there\n"
# The PL011 on the pins: on unless enable_uart=0.
conf "a PL011: missing, on" tree=pi3-b-rpi-disable-bt config=@missing state=ok
conf "a PL011: enable_uart=0" tree=pi3-b-rpi-disable-bt config='enable_uart=0\n' state=fix
conf "a PL011: enable_uart=0 for another board" tree=pi1-b config='[pi4]\nenable_uart=0\n' state=ok

# --- The Pi 5: uart0 on the pins, serial0 the debug header unless the console moves
#   pi5 NAME config=BYTES cmdline=BYTES conf=ok|fix cl=ok|fix
pi5() {
	local name=$1 status=0
	shift
	t_args config= cmdline= conf= cl= -- "$@"
	[ "${T_ARG[conf]}${T_ARG[cl]}" = okok ] || status=1
	board "Pi 5: $name" tree=pi5-b-rpi config="${T_ARG[config]}" cmdline="${T_ARG[cmdline]}" status=$status \
		out="$(says "${T_ARG[cl]}:$C" ok:$I "${T_ARG[conf]}:$CONF")"
}
pi5 "stock: uart0 off, serial0 the debug header" config="$STOCK" cmdline="$CL_RPIOS" conf=fix cl=ok
pi5 "dtparam=uart0" config='dtparam=uart0\n' cmdline="$CL_RPIOS" conf=ok cl=ok
pi5 "dtparam=uart0=on" config='dtparam=uart0=on\n' cmdline="$CL_RPIOS" conf=ok cl=ok
pi5 "among other parameters" config='dtparam=i2c_arm=on,uart0=on,spi=on\n' cmdline="$CL_FREE" conf=ok cl=ok
pi5 "dtparam=uart0=off last" config='dtparam=uart0=on\ndtparam=uart0=off\n' cmdline="$CL_FREE" conf=fix cl=ok
pi5 "dtoverlay=uart0-pi5" config='dtoverlay=uart0-pi5\n' cmdline="$CL_RPIOS" conf=ok cl=ok
pi5 "uart0_console: serial0 is on the pins" config='dtparam=uart0_console\n' cmdline="$CL_RPIOS" conf=ok cl=fix
pi5 "enable_uart=1: the console, and serial0, move there" config='enable_uart=1\n' cmdline="$CL_RPIOS" \
	conf=fix cl=fix
pi5 "ttyAMA0 is the pins' uart0" config='dtparam=uart0\n' cmdline='console=ttyAMA0,115200\n' conf=ok cl=fix
pi5 "ttyAMA10 is the debug header" config='dtparam=uart0\n' cmdline='console=ttyAMA10,115200\n' conf=ok cl=ok

# --- /etc/default/raspi-firmware, on Debian's images ----------------------------
# The last uncommented CONSOLES line counts; none is "auto", which puts a
# console on the pins.
#   consoles NAME raspi=BYTES state=ok|fix
consoles() {
	local name=$1 status=0
	shift
	t_args raspi= state= -- "$@"
	[ "${T_ARG[state]}" = ok ] || status=1
	board "raspi-firmware: $name" tree=pi3-b layout=bookworm cmdline='console=tty0 root=/dev/mmcblk0p2\n' \
		config="$DEBIAN_CONF" raspi="${T_ARG[raspi]}" status=$status \
		out="$(says ok:$FW ok:$W ok:$FWCONF "${T_ARG[state]}:$RF")"
}
consoles "as shipped: auto" raspi="$RASPI" state=fix
consoles "auto" raspi='CONSOLES="auto"\n' state=fix
consoles "auto, unquoted" raspi='CONSOLES=auto\n' state=fix
consoles "the screen alone" raspi='CONSOLES="tty0"\n' state=ok
consoles "the pins' tty" raspi='CONSOLES="ttyS1,115200"\n' state=fix
consoles "the screen and the pins' tty" raspi='CONSOLES="tty0 ttyS1,115200"\n' state=fix
consoles "the PL011's name" raspi="CONSOLES='ttyAMA0,115200'\n" state=fix
consoles "the last line counts" raspi='CONSOLES="ttyS1,115200"\nCONSOLES="tty0"\n' state=ok
consoles "a comment after it does not" raspi='CONSOLES="tty0"\n#CONSOLES="auto"\n' state=ok
consoles "another port" raspi='CONSOLES="ttyS0,115200"\n' state=ok
board "raspi-firmware: a directory in its place" tree=pi3-b layout=bookworm cmdline="$CL_FREE" \
	config="$DEBIAN_CONF" raspi=@dir status=2 out="$(says ok:$FW ok:$W ok:$FWCONF err:$RF)"
board "raspi-firmware: not a subject without a board" tree=none layout=bookworm cmdline="$CL_FREE" \
	raspi="$RASPI" status=0 out="$(says ok:$FW ok:$W)"

# --- The getty units on the pins --------------------------------------------------
#   units NAME units=... state=ok|fix [tree=TREE]
units() {
	local name=$1 status=0
	shift
	t_args units= state= tree=pi4-b-rpi -- "$@"
	[ "${T_ARG[state]}" = ok ] || status=1
	board "units: $name" tree="${T_ARG[tree]}" layout=bookworm cmdline="$CL_FREE" config='enable_uart=1\n' \
		units="${T_ARG[units]}" status=$status out="$(says ok:$FW "${T_ARG[state]}:$W" ok:$FWCONF)"
}
units "the pins' serial getty" units=getty.target.wants/serial-getty@ttyS0.service state=fix
units "the other mini UART name" units=getty.target.wants/serial-getty@ttyS1.service state=ok
units "Debian's kernel's name" tree=pi4-b units=getty.target.wants/serial-getty@ttyS1.service state=fix
units "a serial getty with its speed (Yocto's)" units=getty.target.wants/serial-getty115200@ttyS0.service state=fix
units "not a speed" units=getty.target.wants/serial-gettyx@ttyS0.service state=ok
units "enabled through multi-user.target.wants" units=multi-user.target.wants/serial-getty@ttyS0.service state=fix
units "a file, not a link, claims nothing" units=file:getty.target.wants/serial-getty@ttyS0.service state=ok
units "the Bluetooth PL011's getty" units=getty.target.wants/serial-getty@ttyAMA0.service state=fix

# --- The repairs --------------------------------------------------------------------
CP_CONF="cp $CONF $CONF.org"
CP_FWCONF="cp $FWCONF $FWCONF.org"
CP_RF="cp $RF $RF.org"
board "repair: config.txt missing, made anew" tree=pi4-b-rpi config=@missing mode=cf status=1 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" config_after='[all]\nenable_uart=1\n' \
	recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: config.txt appended" tree=pi4-b-rpi config="$STOCK" mode=cf status=1 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" runs="$CP_CONF" config_after="$STOCK_ON" \
	recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: config.txt without a newline at its end" tree=pi4-b-rpi config='dtparam=audio=on' mode=cf \
	status=1 out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" runs="$CP_CONF" \
	config_after='dtparam=audio=on\n[all]\nenable_uart=1\n' recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: config.txt under another board's section" tree=pi4-b-rpi config='[pi3]\n' mode=cf status=1 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" runs="$CP_CONF" \
	config_after='[pi3]\n[all]\nenable_uart=1\n' recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: a PL011 turned back on" tree=pi1-b config='enable_uart=0\n' mode=cf status=1 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" runs="$CP_CONF" \
	config_after='enable_uart=0\n[all]\nenable_uart=1\n' recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: the Pi 5's uart0" tree=pi5-b-rpi config="$STOCK" cmdline="$CL_RPIOS" mode=cf status=1 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF done:$CONF)$NOTICE" runs="$CP_CONF" config_after="$STOCK_PI5_ON" \
	recheck="$(says ok:$C ok:$I ok:$CONF)"
board "repair: config.txt read-only" tree=pi4-b-rpi config="$STOCK" UART_TEST_RO=boot mode=cf status=2 \
	out="$(says ok:$C ok:$I fix:$CONF try:$CONF failed:$CONF)$ERRORS" runs="$CP_CONF" \
	err="cp: cannot create regular file '$CONF.org': Read-only file system\n$(loud "$(why $CONF backup "$EXIT1")")"

#   freed NAME raspi=BYTES raspi_after=BYTES
freed() {
	local name=$1
	shift
	t_args raspi= raspi_after= -- "$@"
	board "repair: raspi-firmware $name" tree=pi3-b layout=bookworm cmdline='console=tty0 root=/dev/mmcblk0p2\n' \
		config="$DEBIAN_CONF" raspi="${T_ARG[raspi]}" mode=cf status=1 \
		out="$(says ok:$FW ok:$W ok:$FWCONF fix:$RF try:$RF done:$RF)$NOTICE" runs="$CP_RF" \
		raspi_after="${T_ARG[raspi_after]}" recheck="$(says ok:$FW ok:$W ok:$FWCONF ok:$RF)"
}
freed "as shipped: a line added" raspi="$RASPI" raspi_after="${RASPI}CONSOLES=\"tty0\"\n"
freed "no newline at its end" raspi='#CMA=64M' raspi_after='#CMA=64M\nCONSOLES="tty0"\n'
freed "auto becomes the screen" raspi='# x\nCONSOLES="auto"\n# y\n' raspi_after='# x\nCONSOLES="tty0"\n# y\n'
freed "the pins' word goes" raspi='CONSOLES="tty0 ttyS1,115200"\n' raspi_after='CONSOLES="tty0"\n'
freed "the pins' word alone: the screen" raspi='CONSOLES="ttyS1,115200"\n' raspi_after='CONSOLES="tty0"\n'
freed "single quotes, a comment after" raspi="CONSOLES='ttyS1,115200 tty1' # serial\n" \
	raspi_after='CONSOLES="tty1" # serial\n'
freed "the last line alone" raspi='CONSOLES="ttyS1,115200"\nCONSOLES=auto\n' \
	raspi_after='CONSOLES="ttyS1,115200"\nCONSOLES="tty0"\n'

# --- Whole boards, as the users have them -------------------------------------------
# Debian's own image on a Pi 3: the hook's command line with console=ttyS1,
# CONSOLES left "auto", enable_uart=1 in its config.txt.
board "Debian's image on a Pi 3" tree=pi3-b layout=bookworm cmdline="$CL_DEBIAN3" config="$DEBIAN_CONF" \
	raspi="$RASPI" units=getty.target.wants/getty@tty1.service status=1 \
	out="$(says fix:$FW ok:$W ok:$FWCONF fix:$RF)"
board "Debian's image on a Pi 3, freed" tree=pi3-b layout=bookworm cmdline="$CL_DEBIAN3" config="$DEBIAN_CONF" \
	raspi="$RASPI" units=getty.target.wants/getty@tty1.service mode=cf status=1 \
	out="$(says fix:$FW ok:$W ok:$FWCONF fix:$RF try:$FW done:$FW try:$RF done:$RF)$NOTICE" \
	runs="$CP_FW;$CP_RF" cmdline_after="$CL_DEBIAN3_FIXED" raspi_after="${RASPI}CONSOLES=\"tty0\"\n" \
	recheck="$(says ok:$FW ok:$W ok:$FWCONF ok:$RF)"
# Raspberry Pi OS on a Pi 4, a getty enabled on the pins, no enable_uart.
PIN_GETTY=getty.target.wants/serial-getty@ttyS0.service
board "Raspberry Pi OS on a Pi 4" tree=pi4-b-rpi layout=bookworm cmdline="$CL_RPIOS" config="$STOCK" \
	units="getty.target.wants/getty@tty1.service,$PIN_GETTY" status=1 out="$(says fix:$FW fix:$W fix:$FWCONF)"
board "Raspberry Pi OS on a Pi 4, freed" tree=pi4-b-rpi layout=bookworm cmdline="$CL_RPIOS" config="$STOCK" \
	units="getty.target.wants/getty@tty1.service,$PIN_GETTY" mode=cf status=1 \
	out="$(says fix:$FW fix:$W fix:$FWCONF try:$FW done:$FW try:$W done:$W try:$FWCONF done:$FWCONF)$NOTICE" \
	err='Removed "/etc/systemd/system/getty.target.wants/serial-getty@ttyS0.service".\n' \
	runs="$CP_FW;systemctl disable serial-getty@ttyS0.service;$CP_FWCONF" cmdline_after="$CL_RPIOS_FIXED" \
	config_after="$STOCK_ON" units_after=getty.target.wants/getty@tty1.service \
	recheck="$(says ok:$FW ok:$W ok:$FWCONF)"
# Raspberry Pi OS on a Pi 5: console=serial0 is the debug header, which
# stays; the pins' uart0 is turned on.
board "Raspberry Pi OS on a Pi 5, freed" tree=pi5-b-rpi layout=bookworm cmdline="$CL_RPIOS" config="$STOCK" \
	mode=cf status=1 out="$(says ok:$FW ok:$W fix:$FWCONF try:$FWCONF done:$FWCONF)$NOTICE" runs="$CP_FWCONF" \
	config_after="$STOCK_PI5_ON" recheck="$(says ok:$FW ok:$W ok:$FWCONF)"
# The repairs' order: the command line, the gettys, config.txt, raspi-firmware;
# a failed one keeps none after it from running.
board "a Pi 3 with everything claimed, config.txt read-only" tree=pi3-b-rpi cmdline="$CL_RPIOS" \
	inittab="$IT_CLAIM" config="$STOCK" raspi='CONSOLES="tty0 ttyS0,115200"\n' UART_TEST_RO=boot mode=cf status=2 \
	out="$(says fix:$C fix:$I fix:$CONF fix:$RF try:$C failed:$C try:$I done:$I try:$CONF failed:$CONF try:$RF \
		done:$RF)$ERRORS" \
	err="cp: cannot create regular file '$C.org': Read-only file system\n$(loud "$(why $C backup "$EXIT1")")cp: cannot create regular file '$CONF.org': Read-only file system\n$(loud "$(why $CONF backup "$EXIT1")")" \
	runs="$CP_BACKUP;$TABLE_RUNS;$CP_CONF;$CP_RF" raspi_after='CONSOLES="tty0"\n'

t_finish
