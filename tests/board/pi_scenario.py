#!/usr/bin/python3
"""The scenario on an emulated Pi 3 or Pi 4, whose pins' UART is the mini
UART, with the firmware's step played before each boot (the command line's
file found through config.txt, serial0 named, the mini UART on or off from
config.txt's enable_uart) and the control shell on the PL011, so that the
pins' UART is the board's own. The boards run Debian 13's (trixie) kernel
and systemd 257, whose getty generator starts a serial getty for each
serial console= word: no image enables one.

pi3, Debian's own image: the command line that raspi-firmware's kernel hook
wrote (console=ttyS1,115200, a getty there from systemd's generator) and
/etc/default/raspi-firmware with CONSOLES unset ("auto") claim the port;
config.txt has enable_uart=1. Boot 1: the hook, run on the board, writes
the same files again; uart_setup c names the command line and
/etc/default/raspi-firmware; uart_setup cfr frees both and, answered y,
reboots the board. The update's boot: the repaired files are checked, and
the package's hooks run as a kernel update and an initramfs update run
them: each writes cmdline.txt anew, with no UART console. Boot 2, with that
line: no console and no getty on ttyS1, uart_setup c exits 0, a line goes
through the port both ways.

pi4, Raspberry Pi OS: console=serial0,115200 (ttyS0 once the firmware has
named it), config.txt without enable_uart, so the port is off and the
generator's getty has no tty. Boot 1: uart_setup c names the command line
and config.txt; uart_setup cf repairs both (the files are checked on the
board); reboot. Boot 2: the port is on, /dev/serial0 is ttyS0, no console
or getty on it, uart_setup c exits 0, a line goes through both ways.

ubuntu, the Pi 4 as Ubuntu 25.10 lays out its boot partition: config.txt
at the root with os_prefix=current/ (new/ for a tryboot), the command line
current/cmdline.txt, console=serial0,115200 ... panic=10, and an update's
trial pending in new/ with its own copy; enable_uart=1. Boot 1: the
firmware takes current/'s line; a getty from the generator holds ttyS0;
uart_setup c names current/cmdline.txt and new/cmdline.txt; uart_setup cfr
frees both and, answered y, reboots. Boot 2: current/'s repaired line, no
console or getty on ttyS0, uart_setup c exits 0, a line goes through both
ways; new/ is repaired too, so that the trial does not bring the console
back.

    pi_scenario.py BOARD PARTS DISK WORK

Prints one line per check and the figures; exits with 1 when a check failed.
"""
import os
import re
import sys
import time

from boards import BOARDS, Guest, cmdline_name, dtb_status, ext4_entries, ext4_file, fat_file, firmware, partitions
from harness import check, consoles, digest, finish, holders, read, repair_lines, shown_repairs, status_lines, \
    systemd_ready, uart_round_trip

# Budgets in seconds of qemu's CPU time (boards.Budget).
BOOT_TIMEOUT = 300
COMMAND_TIMEOUT = 120

# What the device tree's model begins with.
MODELS = {"pi3": "Raspberry Pi 3", "pi4": "Raspberry Pi 4", "ubuntu": "Raspberry Pi 4"}
# The mini UART's node, as sysfs names its device.
MINI_UART = {"pi3": "3f215040.serial", "pi4": "fe215040.serial", "ubuntu": "fe215040.serial"}
WANTS = "/etc/systemd/system/getty.target.wants"
CONFIG = "/boot/firmware/config.txt"
DEFAULTS = "/etc/default/raspi-firmware"
# Ubuntu's pending trial: the set [tryboot] names.
TRIAL = "/boot/firmware/new/cmdline.txt"
# raspi-firmware's hooks as a kernel package's postinst and update-initramfs
# run them.
HOOKS = {
    "kernel": "DEB_MAINT_PARAMS=configure run-parts --report --exit-on-error --arg={version} "
              "--arg=/boot/vmlinuz-{version} /etc/kernel/postinst.d",
    "initramfs": "run-parts --report --exit-on-error --arg={version} --arg=/boot/initrd.img-{version} "
                 "/etc/initramfs/post-update.d",
}


class Board:
    """A boot's guest with the budgets of its board."""

    def __init__(self, board, guest):
        self.board = board
        self.guest = guest

    def run(self, command):
        return self.guest.run(command, COMMAND_TIMEOUT)

    def long_run(self, command):
        return self.guest.run(command, BOOT_TIMEOUT)

    def out(self, command):
        return self.run(command)[1]

    def file(self, path):
        """A file's digest on the board, None when it cannot be read: one
        line back through the control shell. The disk is read whole after
        the boots."""
        status, output = self.run(f"sha256sum <{path}")
        if status != 0:
            return None
        return output.split()[0]


