#!/usr/bin/python3
"""The scenario on one emulated board: boot with the UART claimed by the
kernel command line and by what starts the gettys (init's table on the SysV
boards, systemd's enabled serial getty on the systemd board), free it with
"uart_setup cfr" answered "y", let the board reboot, boot again with the new
first line of the FAT partition's cmdline.txt, find the UART free and use it.

    scenario.py BOARD PARTS DISK WORK

PARTS is what image.sh built, DISK the disk that disk.sh made (it is
changed), WORK a directory for the logs of each boot. Prints one line per
check and the figures; exits with 1 when a check failed.
"""
import os
import sys
import time

from boards import BOARDS, Guest, ext4_entries, ext4_file, fat_file, firmware_line, partitions
from harness import check, consoles, finish, holders, read, repair_lines, shown_repairs, status_lines, \
    systemd_ready, uart_round_trip

# The slowest of the boards (the Pi's, under emulation) boots in about 10 s.
BOOT_TIMEOUT = 180
COMMAND_TIMEOUT = 60

SERIAL_GETTY = "T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"
# The systemd board's serial getty, enabled by a link in getty.target.wants.
SERIAL_UNIT = "serial-getty@ttyAMA0.service"
# What the systemd board's /boot/cmdline.txt says (Raspberry Pi OS's words).
POINTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest", "boot-cmdline.txt")

# Every process that has the UART open, with its command line.
HOLDERS = holders("ttyAMA0")


def report(board, claimed):
    """The tool's report: the command line and the gettys, and on the Pi
    Zero, whose device tree is a Pi's, config.txt too (there is none on its
    disk, and the PL011 is on by default) and the pins' device."""
    subjects = [board.cmdline_path, board.getty_path] + ([board.config_path] if board.config_path else [])
    return status_lines(subjects, claimed, board.tty if board.config_path else None)


def runner(guest, timeout=COMMAND_TIMEOUT):
    return lambda command: guest.run(command, timeout)


def unit_state(guest, unit):
    return guest.run(f"systemctl is-active {unit}", COMMAND_TIMEOUT)[1].strip()


def pointer_check(guest, tag):
    """On the systemd board, with its FAT partition not mounted: the tool
    finds Raspberry Pi OS's /boot/cmdline.txt, which only says where the
    command line has moved, fails its check and changes nothing, even when
    asked to repair."""
    status, output = guest.run("umount /boot/firmware", COMMAND_TIMEOUT)
    check(f"{tag}: /boot/firmware can be unmounted", status == 0, output)
    for mode in ("c", "cf"):
        status, output = guest.run(f"uart_setup {mode} 2>/tmp/uart_setup.err", COMMAND_TIMEOUT)
        errors = guest.run("cat /tmp/uart_setup.err", COMMAND_TIMEOUT)[1]
        check(f"{tag}: without /boot/firmware, uart_setup {mode} fails on the pointer file (status 2)",
              status == 2 and output == "Error checking /boot/cmdline.txt\n"
                                        f"{guest.board.getty_path} seems OK\n"
              and errors == "/boot/cmdline.txt: the kernel command line has moved to "
                            "/boot/firmware/cmdline.txt, which is not there\n",
              f"{status} {output!r} {errors!r}")
    status, output = guest.run("mount /boot/firmware", COMMAND_TIMEOUT)
    check(f"{tag}: /boot/firmware is mounted again", status == 0, output)


