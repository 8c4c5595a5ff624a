#!/bin/bash
# Another process at every file the tool replaces, end to end, on Debian's
# image of a Pi 4 (the command line and config.txt in /boot/firmware, the
# init table, raspi-firmware and raspi-extra-cmdline in /etc/default), each
# file the one that claims the port in its rows:
#   - an editor's save by rename just before the backup (a cp first on the
#     path that saves its source with sed -i, then copies): the file at the
#     name is not the file read, so nothing is replaced and the save stands;
#   - another user's reader holding the file open (sleep <FILE, as nobody):
#     a reader never stands in the way;
#   - a writer's descriptor, open from before the run: the repair refuses,
#     before its backup, and says so;
# each on the file system of the system's own, and with /boot on FAT and
# through FUSE (bindfs), where names cannot be exchanged.
#   writers_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

if ! t_have_trees; then
	t_skip "writers at the boot files (no device trees: bash tests/devicetree/trees.sh build-devicetree)"
	t_finish
fi

CL=/boot/firmware/cmdline.txt
CONF=/boot/firmware/config.txt
I=/etc/inittab
RF=/etc/default/raspi-firmware
EX=/etc/default/raspi-extra-cmdline
EDIT='# saved by an editor\n'

# Each file's bytes, claiming and free, and the claiming bytes repaired.
declare -A CLAIM=(
	[$CL]='console=tty0 console=ttyS1,115200 root=/dev/mmcblk0p2 rw rootwait\n'
	[$I]="$IT_CLAIM"
	[$CONF]='arm_64bit=1\n'
	[$RF]='CONSOLES="auto"\n'
	[$EX]='console=ttyS1,115200 quiet\n'
)
declare -A FREE=(
	[$CL]='console=tty0 root=/dev/mmcblk0p2 rw rootwait\n'
	[$I]="$IT_FREE"
	[$CONF]='enable_uart=1\n'
	[$RF]='CONSOLES="tty0"\n'
	[$EX]='quiet\n'
)
declare -A FIXED=(
	[$CL]='console=tty0  root=/dev/mmcblk0p2 rw rootwait\n'
	[$I]="$IT_FIXED"
	[$CONF]='arm_64bit=1\n[all]\nenable_uart=1\n'
	[$RF]='CONSOLES="tty0"\n'
	[$EX]=' quiet\n'
)
FILES=("$CL" "$I" "$CONF" "$RF" "$EX")

# The check's lines: every file in order, FILE claiming.
checked() {
	local f kinds=()
	for f in "${FILES[@]}"; do
		if [ "$f" = "$1" ]; then kinds+=("fix:$f"); else kinds+=("ok:$f"); fi
	done
	says "${kinds[@]}"
}

#   writer NAME file=FILE how=rename|reader|writer [fs=fat|bindfs]
writer() {
	local name=$1 file path status out err runs
	shift
	t_case "writers: $name"
	t_args file= how= fs= -- "$@"
	file=${T_ARG[file]} path=${T_ARG[file]#/}
	if [ -n "${T_ARG[fs]}" ] && ! t_have_fs "${T_ARG[fs]}"; then
		t_skip "$T_NAME (no ${T_ARG[fs]} here)"
		return
	fi
	t_board pi4-b
	for f in "${FILES[@]}"; do
		if [ "$f" = "$file" ]; then put "${f#/}" "${CLAIM[$f]}"; else put "${f#/}" "${FREE[$f]}"; fi
	done
	local env=(${T_ARG[fs]:+UART_TEST_FS_BOOT=${T_ARG[fs]}})
	case ${T_ARG[how]} in
	rename)
		t_run "${env[@]}" UART_TEST_SED_FIRST="cp $file $file.org" -- cf
		status=2 runs="cp $file $file.org"
		out="$(checked "$file")$(says try:"$file" failed:"$file")$ERRORS"
		err="$file changed during the repair: not changed\n"
		t_has "$path" "${CLAIM[$file]}$EDIT"
		;;
	reader)
		t_run "${env[@]}" UART_TEST_HOLD="r:$file" -- cf
		status=1 runs="cp $file $file.org" err=''
		out="$(checked "$file")$(says try:"$file" done:"$file")$NOTICE"
		t_has "$path" "${FIXED[$file]}"
		t_has "$path.org" "${CLAIM[$file]}"
		;;
	writer)
		t_run "${env[@]}" UART_TEST_HOLD="w:$file" -- cf
		status=2 runs=''
		out="$(checked "$file")$(says try:"$file" failed:"$file")$ERRORS"
		err="$file is open for writing by another process: not changed\n"
		t_has "$path" "${CLAIM[$file]}"
		t_gone "$path.org"
		;;
	*) t_fail "no such other process: ${T_ARG[how]}" ;;
	esac
	# The table moves in by mv; the others have no command but the backup's.
	if [ "$file" = "$I" ] && [ "$status" = 1 ]; then runs+=";mv $I.new $I"; fi
	t_rc "$status"
	t_out "$out$(says port:ttyS1)"
	t_err "$err"
	t_cmd_list "$runs"
	t_gone "$path.new"
	t_end
}

for fs in "" fat bindfs; do
	for file in "${FILES[@]}"; do
		# The files of /etc are not on the boot partition.
		case $file in /boot/*) ;; *) [ -z "$fs" ] || continue ;; esac
		for how in rename reader writer; do
			writer "$how, $file${fs:+, /boot on $fs}" file="$file" how="$how" fs="$fs"
		done
	done
done
t_finish