def port_device(pi):
    """What the pins' tty is on the board: the device behind it in sysfs."""
    return pi.out(f"readlink -f /sys/class/tty/{pi.board.tty}/device; true").strip()


def is_mini_uart(board, device):
    return re.search(rf"/{re.escape(MINI_UART[board.name])}(/|$)", device) is not None


def generator_getty(pi, board):
    """Boot 1 where the command line names the pins' console: it is the
    mini UART, and systemd's generator has started a getty on it."""
    tty = board.tty
    check(f"boot 1: /proc/consoles lists {tty}", tty in consoles(pi.run))
    device = port_device(pi)
    check(f"boot 1: {tty} is the mini UART", is_mini_uart(board, device), device)
    state = pi.out(f"systemctl is-active serial-getty@{tty}.service").strip()
    check(f"boot 1: systemd's generator has started serial-getty@{tty}.service", state == "active", state)
    held = pi.out(holders(tty))
    check(f"boot 1: a getty holds /dev/{tty}", "getty" in held, held)


def subjects(board):
    """The tool's subjects on the board, in its order: the command line
    (and on Ubuntu the trial's), the gettys, config.txt and, on Debian's
    image, /etc/default/raspi-firmware (Raspberry Pi OS and Ubuntu have
    none: no line for it)."""
    names = [board.cmdline_path] + ([TRIAL] if board.name == "ubuntu" else []) + [WANTS, CONFIG]
    return names + ([DEFAULTS] if board.name == "pi3" else [])


def lines(board, claimed):
    return status_lines(subjects(board), claimed, board.tty)


def start(board, parts, disk, work, tag, line_wanted, status_wanted):
    line, dtb = firmware(board, parts, disk, work, re.sub(r"[^a-z0-9]", "", tag))
    check(f"{tag}: the firmware passes {line_wanted[1]}", line == line_wanted[0], repr(line))
    status = dtb_status(dtb)
    check(f"{tag}: the firmware's device tree has the mini UART {status_wanted}", status == status_wanted, status)
    guest = Guest(board, parts, board.drive(disk), line, work, re.sub(r"[^a-z0-9]", "", tag), dtb=dtb)
    pi = Board(board, guest)
    ready = guest.ready(BOOT_TIMEOUT)
    systemd_ready(pi.run, pi.long_run, tag)
    model = pi.out("tr -d '\\0' </sys/firmware/devicetree/base/model")
    check(f"{tag}: the board is a {MODELS[board.name]} ({model})", model.startswith(MODELS[board.name] + " "), model)
    return pi, ready


def divisor(uartclk, baud):
    """The divisor the kernel's 8250 driver writes for a speed (rounded to
    the closest)."""
    return (uartclk + 8 * baud) // (16 * baud)


def speed(uartclk):
    """A speed for the line through qemu's mini UART, which has no divisor
    latch: the divisor's high byte lands in its interrupt enable register,
    where bit 1 left on keeps the transmitter's interrupt asserted, unseen
    by the kernel, which then does nothing else, and bit 0 is the receive
    interrupt. The first of the usual speeds whose divisor sets bit 0 alone
    (image.sh gives the mini UART the clock of enable_uart=1, with which
    115200 does)."""
    for baud in (115200, 57600, 38400, 230400, 9600):
        if divisor(uartclk, baud) >> 8 & 3 == 1:
            return baud
    raise RuntimeError(f"no speed fits a mini UART clocked at {uartclk} Hz")


def through_port(pi, tag):
    """The pins' tty set raw at its speed, then a line through it both
    ways. Before the board's line may come the low byte of each divisor the
    kernel set on opening the tty (9600, a tty's first speed) and for stty's
    speed: qemu's mini UART, with no divisor latch, sends them; nothing else
    may."""
    tty = pi.board.tty
    uartclk = int(pi.out(f"cat /sys/class/tty/{tty}/uartclk"))
    baud = speed(uartclk)
    status, output = pi.run(f"stty -F /dev/{tty} raw -echo {baud}")
    check(f"{tag}: /dev/{tty} is set raw at {baud} bit/s", status == 0, output)
    latch = {divisor(uartclk, 9600) & 0xFF, divisor(uartclk, baud) & 0xFF}
    uart_round_trip(pi.guest, tty, COMMAND_TIMEOUT, tag, lambda ahead: all(byte in latch for byte in ahead))


