#!/bin/bash
# What another user or program may leave or do on a board, end to end, each
# in the one situation where it matters: a link at the command line or at a
# backup's name, a default ACL on the boot directories, a lock held on the
# boot directory, a child the tool inherited, a FIFO or a device where a boot
# file should be, a unit name of the longest length, the tool as the init of
# a PID namespace, a repair whose look at the file cannot be made, a .wants
# directory that cannot be read twice, a long table line, the files a run
# leaves open, a write that blocks when a signal comes, and memory that a
# run reads before it is set (valgrind).
#   hostile_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"
source "$T_HERE/rows.sh"

WRAP=$T_HERE/wrap.sh

# --- A link at the command line -----------------------------------------------------
# The repair edits the file the link points to: its backup and its new version
# beside that file, the link left as it is, and the repair reported done only
# when that file is.
#   linked NAME layout=old|bookworm target=PATH (in the case, as the link names it)
linked() {
	local name=$1 path
	shift
	t_args layout=old target= -- "$@"
	t_case "a link at the command line: $name"
	path=boot/cmdline.txt
	if [ "${T_ARG[layout]}" = bookworm ]; then
		path=boot/firmware/cmdline.txt
		t_dir run/systemd/system
		t_dir "${W#/}"
	fi
	t_file "${T_ARG[target]#/}" "$CL_CLAIM"
	t_link "$path" "${T_ARG[target]}"
	t_file etc/inittab "$IT_FREE"
	t_run -- cf
	t_rc 1
	if [ "${T_ARG[layout]}" = bookworm ]; then
		t_out "Looks like /$path needs fixing\n$W seems OK\nTrying to fix /$path\nFix /$path seem OK\n$NOTICE"
	else
		t_out "$C_FIX$I_OK$TRY_C$OK_C$NOTICE"
	fi
	t_err ''
	t_cmds "cp ${T_ARG[target]} ${T_ARG[target]}.org"
	[ "$(readlink "$T_DIR/$path")" = "${T_ARG[target]}" ] || t_fail "the link at /$path is gone"
	t_has "${T_ARG[target]#/}" "$CL_FIXED"
	t_has "${T_ARG[target]#/}.org" "$CL_CLAIM"
	t_gone "$path.org"
	t_gone "${T_ARG[target]#/}.new"
	t_end
}
linked "the old layout" target=/boot/cmdline-real.txt
linked "Bookworm's" layout=bookworm target=/boot/firmware/cmdline-real.txt
linked "to another directory" target=/boot/current/cmdline.txt

# A target whose path the shell would read as more than a word: no command runs.
t_case "a link at the command line: a target with a blank"
t_file "boot/my cmdline.txt" "$CL_CLAIM"
t_link boot/cmdline.txt "/boot/my cmdline.txt"
t_file etc/inittab "$IT_FREE"
t_run -- cf
t_rc 2
t_out "$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS"
t_cmds
t_has "boot/my cmdline.txt" "$CL_CLAIM"
t_end

# --- A link at a backup's name --------------------------------------------------------
# Put there by someone who may write the boot directory: the copy must not
# write through it, over the file it points to.
for target in /etc/shadow shadow-elsewhere; do
	t_case "a link at the backup's name, to $target"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_file etc/shadow 'root:secret:19000:0:99999:7:::\n'
	t_file boot/shadow-elsewhere 'keep me\n'
	t_link boot/cmdline.txt.org "$target"
	t_link etc/inittab.org /etc/shadow
	t_run -- cf
	t_rc 1
	t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
	t_has etc/shadow 'root:secret:19000:0:99999:7:::\n'
	t_has boot/shadow-elsewhere 'keep me\n'
	[ ! -L "$T_DIR/boot/cmdline.txt.org" ] || t_fail "/boot/cmdline.txt.org is still a link"
	t_has boot/cmdline.txt.org "$CL_CLAIM"
	t_has etc/inittab.org "$IT_CLAIM"
	t_end
done

# --- A default ACL on the boot directories ----------------------------------------------
# It would give the new files, and the backups that cp makes, to another
# user: each ends with exactly the old file's mode and no ACL.
t_case "a default ACL on /boot and /etc"
if ! command -v setfacl >/dev/null 2>&1 || ! command -v getfacl >/dev/null 2>&1; then
	t_skip "$T_NAME (setfacl and getfacl, of the acl package, are not installed)"
