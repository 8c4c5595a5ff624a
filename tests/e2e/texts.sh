# shellcheck shell=bash disable=SC2034
# The tool's own lines and a few typical files, shared by the end-to-end tests.
# Bytes are in printf %b notation.

CL_CLAIM='console=ttyAMA0,115200 console=tty1 root=/dev/mmcblk0p2 rootwait\n'
CL_FREE='console=tty1 root=/dev/mmcblk0p2 rootwait\n'
IT_CLAIM='id:2:initdefault:\nT0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n'
IT_FREE='id:2:initdefault:\n#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n'

C_OK='/boot/cmdline.txt seems OK\n'
C_FIX='Looks like /boot/cmdline.txt needs fixing\n'
C_ERR='Error checking /boot/cmdline.txt\n'
I_OK='/etc/inittab seems OK\n'
I_FIX='Looks like /etc/inittab needs fixing\n'
I_ERR='Error checking /etc/inittab\n'

TRY_C='Trying to fix /boot/cmdline.txt\n'
OK_C='Fix /boot/cmdline.txt seem OK\n'
FAIL_C='Fix /boot/cmdline.txt failed\n'
TRY_I='Trying to fix /etc/inittab\n'
OK_I='Fix /etc/inittab seem OK\n'
FAIL_I='Fix /etc/inittab failed\n'
HINT="Did you forget to run this command in 'sudo' mode??\n"
ERRORS='Errors encountered during fixing: exiting\n'
NOTICE='*****\n*****  System seems fixed for uart use by user\n*****  But these changes do not take effect until you reboot!!!\n*****\n'
PROMPT='Uart seems fixed.\nThese changes only go into effect on reboot.\n ****************************\n *                          *\n *  REBOOT SYSTEM NOW Y/N?  *\n *                          *\n ****************************\n'

CP_BACKUP='cp /boot/cmdline.txt /boot/cmdline.txt.org'
CP_TABLE='cp /etc/inittab /etc/inittab.org'
MV_NEW='mv /etc/inittab.new /etc/inittab'
# The table's repair: its backup, then the new table moved into its place.
TABLE_RUNS="$CP_TABLE;$MV_NEW"

# N times the letter a.
a() { printf "%${1}s" "" | tr ' ' a; }

# The lines a run prints about its subjects, each given as KIND:PATH, in
# order: ok, fix, err (the check's), try, done, failed (the repair's, the
# hint after a failure).
#   says KIND:PATH...
says() {
	local item kind path
	for item; do
		kind=${item%%:*} path=${item#*:}
		case $kind in
		ok) printf '%s seems OK\\n' "$path" ;;
		fix) printf 'Looks like %s needs fixing\\n' "$path" ;;
		err) printf 'Error checking %s\\n' "$path" ;;
		try) printf 'Trying to fix %s\\n' "$path" ;;
		done) printf 'Fix %s seem OK\\n' "$path" ;;
		failed) printf 'Fix %s failed\\n%s' "$path" "$HINT" ;;
		*) printf 'says: no kind %s\\n' "$kind" ;;
		esac
	done
}
