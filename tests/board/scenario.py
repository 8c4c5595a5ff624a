#!/usr/bin/python3
"""The scenario on one emulated board: boot with the UART claimed by the
kernel command line and by init's table, free it with "uart_setup cfr"
answered "y", let the board reboot, boot again with the new first line of
/boot/cmdline.txt, find the UART free and use it.

    scenario.py BOARD PARTS DISK WORK

PARTS is what image.sh built, DISK the disk that disk.sh made (it is
changed), WORK a directory for the logs of each boot. Prints one line per
check and the figures; exits with 1 when a check failed.
"""
import os
import re
import sys
import time

from boards import BOARDS, Guest, ext4_file, fat_file, firmware_line, partitions

# The slowest of the boards (the Pi's, under emulation) boots in about 10 s.
BOOT_TIMEOUT = 180
COMMAND_TIMEOUT = 60

SERIAL_GETTY = "T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"

# Every process that has the UART open, with its command line.
HOLDERS = ("for p in /proc/[0-9]*; do ls -l $p/fd 2>/dev/null | grep -q ' /dev/ttyAMA0$' && "
           "echo \"${p#/proc/} $(tr '\\0' ' ' <$p/cmdline)\"; done; true")

failures = []


def check(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def consoles(guest):
    return [line.split()[0] for line in guest.run("cat /proc/consoles", COMMAND_TIMEOUT)[1].splitlines()
            if line.strip()]


def boot_one(board, parts, disk, work, expected_line):
    """Boot 1: the UART is the kernel's console and a getty's terminal;
    the tool says so, frees it and reboots the board."""
    line = firmware_line(disk)
    check("boot 1: the firmware passes the board's first line", line.encode() + b"\n" == expected_line,
          repr(line))
    guest = Guest(board, parts, board.drive(disk), line, work, "boot1")
    try:
        guest.uart.wait(rb"login: ", BOOT_TIMEOUT)
        login = guest.since_start()
        guest.ready(BOOT_TIMEOUT)
        check("boot 1: /proc/consoles lists ttyAMA0", "ttyAMA0" in consoles(guest))
        holders = guest.run(HOLDERS, COMMAND_TIMEOUT)[1]
        check("boot 1: a getty holds /dev/ttyAMA0", "getty" in holders and "ttyAMA0" in holders, holders)
        status, output = guest.run("uart_setup c", COMMAND_TIMEOUT)
        check("boot 1: uart_setup c finds both claims (status 1)",
              status == 1 and output == "Looks like /boot/cmdline.txt needs fixing\n"
                                        "Looks like /etc/inittab needs fixing\n", f"{status} {output!r}")

        start = len(guest.control.buf)
        began = time.monotonic()
        guest.send("uart_setup cfr")
        guest.control.wait(rb"REBOOT SYSTEM NOW Y/N\?", COMMAND_TIMEOUT, start)
        output = guest.control.buf[start:].replace(b"\r", b"").decode(errors="replace")
        repairs = ["Trying to fix /boot/cmdline.txt", "Fix /boot/cmdline.txt seem OK",
                   "Trying to fix /etc/inittab", "Fix /etc/inittab seem OK"]
        shown = [l for l in output.splitlines() if l.startswith(("Trying", "Fix"))]
        check("boot 1: uart_setup cfr reports both repairs", shown == repairs, output)
        guest.send("y")
        status = guest.wait_exit(COMMAND_TIMEOUT)
        check("boot 1: answered y, the board reboots (qemu ends)", status == 0, f"qemu status {status}")
        return login, time.monotonic() - began
    finally:
        guest.kill()


def boot_two(board, parts, disk, work, expected_line):
    """Boot 2, with the new first line: the UART is nobody's, and a program
    on the board can send a line through it."""
    line = firmware_line(disk)
    check("boot 2: the firmware passes the repaired first line", line.encode() + b"\n" == expected_line,
          repr(line))
    guest = Guest(board, parts, board.drive(disk), line, work, "boot2")
    try:
        ready = guest.ready(BOOT_TIMEOUT)
        check("boot 2: /proc/consoles has no ttyAMA0", "ttyAMA0" not in consoles(guest))
        holders = guest.run(HOLDERS, COMMAND_TIMEOUT)[1]
        check("boot 2: no process has /dev/ttyAMA0 open", holders == "", holders)
        gettys = guest.run("ps -o args | grep '[g]etty.*ttyAMA0'; true", COMMAND_TIMEOUT)[1]
        check("boot 2: init started no getty on ttyAMA0", gettys == "", gettys)
        status, output = guest.run("uart_setup c", COMMAND_TIMEOUT)
        check("boot 2: uart_setup c finds the UART free (status 0)",
              status == 0 and output == "/boot/cmdline.txt seems OK\n/etc/inittab seems OK\n",
              f"{status} {output!r}")
        # Raw, so that the host gets the line's bytes as they were written.
        message = f"uart_setup board test {os.getpid()}\n"
        guest.run(f"stty -F /dev/ttyAMA0 raw -echo 115200 && printf '%s\\n' '{message.strip()}' >/dev/ttyAMA0",
                  COMMAND_TIMEOUT)
        try:
            guest.uart.wait(re.escape(message.encode()), COMMAND_TIMEOUT)
        except TimeoutError:
            pass
        check("boot 2: the host reads exactly the line written to /dev/ttyAMA0",
              guest.uart.buf == message.encode(), repr(guest.uart.buf[-300:]))
        guest.send("reboot")
        guest.wait_exit(COMMAND_TIMEOUT)
        return ready
    finally:
        guest.kill()


def main():
    name, parts, disk, work = sys.argv[1:5]
    board = BOARDS[name]
    original_line = read(board.cmdline_fixture())
    original_table = read(os.path.join(parts, "root", "etc", "inittab"))
    began = time.monotonic()
    login, fixing = boot_one(board, parts, disk, work, original_line)
    ready = boot_two(board, parts, disk, work, read(board.cmdline_fixture(".fixed")))

    (boot, _), (root, _) = partitions(disk)[:2]
    check("the disk: cmdline.txt.org holds the original bytes",
          fat_file(disk, "cmdline.txt.org", boot) == original_line)
    check("the disk: cmdline.txt holds the repaired line",
          fat_file(disk, "cmdline.txt", boot) == read(board.cmdline_fixture(".fixed")))
    check("the disk: /etc/inittab.org holds the original bytes",
          ext4_file(disk, "/etc/inittab.org", root) == original_table)
    check("the disk: /etc/inittab has the serial getty commented out",
          ext4_file(disk, "/etc/inittab", root) == original_table.replace(
              SERIAL_GETTY.encode(), b"#" + SERIAL_GETTY.encode()))
    print(f"figures {name}: login prompt on ttyAMA0 {login:.1f} s, cfr to qemu's end {fixing:.1f} s, "
          f"second boot to the control shell {ready:.1f} s, scenario {time.monotonic() - began:.1f} s")
    if failures:
        print(f"{name}: {len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