else
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	chmod 0644 "$T_DIR/boot/cmdline.txt" "$T_DIR/etc/inittab"
	if ! setfacl -d -m u:65534:rwx "$T_DIR/boot" "$T_DIR/etc"; then
		t_skip "$T_NAME (the file system of $T_DIR has no ACLs)"
	else
		t_run -- cf
		t_rc 1
		printf 'user::rw-\ngroup::r--\nother::r--\n\n' >"$T_DIR/expected"
		for f in boot/cmdline.txt boot/cmdline.txt.org etc/inittab etc/inittab.org; do
			getfacl -cnp "$T_DIR/$f" >"$T_DIR/acl" 2>/dev/null
			t_cmp "the ACL of /$f" "$T_DIR/acl" "$T_DIR/expected"
			[ "$(stat -c %a "$T_DIR/$f" 2>&1)" = 644 ] || t_fail "/$f has mode $(stat -c %a "$T_DIR/$f" 2>&1), expected 644"
		done
	fi
	t_end
fi

# --- A lock on the boot directory ------------------------------------------------------
# Any user may flock the boot directory, where the lock once was: no fixing
# run waits for that. The run's lock is its own file in root's /run.
t_case "another user's lock on /boot"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_FREE"
hold_flock "$T_DIR/boot"
t_run -- cf
let_go
t_rc 1
t_out "$C_FIX$I_OK$TRY_C$OK_C$NOTICE"
t_err ''
t_end

# --- A child inherited at the tool's start ----------------------------------------------
# As after sh -c 'sleep 600 & exec uart_setup cf': that child is not the
# tool's to wait for. Here it waits until the run is over, so that a run that
# waited for it would hang (and be stopped by the harness's watchdog).
t_case "a child inherited at the tool's exec"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
mkfifo "$T_DIR/gate"
t_run UART_TEST_EMULATOR="$T_HERE/inherit_run.sh $T_DIR/gate -- $T_EMULATOR" -- cf
exec 7<>"$T_DIR/gate"
printf 'go\n' >&7
exec 7>&-
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
t_has boot/cmdline.txt "$CL_FIXED"
t_has etc/inittab "$IT_FIXED"
t_end

# --- What stands where a boot file should be ---------------------------------------------
# A FIFO, a device: a boot file must be a regular file. The check does not
# hang on it, nor read it forever: it fails, and nothing is changed.
#   not_a_file NAME PATH KIND(fifo|zero) MODE
not_a_file() {
	t_case "not a file: $1"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	rm -f "$T_DIR/$2"
	case $3 in
	fifo) mkfifo "$T_DIR/$2" ;;
	zero) ln -s /dev/zero "$T_DIR/$2" ;;
	esac
	t_run -- "$4"
	t_rc 2
	if [ "$2" = boot/cmdline.txt ]; then t_out "$C_ERR$I_FIX"; else t_out "$C_FIX$I_ERR"; fi
	t_cmds
	t_gone boot/cmdline.txt.org
	t_gone etc/inittab.org
	t_end
}
for mode in c cf; do
	not_a_file "a FIFO at the command line, $mode" boot/cmdline.txt fifo "$mode"
	not_a_file "a FIFO at the table, $mode" etc/inittab fifo "$mode"
	not_a_file "/dev/zero as the table, $mode" etc/inittab zero "$mode"
done

