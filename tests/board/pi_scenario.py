#!/usr/bin/python3
"""The scenario on an emulated Pi 3 or Pi 4, whose pins' UART is the mini
UART, with the firmware's step played before each boot (serial0 named, the
mini UART on or off from config.txt's enable_uart) and the control shell on
a USB serial adapter, so that neither of the Pi's UARTs is the harness's.

pi3, Debian's own image: the command line that raspi-firmware's kernel hook
wrote (console=ttyS1,115200, a getty there from systemd's generator) and
/etc/default/raspi-firmware with CONSOLES unset ("auto") claim the port;
config.txt has enable_uart=1. Boot 1: the hook, run on the board, writes
the same files again; uart_setup c names the command line and
/etc/default/raspi-firmware; uart_setup cfr frees both and, answered y,
reboots the board. The update's boot: the repaired files are checked, and
the hook runs as a kernel update runs it: its new cmdline.txt has no UART
console. Boot 2, with that line: no console and no getty on ttyS1,
uart_setup c exits 0, a line goes through.

pi4, Raspberry Pi OS: console=serial0,115200 (ttyS0 once the firmware has
named it), serial-getty@ttyS0.service enabled, config.txt without
enable_uart, so the port is off. Boot 1: uart_setup c names the command
line, getty.target.wants and config.txt; uart_setup cf repairs all three
(the files are checked on the board); reboot. Boot 2: the port is on, no
console or getty on it, uart_setup c exits 0, a line goes through.

    pi_scenario.py BOARD PARTS DISK WORK

Prints one line per check and the figures; exits with 1 when a check failed.
"""
import hashlib
import os
import re
import sys
import time

from boards import BOARDS, Guest, dtb_status, ext4_entries, ext4_file, fat_file, firmware, partitions
from scenario import check, failures, read

# Budgets in seconds of qemu's CPU time (boards.Budget).
BOOT_TIMEOUT = {"pi3": 300, "pi4": 300}
COMMAND_TIMEOUT = {"pi3": 120, "pi4": 120}

# What the device tree's model begins with.
MODELS = {"pi3": "Raspberry Pi 3", "pi4": "Raspberry Pi 4"}
CMDLINE = "/boot/firmware/cmdline.txt"
WANTS = "/etc/systemd/system/getty.target.wants"
CONFIG = "/boot/firmware/config.txt"
DEFAULTS = "/etc/default/raspi-firmware"
# The kernel hook as a kernel package's postinst runs it.
HOOK = "DEB_MAINT_PARAMS=configure run-parts --report --exit-on-error --arg={version} " \
       "--arg=/boot/vmlinuz-{version} /etc/kernel/postinst.d"


def holders(tty):
    """Every process that has the UART open, with its command line."""
    return (f"for p in /proc/[0-9]*; do ls -l $p/fd 2>/dev/null | grep -q ' /dev/{tty}$' && "
            "echo \"${p#/proc/} $(tr '\\0' ' ' <$p/cmdline)\"; done; true")


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Board:
    """A boot's guest with the budgets of its board."""

    def __init__(self, board, guest):
        self.board = board
        self.guest = guest
        self.command = COMMAND_TIMEOUT[board.name]

    def run(self, command):
        return self.guest.run(command, self.command)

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


def systemd_ready(pi, tag):
    state = pi.guest.run("systemctl is-system-running --wait", BOOT_TIMEOUT[pi.board.name])[1].strip()
    failed = pi.out("systemctl --failed --no-legend --plain --no-pager")
    check(f"{tag}: systemd has finished the boot, no unit failed", state == "running", f"{state}: {failed}")


def consoles(pi):
    return [line.split()[0] for line in pi.out("cat /proc/consoles").splitlines() if line.strip()]


def port_device(pi):
    """What the pins' tty is on the board: the device behind it in sysfs."""
    return pi.out(f"readlink -f /sys/class/tty/{pi.board.tty}/device; true").strip()


def lines(board, names, verdict):
    """The tool's status lines for its subjects, in its order."""
    paths = {"cmdline": CMDLINE, "wants": WANTS, "config": CONFIG, "defaults": DEFAULTS}
    return "".join(f"Looks like {paths[n]} needs fixing\n" if n in verdict else f"{paths[n]} seems OK\n"
                   for n in names)


def subjects(board):
    # Raspberry Pi OS has no /etc/default/raspi-firmware: no line for it.
    return ["cmdline", "wants", "config", "defaults"] if board.name == "pi3" else ["cmdline", "wants", "config"]


