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
