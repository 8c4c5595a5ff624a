#!/usr/bin/python3
"""README's first screen, run as written on an emulated Pi: the steps from
its top down to "## The systems it knows" that a user types on the board,
taken from README's code blocks themselves: the package's install (the
arm64 package, built here from the tree as docs/packaging.md builds it and
put in /root on a board that has no uart_setup), "sudo uart_setup cfr"
answered y, the reboot it makes, "uart_setup c" after it, whose last line
names the pins' device, and the port opened as README says: its stty and
echo line (the device named put in for README's), whose hello must arrive on
the pins' qemu serial port, and its cat, which must show what is sent there.

    readme_test.py BOARD PARTS DISK WORK

BOARD is pi4 (Raspberry Pi OS) or pi3 (Debian's image); DISK is made here.
Prints one line per check and the figures; exits with 1 when one failed.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import time

from boards import BOARDS, Guest, firmware
from harness import DEVICE_LINE, check, finish, systemd_ready

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(SOURCE, "README.md")
# Budgets in seconds of qemu's CPU time (boards.Budget).
BOOT_TIMEOUT = 300
COMMAND_TIMEOUT = 120
# How the steps are known among the first screen's lines.
STEPS = {
    "install": r"sudo dpkg -i uart-setup_\S+_arm64\.deb",
    "free": r"sudo uart_setup cfr",
    "check": r"uart_setup c",
    "write": r"stty -F /dev/\S+ .*; echo hello >/dev/\S+",
    "read": r"cat /dev/\S+",
}


def first_screen():
    """The commands of README's first screen, as each code block has them,
    less their comments."""
    with open(README) as f:
        text = f.read()
    screen = text.split("\n## The systems it knows", 1)[0]
    commands = []
    for block in re.findall(r"^```[a-z]*\n(.*?)^```", screen, re.S | re.M):
        for line in block.splitlines():
            line = re.sub(r"\s+#\s.*$", "", line).strip()
            if line:
                commands.append(line)
    return commands


def steps():
    """Each step's command: the first line of the first screen that is
    one, whole."""
    commands = first_screen()
    found = {}
    for name, pattern in STEPS.items():
        found[name] = next((c for c in commands if re.fullmatch(pattern, c)), None)
        check(f"README's first screen has the {name} step", found[name] is not None, commands)
    return found


def package(work):
    """The arm64 package, built from the tree (fleet.py's build)."""
    from fleet import build_package
    # Made anew: the build copies the tree into it.
    shutil.rmtree(work, ignore_errors=True)
    top, seconds = build_package(work)
    debs = glob.glob(os.path.join(top, "uart-setup_*_arm64.deb"))
    if len(debs) != 1:
        print(f"FAIL the package build left {debs}")
        sys.exit(1)
    return debs[0], seconds


def boot(board, parts, disk, work, tag):
    line, dtb = firmware(board, parts, disk, work, tag)
    guest = Guest(board, parts, board.drive(disk), line, work, tag, dtb=dtb)
    ready = guest.ready(BOOT_TIMEOUT)
    systemd_ready(lambda c: guest.run(c, COMMAND_TIMEOUT), lambda c: guest.run(c, BOOT_TIMEOUT), tag)
    return guest, ready


def main():
    name, parts, disk, work = sys.argv[1:5]
    board = BOARDS[name]
    began = time.monotonic()
    os.makedirs(work, exist_ok=True)
    step = steps()
    if None in step.values():
        finish(name)
    deb, built = package(os.path.join(work, "build"))
    check(f"README installs the package built, {os.path.basename(deb)}",
          step["install"] == f"sudo dpkg -i {os.path.basename(deb)}", step["install"])
    overlay = os.path.join(work, "overlay")
    shutil.rmtree(overlay, ignore_errors=True)
    os.makedirs(os.path.join(overlay, "root"))
    shutil.copy(deb, os.path.join(overlay, "root", os.path.basename(deb)))
    subprocess.run(["bash", os.path.join(HERE, "disk.sh"), parts, "none", board.cmdline_fixture(), disk, "128",
                    overlay], check=True)

    guest, ready1 = boot(board, parts, disk, work, "boot1")
    try:
        status, output = guest.run("cd /root && command -v uart_setup", COMMAND_TIMEOUT)
        check("boot 1: the board has no uart_setup yet", status != 0, output)
        status, output = guest.run(step["install"], COMMAND_TIMEOUT)
        check(f"boot 1: {step['install']}", status == 0, output)
        status, output = guest.run("command -v uart_setup", COMMAND_TIMEOUT)
        check("boot 1: uart_setup is installed as /usr/sbin/uart_setup", output.strip() == "/usr/sbin/uart_setup",
              output)
        start = len(guest.control.buf)
        guest.send(f'{step["free"]}; echo "@@CF""R $?@@"')
        asked = guest.control.wait(rb"REBOOT SYSTEM NOW Y/N\?|@@CFR (\d+)@@", COMMAND_TIMEOUT, start)
        check(f"boot 1: {step['free']} frees the port and asks to reboot", asked.group(1) is None,
              guest.control.buf[start:].decode(errors="replace"))
        guest.send("y" if asked.group(1) is None else "reboot")
        status = guest.wait_exit(COMMAND_TIMEOUT)
        check("boot 1: answered y, the board reboots (qemu ends)", status == 0, f"qemu status {status}")
    finally:
        guest.kill()

    guest, ready2 = boot(board, parts, disk, work, "boot2")
    try:
        status, output = guest.run(step["check"], COMMAND_TIMEOUT)
        last = DEVICE_LINE.format("").rstrip("\n")
        named = re.search(rf"^{re.escape(last)}(\S+)\n\Z", output, re.M)
        device = f"/dev/{named.group(1)}" if named else None
        check(f"boot 2: {step['check']} finds the port free (status 0) and names /dev/{board.tty}",
              status == 0 and device == f"/dev/{board.tty}", f"{status} {output!r}")
        device = device or f"/dev/{board.tty}"
        shown = re.search(r"/dev/\S+", step["read"]).group(0)
        write = step["write"].replace(shown, device)
        read = step["read"].replace(shown, device)
        mark = len(guest.uart.buf)
        status, output = guest.run(write, COMMAND_TIMEOUT)
        check(f"boot 2: {write}", status == 0, output)
        try:
            guest.uart.wait(rb"hello\n", COMMAND_TIMEOUT, mark)
            arrived = True
        except TimeoutError:
            arrived = False
        check("boot 2: hello arrives on the pins' serial port", arrived, repr(guest.uart.buf[-200:]))
        mark = len(guest.control.buf)
        guest.send(read)
        # What is sent before cat has the tty open is lost, as on a real
        # port: it is sent again until cat shows it.
        shown_back = False
        for _ in range(COMMAND_TIMEOUT):
            guest.uart.send(b"abcde")
            try:
                guest.control.wait(rb"abcde", 1, mark)
                shown_back = True
                break
            except TimeoutError:
                continue
        check(f"boot 2: {read} shows what arrives on the pins", shown_back,
              guest.control.buf[mark:].decode(errors="replace"))
        # The shell, interactive, drops the rest of a line that Ctrl-C
        # interrupts: the next command shows that it is back.
        guest.control.send(b"\x03")
        try:
            status, _ = guest.run("true", COMMAND_TIMEOUT)
        except TimeoutError:
            status = None
        check(f"boot 2: Ctrl-C ends {read}", status == 0)
        guest.send("reboot")
        guest.wait_exit(COMMAND_TIMEOUT)
    finally:
        guest.kill()
    print(f"figures readme {name}: package built {built:.1f} s, first boot to the control shell {ready1:.1f} s, "
          f"second boot {ready2:.1f} s, the first screen's steps {time.monotonic() - began:.1f} s")
    finish(name)


if __name__ == "__main__":
    main()