def cfr(pi, tag, repaired):
    """uart_setup cfr, answered y: it reports the repairs, asks, and the
    board reboots. Returns the seconds from the command to qemu's end."""
    guest = pi.guest
    start_at = len(guest.control.buf)
    began = time.monotonic()
    # A run that ends without asking says its status.
    guest.send('uart_setup cfr; echo "@@CF""R $?@@"')
    asked = guest.control.wait(rb"REBOOT SYSTEM NOW Y/N\?|@@CFR (\d+)@@", COMMAND_TIMEOUT, start_at)
    output = guest.control.buf[start_at:].replace(b"\r", b"").decode(errors="replace")
    check(f"{tag}: uart_setup cfr reports the repairs and asks",
          asked.group(1) is None and shown_repairs(output) == repair_lines(repaired), output)
    if asked.group(1) is not None:
        guest.send("reboot")
    else:
        guest.send("y")
    status = guest.wait_exit(COMMAND_TIMEOUT)
    check(f"{tag}: answered y, the board reboots (qemu ends)", status == 0, f"qemu status {status}")
    return time.monotonic() - began


def pi3_boot_one(board, parts, disk, work, version):
    original = read(board.cmdline_fixture())
    config = read(os.path.join(parts, "firmware", "config.txt"))
    pi, ready = start(board, parts, disk, work, "boot 1", (original.decode().split("\n")[0], "the hook's line"),
                      "okay")
    guest = pi.guest
    try:
        generator_getty(pi, board)
        # The boot partition is what the package's hook writes: running it
        # again changes no byte.
        status, output = pi.run(HOOKS["kernel"].format(version=version))
        check("boot 1: raspi-firmware's kernel hook runs", status == 0, output)
        check("boot 1: the hook writes the same cmdline.txt again", pi.file(board.cmdline_path) == digest(original))
        check("boot 1: the hook writes the same config.txt again", pi.file(CONFIG) == digest(config))
        status, output = pi.run("uart_setup c")
        check("boot 1: uart_setup c names the command line and /etc/default/raspi-firmware (status 1)",
              status == 1 and output == lines(board, {board.cmdline_path, DEFAULTS}), f"{status} {output!r}")
        fixing = cfr(pi, "boot 1", [board.cmdline_path, DEFAULTS])
        return ready, fixing
    finally:
        guest.kill()


def pi3_boot_between(board, parts, disk, work, version):
    """The boot after the repair, before the one that checks the port: a
    kernel update runs raspi-firmware's kernel hook, and update-initramfs
    its post-update hook; each writes cmdline.txt anew from the repaired
    /etc/default/raspi-firmware, with no UART console."""
    original = read(board.cmdline_fixture())
    fixed = read(board.cmdline_fixture(".fixed"))
    regenerated = read(board.cmdline_fixture(".regenerated"))
    defaults = read(os.path.join(parts, "root", "etc", "default", "raspi-firmware"))
    config = read(os.path.join(parts, "firmware", "config.txt"))
    cmdline = board.cmdline_path
    pi, _ = start(board, parts, disk, work, "the update's boot", (fixed.decode().split("\n")[0], "the repaired line"),
                  "okay")
    guest = pi.guest
    try:
        check("the update's boot: cmdline.txt has lost the console=ttyS1,115200 word", pi.file(cmdline) == digest(fixed))
        check("the update's boot: cmdline.txt.org holds the hook's line", pi.file(cmdline + ".org") == digest(original))
        check("the update's boot: /etc/default/raspi-firmware has CONSOLES=\"tty0\" added",
              pi.file(DEFAULTS) == digest(defaults + b'CONSOLES="tty0"\n'))
        check("the update's boot: /etc/default/raspi-firmware.org holds the package's file",
              pi.file(DEFAULTS + ".org") == digest(defaults))
        check("the update's boot: config.txt is the hook's", pi.file(CONFIG) == digest(config))
        for hook, command in HOOKS.items():
            pi.run(f"rm {cmdline}")
            status, output = pi.run(command.format(version=version))
            check(f"the update's boot: raspi-firmware's {hook} hook runs, as a {hook} update runs it", status == 0,
                  output)
            now = pi.out(f"cat {cmdline}").encode()
            check(f"the update's boot: the {hook} hook's new cmdline.txt has no UART console",
                  now == regenerated and b"ttyS1" not in now and b"ttyAMA0" not in now, repr(now))
            check(f"the update's boot: the {hook} hook's config.txt is the same", pi.file(CONFIG) == digest(config))
        status, output = pi.run("uart_setup c")
        check("the update's boot: uart_setup c finds the regenerated files free (status 0)",
              status == 0 and output == lines(board, set()), f"{status} {output!r}")
        guest.send("reboot")
        status = guest.wait_exit(COMMAND_TIMEOUT)
        check("the update's boot: the board reboots (qemu ends)", status == 0, f"qemu status {status}")
    finally:
        guest.kill()


