#!/usr/bin/python3
"""Boots the emulated Pi Zero with its serial port (ttyAMA0) on this
terminal, as a board on a serial cable: log in as root (no password), run
uart_setup. When the board reboots, it boots again with the first line its
cmdline.txt has then, as the firmware would; once the tool has freed the
port, nothing comes to this terminal any more. Ctrl-A X ends qemu.

    shell.py PARTS DISK
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from boards import BOARDS, firmware_line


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
    sock.sendall(b'{"execute": "qmp_capabilities"}\n')
    for line in sock.makefile("rb"):
        message = json.loads(line)
        if message.get("event") == "SHUTDOWN":
            reasons.append(message["data"]["reason"])


def main():
    parts, disk = sys.argv[1:3]
    board = BOARDS["raspi0"]
    with tempfile.TemporaryDirectory(prefix="uart_setup_shell.") as work:
        while True:
            line = firmware_line(disk)
            print(f"== booting the emulated Pi Zero with: {line}\n"
                  "== this terminal is its serial port ttyAMA0; Ctrl-A X ends qemu", flush=True)
            qmp = os.path.join(work, "qmp.sock")
            argv = board.argv(parts, line, board.drive(disk)) + [
                "-serial", "mon:stdio", "-serial", "null", "-qmp", f"unix:{qmp},server=on,wait=off"]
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
