#!/usr/bin/python3
"""Boots an emulated board with the serial port of its pins on this
terminal, as a board on a serial cable: log in as root (no password), run
uart_setup. When the board reboots, it boots again after the firmware's
step (the first line its cmdline.txt has then, and on a Pi 3 or 4 the mini
UART on or off as config.txt says); once the tool has freed the port,
nothing comes to this terminal any more. Ctrl-A X ends qemu.

A second way into the board, which does not go through the pins' port, is
on a Unix socket: its instructions are printed before the first boot. Once
the port is freed, that is where to log in, run uart_setup c and read the
port.

    shell.py BOARD PARTS DISK [--kept]
    shell.py --state BOARD DISK
    shell.py --attach SOCKET [--control BOARD]

BOARD is raspi0, systemd, pi3, pi4 or ubuntu (run.sh --help says what each
is).
With --kept, DISK is the one an earlier --shell left: what its cmdline.txt
says of the port is told before the boot. --state only tells it. --attach
joins this terminal to the second way in: a login (a getty), or with
--control the harness's control shell, a root shell that is given echo and
a prompt first; Ctrl-] leaves it, and when the board reboots it waits for
the board to come back.
"""
import json
import os
import re
import select
import shlex
import socket
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import tty

from boards import BOARDS, cmdline_name, config_value, dtb_status, ext4_file, fat_file, firmware, partitions

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_NAMES = {"raspi0": "the emulated Pi Zero", "systemd": "the emulated Raspberry Pi OS board",
               "pi3": "the emulated Pi 3 (Debian's image)", "pi4": "the emulated Pi 4 (Raspberry Pi OS)",
               "ubuntu": "the emulated Pi 4 as Ubuntu lays it out"}
# The speed to read the pins' port at, on every board (image.sh gives the
# Pis' mini UART the clock that makes it work in qemu).
SPEED = 115200
# The login the systemd board's image starts on a second virtio console
# (guest/60-board-login.rules), which only --shell gives it.
LOGIN_RULE = "/etc/udev/rules.d/60-board-login.rules"
# The key that leaves --attach, as telnet's: Ctrl-].
QUIT = b"\x1d"


def port_state(board, disk):
    """What the disk's FAT partition says of the port, as the firmware reads
    it: ("new", ...) when cmdline.txt is the board's own and no earlier run
    has backed it up, ("freed", ...) when an earlier run has repaired it
    (cmdline.txt has the repaired line, cmdline.txt.org the original),
    ("other", ...) for anything else; then a line that says so. On a Pi 3
    or 4 the line also says whether config.txt turns the pins' UART on."""
    with open(board.cmdline_fixture(), "rb") as f:
        original = f.read()
    with open(board.cmdline_fixture(".fixed"), "rb") as f:
        repaired = f.read()
    boot = partitions(disk)[0][0]
    # Where the firmware reads it (Ubuntu's current/cmdline.txt), the lines
    # still saying cmdline.txt.
    at = cmdline_name(disk, board)
    cmdline = fat_file(disk, at, boot)
    backup = fat_file(disk, at + ".org", boot)
    uart = ""
    if board.pi:
        on = config_value(disk, board, "enable_uart", "0") == "1"
        uart = "; config.txt " + ("turns the pins' UART on" if on else "leaves the pins' UART off")
    if cmdline == original and backup is None:
        return "new", ("its port is still claimed, as on a new disk: cmdline.txt is the board's own "
                       "and there is no cmdline.txt.org" + uart)
    if cmdline == repaired and backup == original:
        return "freed", ("an earlier run freed its port: cmdline.txt has the repaired first line and "
                         "cmdline.txt.org the board's own" + uart)
    if cmdline is None:
        said = "its cmdline.txt cannot be read"
    else:
        first = cmdline.split(b"\n", 1)[0]
        claims = any(name.encode() in first for name in ("ttyAMA0", "serial0", board.tty))
        own = "the board's own" if cmdline == original else "not the board's own"
        said = f"its cmdline.txt is {own} and its first line {'claims' if claims else 'does not claim'} the port"
    said += ", and there is " + ("a cmdline.txt.org" if backup is not None else "no cmdline.txt.org")
    return "other", "an earlier run changed it: " + said + uart


def port_recipe(board):
    """How to write and read the pins' port once it is free, as the lines
    say it: two commands, one after the other (what shell_test.py --boot
    runs)."""
    tty = f"/dev/{board.tty}"
    return f"stty -F {tty} {SPEED} raw -echo; echo hello >{tty}", f"cat {tty}"