def start(board, parts, disk, work, tag, line_wanted, status_wanted):
    line, dtb = firmware(board, parts, disk, work, re.sub(r"[^a-z0-9]", "", tag))
    check(f"{tag}: the firmware passes {line_wanted[1]}", line == line_wanted[0], repr(line))
    status = dtb_status(dtb)
    check(f"{tag}: the firmware's device tree has the mini UART {status_wanted}", status == status_wanted, status)
    guest = Guest(board, parts, board.drive(disk), line, work, re.sub(r"[^a-z0-9]", "", tag), dtb=dtb)
    pi = Board(board, guest)
    ready = guest.ready(BOOT_TIMEOUT[board.name])
    systemd_ready(pi, tag)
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
    and with bit 1 set there the transmitter's interrupt stays on, unseen by
    the kernel, which then does nothing else (on the Pi 4, whose mini UART
    qemu clocks at 1125 MHz, 115200 does it). The first of the usual speeds
    whose divisor leaves that bit clear."""
    for baud in (115200, 57600, 230400, 9600):
        if not divisor(uartclk, baud) >> 8 & 2:
            return baud
    raise RuntimeError(f"no speed fits a mini UART clocked at {uartclk} Hz")


def send_line(pi, tag):
    """A line written to the pins' tty on the board arrives on the host byte
    for byte (raw, so that the host gets the bytes as written). Before it
    may come the low byte of each divisor the kernel set on opening the tty
    (9600, a tty's first speed) and for stty's speed: qemu's mini UART,
    with no divisor latch, sends them; nothing else may."""
    tty = pi.board.tty
    message = f"uart_setup {pi.board.name} test {os.getpid()}\n".encode()
    uartclk = int(pi.out(f"cat /sys/class/tty/{tty}/uartclk"))
    baud = speed(uartclk)
    status, output = pi.run(f"stty -F /dev/{tty} raw -echo {baud} && "
                            f"printf '%s\\n' '{message.decode().strip()}' >/dev/{tty}")
    check(f"{tag}: the board writes a line to /dev/{tty} at {baud} bit/s", status == 0, output)
    try:
        pi.guest.uart.wait(re.escape(message), pi.command)
    except TimeoutError:
        pass
    got = pi.guest.uart.buf
    latch = {divisor(uartclk, 9600) & 0xFF, divisor(uartclk, baud) & 0xFF}
    before = got[:-len(message)] if got.endswith(message) else None
    check(f"{tag}: the host reads exactly the line written to /dev/{tty}",
          before is not None and all(byte in latch for byte in before), repr(got[-300:]))


def pi3_boot_one(board, parts, disk, work, version):
    original = read(board.cmdline_fixture())
    config = read(os.path.join(parts, "firmware", "config.txt"))
    pi, ready = start(board, parts, disk, work, "boot 1", (original.decode().split("\n")[0], "the hook's line"),
                      "okay")
    guest = pi.guest
    try:
        check("boot 1: /proc/consoles lists ttyS1", "ttyS1" in consoles(pi))
        device = port_device(pi)
        check("boot 1: ttyS1 is the mini UART", device.endswith("/3f215040.serial"), device)
        state = pi.out("systemctl is-active serial-getty@ttyS1.service").strip()
        check("boot 1: systemd's generator has started serial-getty@ttyS1.service", state == "active", state)
        held = pi.out(holders("ttyS1"))
        check("boot 1: a getty holds /dev/ttyS1", "getty" in held, held)
        # The boot partition is what the package's hook writes: running it
        # again changes no byte.
        status, output = pi.run(HOOK.format(version=version))
        check("boot 1: raspi-firmware's kernel hook runs", status == 0, output)
        check("boot 1: the hook writes the same cmdline.txt again", pi.file(CMDLINE) == digest(original))
        check("boot 1: the hook writes the same config.txt again", pi.file(CONFIG) == digest(config))
        status, output = pi.run("uart_setup c")
        check("boot 1: uart_setup c names the command line and /etc/default/raspi-firmware (status 1)",
              status == 1 and output == lines(board, subjects(board), {"cmdline", "defaults"}),
              f"{status} {output!r}")
        start_at = len(guest.control.buf)
        began = time.monotonic()
        guest.send("uart_setup cfr")
        guest.control.wait(rb"REBOOT SYSTEM NOW Y/N\?", pi.command, start_at)
        output = guest.control.buf[start_at:].replace(b"\r", b"").decode(errors="replace")
        repairs = [f"Trying to fix {CMDLINE}", f"Fix {CMDLINE} seem OK",
                   f"Trying to fix {DEFAULTS}", f"Fix {DEFAULTS} seem OK"]
        shown = [l for l in output.splitlines() if l.startswith(("Trying", "Fix"))]
        check("boot 1: uart_setup cfr reports both repairs and asks", shown == repairs, output)
        guest.send("y")
        status = guest.wait_exit(pi.command)
        check("boot 1: answered y, the board reboots (qemu ends)", status == 0, f"qemu status {status}")
        return ready, time.monotonic() - began
    finally:
        guest.kill()


def pi3_boot_between(board, parts, disk, work, version):
    """The boot after the repair, before the one that checks the port: a
    kernel update runs raspi-firmware's hook, which writes cmdline.txt anew
    from the repaired /etc/default/raspi-firmware, with no UART console."""
    original = read(board.cmdline_fixture())
    fixed = read(board.cmdline_fixture(".fixed"))
    regenerated = read(board.cmdline_fixture(".regenerated"))
    defaults = read(os.path.join(parts, "root", "etc", "default", "raspi-firmware"))
    config = read(os.path.join(parts, "firmware", "config.txt"))
    pi, _ = start(board, parts, disk, work, "the update's boot", (fixed.decode().split("\n")[0], "the repaired line"),
                  "okay")
    guest = pi.guest
    try:
        check("the update's boot: cmdline.txt has lost the console=ttyS1,115200 word", pi.file(CMDLINE) == digest(fixed))
        check("the update's boot: cmdline.txt.org holds the hook's line", pi.file(CMDLINE + ".org") == digest(original))
        check("the update's boot: /etc/default/raspi-firmware has CONSOLES=\"tty0\" added",
              pi.file(DEFAULTS) == digest(defaults + b'CONSOLES="tty0"\n'))
        check("the update's boot: /etc/default/raspi-firmware.org holds the package's file",
              pi.file(DEFAULTS + ".org") == digest(defaults))
        check("the update's boot: config.txt is the hook's", pi.file(CONFIG) == digest(config))
        status, output = pi.run(HOOK.format(version=version))
        check("the update's boot: raspi-firmware's kernel hook runs, as a kernel update runs it", status == 0, output)
        now = pi.out(f"cat {CMDLINE}").encode()
        check("the update's boot: the hook's new cmdline.txt has no UART console",
              now == regenerated and b"ttyS1" not in now and b"ttyAMA0" not in now, repr(now))
        check("the update's boot: the hook's config.txt is the same", pi.file(CONFIG) == digest(config))
        guest.send("reboot")
        status = guest.wait_exit(pi.command)
        check("the update's boot: the board reboots (qemu ends)", status == 0, f"qemu status {status}")
    finally:
        guest.kill()


def pi4_boot_one(board, parts, disk, work):
    kernel_line = read(board.cmdline_fixture(".kernel")).decode().split("\n")[0]
    original = read(board.cmdline_fixture())
    config = read(os.path.join(parts, "firmware", "config.txt"))
    pi, ready = start(board, parts, disk, work, "boot 1", (kernel_line, "the line, serial0 named ttyS0"),
                      "disabled")
    guest = pi.guest
    try:
        device = port_device(pi)
        opened = pi.run("stty -F /dev/ttyS0 raw")[0]
        check("boot 1: the port is off (ttyS0 is no device, it cannot be opened)",
              not device.endswith("/fe215040.serial") and opened != 0, f"{device} {opened}")
        entries = pi.out(f"ls {WANTS}").split()
        check("boot 1: serial-getty@ttyS0.service is enabled", "serial-getty@ttyS0.service" in entries, entries)
        status, output = pi.run("uart_setup c")
        check("boot 1: uart_setup c names the command line, getty.target.wants and config.txt (status 1)",
              status == 1 and output == lines(board, subjects(board), {"cmdline", "wants", "config"}),
              f"{status} {output!r}")
        began = time.monotonic()
        status, output = pi.run("uart_setup cf")
        repairs = [f"Trying to fix {CMDLINE}", f"Fix {CMDLINE} seem OK", f"Trying to fix {WANTS}",
                   f"Fix {WANTS} seem OK", f"Trying to fix {CONFIG}", f"Fix {CONFIG} seem OK"]
        shown = [l for l in output.splitlines() if l.startswith(("Trying", "Fix"))]
        check("boot 1: uart_setup cf repairs all three (status 1)", status == 1 and shown == repairs,
              f"{status} {output!r}")
        check("boot 1: cmdline.txt has lost the console=serial0,115200 word",
              pi.file(CMDLINE) == digest(read(board.cmdline_fixture(".fixed"))))
        check("boot 1: cmdline.txt.org holds the original", pi.file(CMDLINE + ".org") == digest(original))
        check("boot 1: config.txt has [all] and enable_uart=1 appended",
              pi.file(CONFIG) == digest(config + b"[all]\nenable_uart=1\n"))
        check("boot 1: config.txt.org holds the original", pi.file(CONFIG + ".org") == digest(config))
        after = pi.out(f"ls {WANTS}").split()
        check("boot 1: getty.target.wants has lost serial-getty@ttyS0.service alone",
              after == [e for e in entries if e != "serial-getty@ttyS0.service"], after)
        guest.send("reboot")
        status = guest.wait_exit(pi.command)
        check("boot 1: the board reboots (qemu ends)", status == 0, f"qemu status {status}")
        return ready, time.monotonic() - began
    finally:
        guest.kill()


def boot_two(board, parts, disk, work, line):
    tty = board.tty
    pi, ready = start(board, parts, disk, work, "boot 2", (line, "the repaired line"), "okay")
    guest = pi.guest
    try:
        device = port_device(pi)
        check(f"boot 2: the port is on ({tty} is the mini UART)", device.endswith("215040.serial"), device)
        check(f"boot 2: /proc/consoles has no {tty}", tty not in consoles(pi))
        held = pi.out(holders(tty))
        check(f"boot 2: no process has /dev/{tty} open", held == "", held)
        gettys = pi.out(f"ps -o args | grep '[g]etty.*{tty}'; true")
        check(f"boot 2: no getty on {tty}", gettys == "", gettys)
        state = pi.out(f"systemctl is-active serial-getty@{tty}.service").strip()
        check(f"boot 2: serial-getty@{tty}.service is not active", state != "active", state)
        status, output = pi.run("uart_setup c")
        check("boot 2: uart_setup c finds the UART free (status 0)",
              status == 0 and output == lines(board, subjects(board), set()), f"{status} {output!r}")
        send_line(pi, "boot 2")
        guest.send("reboot")
        guest.wait_exit(pi.command)
        return ready
    finally:
        guest.kill()


def main():
    name, parts, disk, work = sys.argv[1:5]
    board = BOARDS[name]
    began = time.monotonic()
    (boot, _), (root, _) = partitions(disk)[:2]
    if name == "pi3":
        version = next(f[len("vmlinuz-"):] for f in os.listdir(os.path.join(parts, "root", "boot"))
                       if f.startswith("vmlinuz-"))
        defaults = read(os.path.join(parts, "root", "etc", "default", "raspi-firmware"))
        ready1, fixing = pi3_boot_one(board, parts, disk, work, version)
        pi3_boot_between(board, parts, disk, work, version)
        final = read(board.cmdline_fixture(".regenerated"))
    else:
        ready1, fixing = pi4_boot_one(board, parts, disk, work)
        final = read(board.cmdline_fixture(".fixed"))
    ready2 = boot_two(board, parts, disk, work, final.decode().split("\n")[0])

    original = read(board.cmdline_fixture())
    check("the disk: cmdline.txt.org holds the original bytes", fat_file(disk, "cmdline.txt.org", boot) == original)
    check("the disk: cmdline.txt holds the line of boot 2", fat_file(disk, "cmdline.txt", boot) == final)
    if name == "pi3":
        check("the disk: /etc/default/raspi-firmware.org holds the package's file",
              ext4_file(disk, DEFAULTS + ".org", root) == defaults)
        check("the disk: /etc/default/raspi-firmware sets CONSOLES=\"tty0\"",
              ext4_file(disk, DEFAULTS, root) == defaults + b'CONSOLES="tty0"\n')
    else:
        config = read(os.path.join(parts, "firmware", "config.txt"))
        check("the disk: config.txt.org holds the original", fat_file(disk, "config.txt.org", boot) == config)
        check("the disk: config.txt turns the mini UART on",
              fat_file(disk, "config.txt", boot) == config + b"[all]\nenable_uart=1\n")
        wants = ext4_entries(disk, WANTS, root)
        check("the disk: getty.target.wants has getty@tty1.service alone", wants == ["getty@tty1.service"], wants)
    print(f"figures {name}: first boot to the control shell {ready1:.1f} s, "
          f"{'cfr to qemu' if name == 'pi3' else 'cf and the reboot to qemu'}'s end {fixing:.1f} s, "
          f"second boot to the control shell {ready2:.1f} s, scenario {time.monotonic() - began:.1f} s")
    if failures:
        print(f"{name}: {len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