def pi4_boot_one(board, parts, disk, work):
    kernel_line = read(board.cmdline_fixture(".kernel")).decode().split("\n")[0]
    original = read(board.cmdline_fixture())
    config = read(os.path.join(parts, "firmware", "config.txt"))
    cmdline = board.cmdline_path
    pi, ready = start(board, parts, disk, work, "boot 1", (kernel_line, "the line, serial0 named ttyS0"),
                      "disabled")
    guest = pi.guest
    try:
        device = port_device(pi)
        opened = pi.run("stty -F /dev/ttyS0 raw")[0]
        check("boot 1: the port is off (ttyS0 is no device, it cannot be opened)",
              not is_mini_uart(board, device) and opened != 0, f"{device} {opened}")
        entries = pi.out(f"ls {WANTS}").split()
        check("boot 1: no serial getty is enabled (getty@tty1.service alone)", entries == ["getty@tty1.service"],
              entries)
        # systemd's generator starts a getty for each console the kernel
        # has: console=ttyS0 names no tty here, and none is started.
        check("boot 1: /proc/consoles has no ttyS0", "ttyS0" not in consoles(pi.run))
        status, output = pi.run("uart_setup c")
        check("boot 1: uart_setup c names the command line and config.txt (status 1)",
              status == 1 and output == lines(board, {cmdline, CONFIG}), f"{status} {output!r}")
        began = time.monotonic()
        status, output = pi.run("uart_setup cf")
        check("boot 1: uart_setup cf repairs both (status 1)",
              status == 1 and shown_repairs(output) == repair_lines([cmdline, CONFIG])
              and output.endswith("The serial port on GPIO 14 and 15 is /dev/ttyS0\n"), f"{status} {output!r}")
        check("boot 1: cmdline.txt has lost the console=serial0,115200 word",
              pi.file(cmdline) == digest(read(board.cmdline_fixture(".fixed"))))
        check("boot 1: cmdline.txt.org holds the original", pi.file(cmdline + ".org") == digest(original))
        check("boot 1: config.txt has [all] and enable_uart=1 appended",
              pi.file(CONFIG) == digest(config + b"[all]\nenable_uart=1\n"))
        check("boot 1: config.txt.org holds the original", pi.file(CONFIG + ".org") == digest(config))
        guest.send("reboot")
        status = guest.wait_exit(COMMAND_TIMEOUT)
        check("boot 1: the board reboots (qemu ends)", status == 0, f"qemu status {status}")
        return ready, time.monotonic() - began
    finally:
        guest.kill()


def ubuntu_boot_one(board, parts, disk, work):
    kernel_line = read(board.cmdline_fixture(".kernel")).decode().split("\n")[0]
    check("boot 1: the firmware reads current/cmdline.txt (os_prefix=current/, [tryboot] not applying)",
          cmdline_name(disk, board) == "current/cmdline.txt", cmdline_name(disk, board))
    pi, ready = start(board, parts, disk, work, "boot 1", (kernel_line, "current/'s line, serial0 named ttyS0"),
                      "okay")
    guest = pi.guest
    try:
        generator_getty(pi, board)
        entries = pi.out(f"ls {WANTS}").split()
        check("boot 1: no serial getty is enabled (getty@tty1.service alone)", entries == ["getty@tty1.service"],
              entries)
        listing = pi.out("ls /boot/firmware /boot/firmware/current /boot/firmware/new")
        check("boot 1: /boot/firmware has no cmdline.txt at its root, current/ and new/ have theirs",
              listing.count("cmdline.txt") == 2 and "config.txt" in listing, listing)
        status, output = pi.run("uart_setup c")
        check("boot 1: uart_setup c names current/cmdline.txt and new/cmdline.txt (status 1)",
              status == 1 and output == lines(board, {board.cmdline_path, TRIAL}), f"{status} {output!r}")
        fixing = cfr(pi, "boot 1", [board.cmdline_path, TRIAL])
        return ready, fixing
    finally:
        guest.kill()


