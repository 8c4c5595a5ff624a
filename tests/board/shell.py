#!/usr/bin/python3
"""Boots an emulated board with its serial port (ttyAMA0) on this terminal,
as a board on a serial cable: log in as root (no password), run uart_setup.
When the board reboots, it boots again with the first line its cmdline.txt
has then, as the firmware would; once the tool has freed the port, nothing
comes to this terminal any more. Ctrl-A X ends qemu.

    shell.py BOARD PARTS DISK [--kept]
    shell.py --state BOARD DISK

BOARD is raspi0 (the Pi Zero) or systemd (the arm64 board as today's
Raspberry Pi OS). With --kept, DISK is the one an earlier --shell left: what
its cmdline.txt says of the port is told before the boot. --state only
tells it.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from boards import BOARDS, fat_file, firmware_line, partitions

BOARD_NAMES = {"raspi0": "the emulated Pi Zero", "systemd": "the emulated Raspberry Pi OS board"}


def port_state(board, disk):
    """What the disk's FAT partition says of the port, as the firmware reads
    it: ("new", ...) when cmdline.txt is the board's own and no earlier run
    has backed it up, ("freed", ...) when an earlier run has repaired it
    (cmdline.txt has the repaired line, cmdline.txt.org the original),
    ("other", ...) for anything else; then a line that says so."""
    with open(board.cmdline_fixture(), "rb") as f:
        original = f.read()
    with open(board.cmdline_fixture(".fixed"), "rb") as f:
        repaired = f.read()
    boot = partitions(disk)[0][0]
    cmdline = fat_file(disk, "cmdline.txt", boot)
    backup = fat_file(disk, "cmdline.txt.org", boot)
    if cmdline == original and backup is None:
        return "new", ("its port is still claimed, as on a new disk: cmdline.txt is the board's own "
                       "and there is no cmdline.txt.org")
    if cmdline == repaired and backup == original:
        return "freed", ("an earlier run freed its port: cmdline.txt has the repaired first line and "
                         "cmdline.txt.org the board's own")
    if cmdline is None:
        said = "its cmdline.txt cannot be read"
    else:
        first = cmdline.split(b"\n", 1)[0]
        claims = b"ttyAMA0" in first or b"serial0" in first
        own = "the board's own" if cmdline == original else "not the board's own"
        said = f"its cmdline.txt is {own} and its first line {'claims' if claims else 'does not claim'} the port"
    said += ", and there is " + ("a cmdline.txt.org" if backup is not None else "no cmdline.txt.org")
    return "other", "an earlier run changed it: " + said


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


def main():
    if sys.argv[1] == "--state":
        board, disk = BOARDS[sys.argv[2]], sys.argv[3]
        print(" ".join(port_state(board, disk)))
        return 0
    board, parts, disk = BOARDS[sys.argv[1]], sys.argv[2], sys.argv[3]
    kept = sys.argv[4:] == ["--kept"]
    name = BOARD_NAMES[board.name]
    fresh = "bash tests/board/run.sh --shell" + ("" if board.name == "raspi0" else f" {board.name}") + " --fresh"
    if kept:
        print(f"== the disk is the one the last --shell left ({disk}): {port_state(board, disk)[1]}\n"
              f"== to start on a new disk: {fresh}", flush=True)
    with tempfile.TemporaryDirectory(prefix="uart_setup_shell.") as work:
        while True:
            line = firmware_line(disk)
            print(f"== booting {name} with: {line}\n"
                  "== this terminal is its serial port ttyAMA0; Ctrl-A X ends qemu", flush=True)
            qmp = os.path.join(work, "qmp.sock")
            argv = board.argv(parts, line, board.drive(disk)) + [
                "-serial", "mon:stdio", "-qmp", f"unix:{qmp},server=on,wait=off"]
            # The Pi's second serial port, the mini UART, goes nowhere.
            if board.control == "serial":
                argv += ["-serial", "null"]
            reasons = []
            qemu = subprocess.Popen(argv)
            watcher = threading.Thread(target=shutdown_reason, args=(qmp, reasons), daemon=True)
            watcher.start()
            status = qemu.wait()
            watcher.join(5)
            if reasons != ["guest-reset"]:
                print(f"== qemu ended (status {status}); the disk is kept: {disk}")
                return status
            print("== the board rebooted", flush=True)


if __name__ == "__main__":
    sys.exit(main())