def boot_one(board, parts, disk, work, expected_line):
    """Boot 1: the UART is the kernel's console and a getty's terminal;
    the tool says so, frees it and reboots the board."""
    line = firmware_line(disk)
    if board.init == "sysv":
        check("boot 1: the firmware passes the board's first line", line.encode() + b"\n" == expected_line,
              repr(line))
    else:
        # The Pi's firmware names the UART that serial0 stands for.
        check("boot 1: the firmware passes the board's first line, serial0 named ttyAMA0",
              line.encode() + b"\n" == read(board.cmdline_fixture(".kernel")), repr(line))
    guest = Guest(board, parts, board.drive(disk), line, work, "boot1")
    try:
        guest.uart.wait(rb"login: ", BOOT_TIMEOUT)
        login = guest.since_start()
        guest.ready(BOOT_TIMEOUT)
        if board.init == "systemd":
            systemd_ready(runner(guest), runner(guest, BOOT_TIMEOUT), "boot 1")
        check("boot 1: /proc/consoles lists ttyAMA0", "ttyAMA0" in consoles(runner(guest)))
        holders = guest.run(HOLDERS, COMMAND_TIMEOUT)[1]
        # systemd's agetty has the terminal as its standard input ("-"): its
        # arguments do not name it.
        check("boot 1: a getty holds /dev/ttyAMA0",
              "getty" in holders and ("ttyAMA0" in holders or board.init == "systemd"), holders)
        if board.init == "systemd":
            state = unit_state(guest, SERIAL_UNIT)
            check(f"boot 1: {SERIAL_UNIT} is active", state == "active", state)
        status, output = guest.run("uart_setup c", COMMAND_TIMEOUT)
        check("boot 1: uart_setup c finds both claims (status 1)",
              status == 1 and output == report(board, {board.cmdline_path, board.getty_path}),
              f"{status} {output!r}")

        start = len(guest.control.buf)
        began = time.monotonic()
        guest.send("uart_setup cfr")
        guest.control.wait(rb"REBOOT SYSTEM NOW Y/N\?", COMMAND_TIMEOUT, start)
        output = guest.control.buf[start:].replace(b"\r", b"").decode(errors="replace")
        check("boot 1: uart_setup cfr reports both repairs",
              shown_repairs(output) == repair_lines([board.cmdline_path, board.getty_path]), output)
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
        if board.init == "systemd":
            systemd_ready(runner(guest), runner(guest, BOOT_TIMEOUT), "boot 2")
        check("boot 2: /proc/consoles has no ttyAMA0", "ttyAMA0" not in consoles(runner(guest)))
        holders = guest.run(HOLDERS, COMMAND_TIMEOUT)[1]
        check("boot 2: no process has /dev/ttyAMA0 open", holders == "", holders)
        gettys = guest.run("ps -o args | grep '[g]etty.*ttyAMA0'; true", COMMAND_TIMEOUT)[1]
        check("boot 2: init started no getty on ttyAMA0", gettys == "", gettys)
        if board.init == "systemd":
            state = unit_state(guest, SERIAL_UNIT)
            check(f"boot 2: {SERIAL_UNIT} is not active", state != "active", state)
        status, output = guest.run("uart_setup c", COMMAND_TIMEOUT)
        check("boot 2: uart_setup c finds the UART free (status 0)",
              status == 0 and output == report(board, set()), f"{status} {output!r}")
        if board.init == "systemd":
            pointer_check(guest, "boot 2")
        # Raw, so that the host gets the line's bytes as they were written.
        status, output = guest.run("stty -F /dev/ttyAMA0 raw -echo 115200", COMMAND_TIMEOUT)
        check("boot 2: /dev/ttyAMA0 is set raw at 115200 bit/s", status == 0, output)
        uart_round_trip(guest, "ttyAMA0", COMMAND_TIMEOUT, "boot 2")
        guest.send("reboot")
        guest.wait_exit(COMMAND_TIMEOUT)
        return ready
    finally:
        guest.kill()


def main():
    name, parts, disk, work = sys.argv[1:5]
    board = BOARDS[name]
    original_line = read(board.cmdline_fixture())
    if board.init == "sysv":
        original_table = read(os.path.join(parts, "root", "etc", "inittab"))
    else:
        original_wants = sorted(os.listdir(os.path.join(parts, "root", board.getty_path.lstrip("/"))))
    began = time.monotonic()
    login, fixing = boot_one(board, parts, disk, work, original_line)
    ready = boot_two(board, parts, disk, work, read(board.cmdline_fixture(".fixed")))

    (boot, _), (root, _) = partitions(disk)[:2]
    check("the disk: cmdline.txt.org holds the original bytes",
          fat_file(disk, "cmdline.txt.org", boot) == original_line)
    check("the disk: cmdline.txt holds the repaired line",
          fat_file(disk, "cmdline.txt", boot) == read(board.cmdline_fixture(".fixed")))
    if board.init == "sysv":
        check("the disk: /etc/inittab.org holds the original bytes",
              ext4_file(disk, "/etc/inittab.org", root) == original_table)
        check("the disk: /etc/inittab has the serial getty commented out",
              ext4_file(disk, "/etc/inittab", root) == original_table.replace(
                  SERIAL_GETTY.encode(), b"#" + SERIAL_GETTY.encode()))
    else:
        wants = ext4_entries(disk, board.getty_path, root)
        check(f"the disk: {board.getty_path} has lost {SERIAL_UNIT} alone",
              SERIAL_UNIT in original_wants and wants == [w for w in original_wants if w != SERIAL_UNIT],
              f"{original_wants} then {wants}")
        check("the disk: /boot/cmdline.txt still holds the pointer's bytes",
              ext4_file(disk, "/boot/cmdline.txt", root) == read(POINTER))
    print(f"figures {name}: login prompt on ttyAMA0 {login:.1f} s, cfr to qemu's end {fixing:.1f} s, "
          f"second boot to the control shell {ready:.1f} s, scenario {time.monotonic() - began:.1f} s")
    finish(name)


if __name__ == "__main__":
    main()