def second_way(board, sock):
    """How to reach the board without the pins' port, and why that way: the
    lines to print before the boot. The command in them is what
    shell_test.py runs."""
    attach = ["python3", os.path.join(HERE, "shell.py"), "--attach", sock]
    write, read = port_recipe(board)
    read_port = f"{write} writes here, then {read} shows what you type on this terminal (Ctrl-C ends it)"
    if board.control == "virtio":
        what = ("a login on the board's second virtio console, hvc1 (a getty that the board starts when "
                "qemu gives it that console; the first, hvc0, carries the harness's control shell, as in "
                "the board stage): log in as root, no password")
    else:
        attach += ["--control", board.name]
        if board.control == "serial":
            where = ("the Pi Zero's mini UART, ttyS1, qemu's second serial port: the pins carry the PL011, "
                     "ttyAMA0, so freeing the port leaves the mini UART alone")
        else:
            control = "ttyAMA2" if board.name == "pi3" else "ttyAMA1"
            where = (f"the PL011, {control}, qemu's first serial port (Bluetooth's UART on a real "
                     f"Pi {board.pi[2:]}; this board has no Bluetooth): the pins "
                     f"carry the mini UART, {board.tty}, and the tool leaves the PL011 alone")
        what = ("the harness's control shell, a root shell with no login (the board has no virtio console), "
                "on " + where)
    def wrap(text):
        return textwrap.wrap(text, 100, initial_indent="== ", subsequent_indent="== ", break_on_hyphens=False)
    return (wrap(f"A second way in, not through the pins' port: {what}. In another terminal:")
            + ["==     " + shlex.join(attach)]
            + wrap("(Ctrl-] leaves it; it waits for the board through a reboot). After the reboot that frees "
                   f"the port, there: uart_setup c; {read_port}."))


def shell_argv(board, parts, disk, dtb, line, qmp, sock):
    """qemu's command line for --shell: the pins' UART on this terminal,
    the second way in on a Unix socket that qemu serves (and does not wait
    for), qemu's events on its QMP socket."""
    argv = board.argv(parts, line, board.drive(disk), dtb) + [
        "-qmp", f"unix:{qmp},server=on,wait=off",
        "-chardev", f"socket,id=second,path={sock},server=on,wait=off"]
    if board.control == "serial":
        # The Pi Zero: the PL011 (the pins), then the mini UART.
        argv += ["-serial", "mon:stdio", "-serial", "chardev:second"]
    elif board.control == "pl011":
        # A Pi 3 or 4: the PL011 first, then the mini UART (the pins).
        argv += ["-serial", "chardev:second", "-serial", "mon:stdio"]
    else:
        # The virt machine: its PL011 (the pins); on the virtio serial bus
        # hvc0, the control shell, which goes nowhere here, and hvc1.
        argv += ["-serial", "mon:stdio", "-chardev", "null,id=control", "-device", "virtio-serial-pci",
                 "-device", "virtconsole,chardev=control", "-device", "virtconsole,chardev=second"]
    return argv


def shutdown_reason(path, reasons):
    """Reads qemu's events on its QMP socket and keeps why it stopped:
    "guest-reset" when the board rebooted (-no-reboot ends qemu then)."""
    sock = socket.socket(socket.AF_UNIX)
    for _ in range(1000):
        try:
            sock.connect(path)
            break
        except OSError:
            threading.Event().wait(0.01)
    else:
        return
    # qemu may end before this has read its greeting (Ctrl-A X at once): the
    # socket is then reset, and there is no reason to keep.
    try:
        sock.sendall(b'{"execute": "qmp_capabilities"}\n')
        for line in sock.makefile("rb"):
            message = json.loads(line)
            if message.get("event") == "SHUTDOWN":
                reasons.append(message["data"]["reason"])
    except OSError:
        return


def control_setup(name):
    """What --attach types on the control shell to give it echo and a
    prompt, once it has said it has started (then its echo is off, and the
    line does not show), or before the first key typed on a shell that
    started before --attach did. Never as qemu starts: the board would echo
    it as it opens the UART, before the shell turns its echo off. The spaces
    before it are what a UART just opened may lose."""
    return b" " * 32 + f"stty sane; PS1='{name} (control)# '\n".encode()


READY = b"BOARD-CONTROL-READY"


def without_marker(data):
    """What the control shell sent, less the line with which it says it has
    started (the harness's, not the user's): (what to show, what to hold
    back as it may begin that line, whether the line was there)."""
    started = READY in data
    data = re.sub(READY + rb"\r?\n?", b"", data)
    keep = next((n for n in range(min(len(data), len(READY) + 1), 0, -1)
                 if (READY + b"\r\n").startswith(data[-n:])), 0)
    return data[:len(data) - keep], data[len(data) - keep:], started