def boot_two(board, parts, disk, work, line):
    tty = board.tty
    pi, ready = start(board, parts, disk, work, "boot 2", (line, "the repaired line"), "okay")
    guest = pi.guest
    try:
        device = port_device(pi)
        check(f"boot 2: the port is on ({tty} is the mini UART)", is_mini_uart(board, device), device)
        if board.pointer:
            serial0 = pi.out("readlink /dev/serial0; true").strip()
            check(f"boot 2: /dev/serial0 links to {tty}, as on Raspberry Pi OS", serial0 == tty, serial0)
        check(f"boot 2: /proc/consoles has no {tty}", tty not in consoles(pi.run))
        held = pi.out(holders(tty))
        check(f"boot 2: no process has /dev/{tty} open", held == "", held)
        gettys = pi.out(f"ps -o args | grep '[g]etty.*{tty}'; true")
        check(f"boot 2: no getty on {tty}", gettys == "", gettys)
        state = pi.out(f"systemctl is-active serial-getty@{tty}.service").strip()
        check(f"boot 2: serial-getty@{tty}.service is not active", state != "active", state)
        status, output = pi.run("uart_setup c")
        check("boot 2: uart_setup c finds the UART free (status 0)",
              status == 0 and output == lines(board, set()), f"{status} {output!r}")
        through_port(pi, "boot 2")
        guest.send("reboot")
        guest.wait_exit(COMMAND_TIMEOUT)
        return ready
    finally:
        guest.kill()


def main():
    name, parts, disk, work = sys.argv[1:5]
    board = BOARDS[name]
    began = time.monotonic()
    (boot, _), (root, _) = partitions(disk)[:2]
    original = read(board.cmdline_fixture())
    fixed = read(board.cmdline_fixture(".fixed"))
    final = fixed
    if name == "pi3":
        version = next(f[len("vmlinuz-"):] for f in os.listdir(os.path.join(parts, "root", "boot"))
                       if f.startswith("vmlinuz-"))
        defaults = read(os.path.join(parts, "root", "etc", "default", "raspi-firmware"))
        ready1, fixing = pi3_boot_one(board, parts, disk, work, version)
        pi3_boot_between(board, parts, disk, work, version)
        final = read(board.cmdline_fixture(".regenerated"))
    elif name == "pi4":
        ready1, fixing = pi4_boot_one(board, parts, disk, work)
    else:
        ready1, fixing = ubuntu_boot_one(board, parts, disk, work)
    ready2 = boot_two(board, parts, disk, work, final.decode().split("\n")[0])

    at = cmdline_name(disk, board)
    check(f"the disk: {at}.org holds the original bytes", fat_file(disk, f"{at}.org", boot) == original)
    check(f"the disk: {at} holds the line of boot 2", fat_file(disk, at, boot) == final)
    config = read(os.path.join(parts, "firmware", "config.txt"))
    wants = ext4_entries(disk, WANTS, root)
    check("the disk: getty.target.wants has getty@tty1.service alone", wants == ["getty@tty1.service"], wants)
    if name == "pi3":
        check("the disk: /etc/default/raspi-firmware.org holds the package's file",
              ext4_file(disk, DEFAULTS + ".org", root) == defaults)
        check("the disk: /etc/default/raspi-firmware sets CONSOLES=\"tty0\"",
              ext4_file(disk, DEFAULTS, root) == defaults + b'CONSOLES="tty0"\n')
    elif name == "pi4":
        check("the disk: config.txt.org holds the original", fat_file(disk, "config.txt.org", boot) == config)
        check("the disk: config.txt turns the mini UART on",
              fat_file(disk, "config.txt", boot) == config + b"[all]\nenable_uart=1\n")
    else:
        check("the disk: new/cmdline.txt holds the repaired line, new/cmdline.txt.org the original",
              fat_file(disk, "new/cmdline.txt", boot) == fixed and fat_file(disk, "new/cmdline.txt.org", boot) == original)
        check("the disk: config.txt is as it was, with no backup",
              fat_file(disk, "config.txt", boot) == config and fat_file(disk, "config.txt.org", boot) is None)
        check("the disk: no cmdline.txt at the partition's root", fat_file(disk, "cmdline.txt", boot) is None)
        check("the disk: the sets' states are as they were (current/ good, new/ unknown)",
              (fat_file(disk, "current/state", boot), fat_file(disk, "new/state", boot)) == (b"good\n", b"unknown\n"))
    print(f"figures {name}: first boot to the control shell {ready1:.1f} s, "
          f"{'cf and the reboot' if name == 'pi4' else 'cfr'} to qemu's end {fixing:.1f} s, "
          f"second boot to the control shell {ready2:.1f} s, scenario {time.monotonic() - began:.1f} s")
    finish(name)


if __name__ == "__main__":
    main()