# --- A claiming unit name of the longest length -------------------------------------------
# 255 bytes, the longest a file name may be: it claims, and is disabled.
long_unit="serial-getty@ttyAMA0$(a $((255 - 28))).service"
t_case "a unit name of 255 bytes"
[ ${#long_unit} = 255 ] || t_fail "the name has ${#long_unit} bytes"
t_dir run/systemd/system
t_file boot/firmware/cmdline.txt "$CL_FREE"
t_link "${W#/}/$long_unit" /lib/systemd/system/serial-getty@.service
t_run -- cf
t_rc 1
t_out "$FW seems OK\nLooks like $W needs fixing\nTrying to fix $W\nFix $W seem OK\n$NOTICE"
t_cmds "systemctl disable $long_unit"
t_end

# --- The tool as the init of a PID namespace -----------------------------------------------
# A container's init ignores a signal whose action is the default: the run
# interrupted by Ctrl-C (sent to the tool, the namespace's process 1) must
# still end with the status a shell gives a process ended by it.
# (The native build's alone: qemu-user, as a namespace's init, cannot end
# itself by the guest's signal, and waits forever.)
if [ -n "$T_EMULATOR" ]; then
	:
elif ! unshare --pid --fork true 2>/dev/null; then
	t_skip "the init of a PID namespace, interrupted (no PID namespace here)"
else
	t_case "the init of a PID namespace, interrupted"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_FREE"
	t_run UART_TEST_EMULATOR="$WRAP unshare --pid --fork -- $T_EMULATOR" UART_TEST_INTR="$CP_BACKUP" \
		UART_TEST_INTR_TARGET=1 -- cf
	t_rc 130
	t_out "$C_FIX$I_OK$TRY_C$FAIL_C$HINT"
	t_has boot/cmdline.txt "$CL_CLAIM"
	t_end
fi

# --- A process that holds the command line open for writing -----------------------------------
# As an editor that opened it to append: a write it makes after the new
# file has taken the name would go to the old one, which the repair then
# removes. The repair refuses before anything is done, with no backup; a
# reader, another user's, never stands in the way.
t_case "another process holds the command line open for writing"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_FREE"
exec 8>>"$T_DIR/boot/cmdline.txt"
# The tool itself does not get the descriptor.
t_run -- cf 8>&-
exec 8>&-
t_rc 2
t_out "$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS"
t_err "$HELD"
t_cmds
t_has boot/cmdline.txt "$CL_CLAIM"
t_gone boot/cmdline.txt.org
t_gone boot/cmdline.txt.new
t_end

t_case "another process holds the command line open for reading"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_FREE"
exec 8<"$T_DIR/boot/cmdline.txt"
t_run -- cf 8<&-
exec 8<&-
t_rc 1
t_out "$C_FIX$I_OK$TRY_C$OK_C$NOTICE"
t_err ''
t_cmds "$CP_BACKUP"
t_has boot/cmdline.txt "$CL_FIXED"
t_end

# --- Faults in the repair's own calls ------------------------------------------------------
if ! t_have_strace; then
	t_skip "faults in the repair's calls (strace is not installed)"
else
	# The last look at the command line before it is replaced cannot be
	# made: the repair does not go on as if it had seen it unchanged. The
	# backup is opened to be made the file's own, to be compared with the
	# file once made, then for that look.
	t_case "the look before the rename cannot open the backup"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_FREE"
	t_run UART_TEST_STRACE="-o /dev/null -P /boot/cmdline.txt.org -e trace=openat -e inject=openat:error=EACCES:when=3" -- cf
	t_rc 2
	t_out "$C_FIX$I_OK$TRY_C$FAIL_C$HINT$ERRORS"
	t_err "$(why /boot/cmdline.txt compare 'Permission denied')"
	t_cmds "$CP_BACKUP"
	t_has boot/cmdline.txt "$CL_CLAIM"
	t_gone boot/cmdline.txt.new
	t_end

	# The units' directory read once by the check, then again by the repair,
	# which cannot open it the second time: refused, the repair fails; gone,
	# nothing is enabled there any more.
	#   wants_again NAME ERRNO STATUS OUT
	wants_again() {
		t_case "getty.target.wants opened again by the repair: $1"
		t_dir run/systemd/system
		t_file boot/firmware/cmdline.txt "$CL_FREE"
		t_link "${W#/}/$AMA" /lib/systemd/system/serial-getty@.service
		t_run UART_TEST_STRACE="-o /dev/null -P $W -e trace=openat -e inject=openat:error=$2:when=2" -- cf
		t_rc "$3"
		t_out "$4"
		t_end
	}
	wants_again "refused" EACCES 2 "$FW seems OK\nLooks like $W needs fixing\nTrying to fix $W\nFix $W failed\n$HINT$ERRORS"
	wants_again "gone" ENOENT 1 "$FW seems OK\nLooks like $W needs fixing\nTrying to fix $W\nFix $W seem OK\n$NOTICE"
fi

# --- A long table line before the claiming one -----------------------------------------------
for len in 1022 1023 2045 2046 3000; do
	t_case "a table line of $len characters before the claiming one"
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$(a "$len")\nT0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"
	t_run -- cf
	t_rc 1
	t_out "$C_OK$I_FIX$TRY_I$OK_I$NOTICE"
	t_has etc/inittab "$(a "$len")\n#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"
	t_run -- c
	t_rc 0
	t_end
done

# --- The files a run opens are closed again ---------------------------------------------------
# Traced, every descriptor the tool itself opens (files, directories, the
# lock) is closed before it ends, and few are open at once.
if ! t_have_strace || ! command -v python3 >/dev/null 2>&1; then
	t_skip "the files a run leaves open (strace and python3 are needed)"
else
	for layout in old bookworm; do
		t_case "every file closed again: $layout"
		if [ "$layout" = bookworm ]; then
			t_dir run/systemd/system
			t_file boot/firmware/cmdline.txt "$CL_CLAIM"
			t_link "${W#/}/$AMA" /lib/systemd/system/serial-getty@.service
		else
			t_file boot/cmdline.txt "$CL_CLAIM"
			t_file etc/inittab "$IT_CLAIM"
		fi
		t_run UART_TEST_STRACE="-o $T_DIR/trace -e trace=open,openat,close,dup,dup2,dup3,fcntl" -- cf
		t_rc 1
		# A case left out (UART_SETUP_CASE) ran no tool, and left no trace.
		[ "$T_OUT_OF_CASE" = 0 ] && python3 - "$T_DIR/trace" >"$T_DIR/fds" <<'PY' || [ "$T_OUT_OF_CASE" = 1 ] || t_fail "$(cat "$T_DIR/fds")"
import re, sys
live, peak = {}, 0
for line in open(sys.argv[1]):
    m = re.match(r'(\w+)\((.*)\)\s+= (-?\d+)', line)
    if not m:
        continue
    call, args, ret = m.group(1), m.group(2), int(m.group(3))
    if call in ("open", "openat", "dup", "dup2", "dup3") or (call == "fcntl" and "F_DUPFD" in args):
        if ret >= 0:
            live[ret] = line.strip()
    elif call == "close" and ret == 0:
        live.pop(int(args.split(",")[0]), None)
    peak = max(peak, len(live))
left = {fd: what for fd, what in live.items() if fd > 2}
if left:
    print("left open at the end: " + "; ".join(left.values()))
    sys.exit(1)
if peak > 6:
    print(f"{peak} files open at once")
    sys.exit(1)
PY
		t_end
	done
fi

# --- A write to standard output that blocks when the signal comes ---------------------------
# Standard output a pipe that is full: the run's first write blocks, a
# hang-up comes meanwhile, and the write must go on after the handler (the
# handler is installed with SA_RESTART), losing no line. Under an emulator
# the process that waits in the write is the emulator, which hands the
# signal to the tool's handler and restarts the write as the kernel would.
if ! command -v python3 >/dev/null 2>&1; then
	t_skip "a write blocked when a hang-up comes (python3 is needed)"
else
	t_case "a write to a full pipe, a hang-up meanwhile"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	: >"$T_DIR/log"
	timeout -k 5 "$T_WATCHDOG" env UART_TEST_BIN="$T_BIN" UART_TEST_EMULATOR="$T_EMULATOR" UART_TEST_STUBS="$T_HERE/stubs" \
		UART_TEST_LOG="$T_DIR/log" python3 "$T_HERE/blocked_write.py" HUP "${SANDBOX_NS[@]}" "$T_HERE/inner.sh" \
		"$T_DIR" uart_setup cf >"$T_DIR/stdout" 2>"$T_DIR/stderr"
	# The hang-up is noted before the backup copy: the repair is not made.
	t_out "$C_FIX$I_FIX$TRY_C$FAIL_C$HINT@@ blocked=True status=-1\n"
	t_cmds
	t_has boot/cmdline.txt "$CL_CLAIM"
	t_end
fi

# --- Memory read before it is set -------------------------------------------------------------
# A signal set, a spawn's attributes: under valgrind, every byte the tool
# hands the kernel or reads has been set. (The sanitizers do not see this.)
# valgrind runs this machine's binaries: a board's, under an emulator, is
# the same code, and these cases are the native build's alone.
# The sanitizers' runtime and valgrind cannot share a process: a sanitized
# build has the sanitizers' own checks instead.
if [ -n "$T_EMULATOR" ] || grep -qa __asan_init "$T_BIN"; then
	:
elif ! command -v valgrind >/dev/null 2>&1; then
	t_skip "memory read before it is set (valgrind is needed)"
else
	for mode in cf cfr; do
		t_case "valgrind: a $mode run sets all it reads"
		t_file boot/cmdline.txt "$CL_CLAIM"
		t_file etc/inittab "$IT_CLAIM"
		t_run UART_TEST_EMULATOR="$WRAP --plain valgrind -q --error-exitcode=99 --log-file=$T_DIR/valgrind --" --in 'n\n' \
			-- "$mode"
		t_rc 1
		[ ! -s "$T_DIR/valgrind" ] || t_fail "valgrind: $(head -n 20 "$T_DIR/valgrind")"
		t_end
	done
fi

t_finish