def attach(path, control=None):
    """Joins this terminal to the Unix socket of the second way in, both
    ways, until Ctrl-] or the end of standard input. A terminal is put in
    raw mode: the board echoes and edits lines. When the board's qemu ends
    (a reboot), waits for the socket to answer again. On the control shell
    (control names the board), gives it echo and a prompt each time it
    starts, or at the first key where it had started already.
    Waits as long as the socket is not there: it may be started before
    run.sh --shell."""
    stdin = sys.stdin.fileno()
    terminal = os.isatty(stdin)
    end = "\r\n" if terminal else "\n"
    setup = control_setup(control) if control else b""

    def say(text):
        os.write(2, f"== {text}{end}".encode())

    saved = termios.tcgetattr(stdin) if terminal else None
    directory = os.path.dirname(os.path.abspath(path))
    try:
        if terminal:
            tty.setraw(stdin)
        said_wait = False
        while True:
            sock = socket.socket(socket.AF_UNIX)
            try:
                # A Unix socket's path is short: it is reached from its
                # directory, which may not be there yet.
                os.chdir(directory)
                sock.connect(os.path.basename(path))
            except OSError:
                sock.close()
                if not said_wait:
                    say("waiting for the board's qemu (run.sh --shell starts it; Ctrl-] leaves)")
                    said_wait = True
                ready, _, _ = select.select([stdin], [], [], 0.2)
                if ready:
                    data = os.read(stdin, 1024)
                    if not data or QUIT in data:
                        return 0
                continue
            said_wait = False
            say(f"attached to {path}: " + ("the control shell (press Enter if no prompt comes)" if control
                                            else "press Enter for a login prompt") + "; Ctrl-] leaves")
            # A login prompt comes again on an empty line; the control shell
            # gets its echo and prompt when it says it has started, or with
            # the first key typed.
            if not control:
                sock.sendall(b"\r")
            due = bool(control)
            held = b""
            while True:
                ready, _, _ = select.select([stdin, sock], [], [])
                if sock in ready:
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        break
                    if control:
                        data, held, started = without_marker(held + data)
                        # The control shell has started (a new boot).
                        if started:
                            sock.sendall(setup)
                            due = False
                    os.write(1, data)
                if stdin in ready:
                    data = os.read(stdin, 1024)
                    if not data or QUIT in data:
                        if data:
                            sock.sendall(data.split(QUIT, 1)[0])
                        sock.close()
                        return 0
                    if due:
                        sock.sendall(setup)
                        due = False
                    sock.sendall(data)
            sock.close()
            say("the board's qemu has ended (a reboot?): waiting for it to come back (Ctrl-] leaves)")
            said_wait = True
    finally:
        if terminal:
            termios.tcsetattr(stdin, termios.TCSADRAIN, saved)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--state":
        board, disk = BOARDS[sys.argv[2]], sys.argv[3]
        print(" ".join(port_state(board, disk)))
        return 0
    if sys.argv[1] == "--attach":
        if len(sys.argv) == 3:
            return attach(sys.argv[2])
        if len(sys.argv) == 5 and sys.argv[3] == "--control" and sys.argv[4] in BOARDS:
            return attach(sys.argv[2], sys.argv[4])
        sys.exit(__doc__)
    board = BOARDS[sys.argv[1]]
    parts, disk = (os.path.abspath(path) for path in sys.argv[2:4])
    kept = sys.argv[4:] == ["--kept"]
    name = BOARD_NAMES[board.name]
    fresh = "bash tests/board/run.sh --shell" + ("" if board.name == "raspi0" else f" {board.name}") + " --fresh"
    if kept:
        print(f"== the disk is the one the last --shell left ({disk}): {port_state(board, disk)[1]}\n"
              f"== to start on a new disk: {fresh}", flush=True)
        root = partitions(disk)[1][0]
        if board.control == "virtio" and ext4_file(disk, LOGIN_RULE, root) is None:
            print("== this disk was made before the board had a login on hvc1: no second way in on it; "
                  f"{fresh} gives one", flush=True)
    # The second way in beside the disk, the same from one boot and one
    # --shell to the next; qemu is given it relative to its directory, as a
    # Unix socket's path is short.
    sock = os.path.join(os.path.dirname(disk), f"{board.name}.sock")
    with tempfile.TemporaryDirectory(prefix="uart_setup_shell.") as work:
        boot = 0
        while True:
            # Said again after each reboot: the first boot's kernel messages
            # on this terminal push the lines out of sight, the next boot's
            # (the port freed) no longer.
            print("\n".join(second_way(board, sock)), flush=True)
            boot += 1
            line, dtb = firmware(board, parts, disk, work, f"boot{boot}")
            print(f"== booting {name} with: {line}\n"
                  f"== this terminal is the serial port on its pins, {board.tty}; Ctrl-A X ends qemu", flush=True)
            if board.pi and dtb_status(dtb) != "okay":
                print(f"== config.txt leaves the mini UART, {board.tty}, off in this boot (no enable_uart=1): "
                      "nothing comes to this terminal; log in through the second way in", flush=True)
            qmp = os.path.join(work, "qmp.sock")
            reasons = []
            qemu = subprocess.Popen(shell_argv(board, parts, disk, dtb, line, qmp, os.path.basename(sock)),
                                    env=board.environment(parts), cwd=os.path.dirname(sock))
            watcher = threading.Thread(target=shutdown_reason, args=(qmp, reasons), daemon=True)
            watcher.start()
            status = qemu.wait()
            watcher.join(5)
            if reasons != ["guest-reset"]:
                print(f"== qemu ended (status {status}); the disk is kept: {disk}")
                return status
            print("== the board rebooted", flush=True)
            # The last boot's device tree is not needed again.
            if dtb.startswith(work):
                os.unlink(dtb)


if __name__ == "__main__":
    sys.exit(main())
