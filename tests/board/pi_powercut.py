#!/usr/bin/python3
"""Power cuts on the Pi boards' own repairs: /etc/default/raspi-firmware on
the Pi 3 as Debian's image, config.txt on the Pi 4 as Raspberry Pi OS, the
command lines of both of Ubuntu's sets (current/ and new/). Runs
"uart_setup cf" with every write of the board's SD card logged (qemu's
blklogwrites under the SD card itself), reboots the board, then builds each
disk a power cut could have left and checks it as the next boot would see
it.

    pi_powercut.py BOARD PARTS DISK WORK

PARTS is what image.sh built, DISK a fresh disk of the board (copied, never
changed), WORK a directory for the logs.

The SD card has no write cache, and qemu's card writes each 512-byte block
as the kernel hands it over, in order: a write is on the card once it is
logged, and the log has no flush. So the disks a power cut can leave are
the log's prefixes, one after each block (a page the kernel writes is cut
after any of its blocks); reordering within a flush interval, as on the
virtio boards, cannot happen on this card. The rules, on every image:
  - cmdline.txt reads and is whole (the original or the repaired file), and
    the original is at cmdline.txt or cmdline.txt.org;
  - pi3: /etc/default/raspi-firmware is whole, the package's file or the
    repaired one, and the package's is there or at its .org;
  - pi4: config.txt is whole, the original or the repaired one, and the
    original is there or at config.txt.org; getty.target.wants and the
    pointer /boot/cmdline.txt are untouched;
  - ubuntu: current/cmdline.txt and new/cmdline.txt are each whole and
    keep their original as cmdline.txt does; config.txt is untouched;
  - e2fsck -fy leaves no error;
  - once a repair's "seem OK" line has reached the host, no later image
    lacks its new content.
Exits with 1 when any image breaks a rule; those that do are listed in
WORK/run1.violations.
"""
import os
import re
import shutil
import sys
import time

import crashes
from boards import BOARDS, Guest, ext4_entries, ext4_file, firmware, partitions
from harness import read
from logwrites import FLUSH, entries_within, read_log

# Budgets in seconds of qemu's CPU time (boards.Budget).
BOOT_TIMEOUT = 300
COMMAND_TIMEOUT = 120
HERE = os.path.dirname(os.path.abspath(__file__))
WANTS = "/etc/systemd/system/getty.target.wants"
CONFIG = "/boot/firmware/config.txt"
DEFAULTS = "/etc/default/raspi-firmware"
# Ubuntu's two sets, as the FAT partition names them.
SETS = ("current/cmdline.txt", "new/cmdline.txt")


def pi3_root(path):
    return {"defaults": ext4_file(path, DEFAULTS), "defaults_backup": ext4_file(path, DEFAULTS + ".org")}


def pi4_root(path):
    wants = ext4_entries(path, WANTS)
    return {"wants": None if wants is None else tuple(wants), "pointer": ext4_file(path, "/boot/cmdline.txt")}


def ubuntu_root(path):
    return {}


class Rules:
    """What no power cut may break on a Pi board. original and repaired map
    each subject ("cmdline", "config", "defaults", "wants", and Ubuntu's
    "current" and "new") to its bytes (or entries) before and after the run;
    reported maps a repair to the number of log entries there were when its
    "seem OK" line reached the host."""

    def __init__(self, board, original, repaired, reported, pointer=None):
        self.board = board
        self.original = original
        self.repaired = repaired
        self.reported = reported
        self.pointer = pointer

    @staticmethod
    def whole(rules, name, now, backup, original, repaired):
        if original not in (now, backup):
            rules.append(f"the original {name} is in neither {name} nor {name}.org")
        if now not in (original, repaired):
            rules.append(f"{name} is neither the original nor the repaired one (it {crashes.held(now)})")

    def broken(self, state, latest):
        broken = []
        files = {}
        if self.board == "ubuntu":
            for name, at in zip(("current", "new"), SETS):
                self.whole(broken, at, state.boot[at], state.boot[at + ".org"], self.original[name],
                           self.repaired[name])
                files[name] = state.boot[at]
            if state.boot["config.txt"] != self.original["config"]:
                broken.append(f"config.txt changed (it {crashes.held(state.boot['config.txt'])})")
        else:
            self.whole(broken, "cmdline.txt", state.cmdline, state.cmdline_backup, self.original["cmdline"],
                       self.repaired["cmdline"])
            files["cmdline"] = state.cmdline
        if self.board == "pi3":
            self.whole(broken, DEFAULTS, state.root["defaults"], state.root["defaults_backup"],
                       self.original["defaults"], self.repaired["defaults"])
            files["defaults"] = state.root["defaults"]
        elif self.board == "pi4":
            self.whole(broken, "config.txt", state.boot["config.txt"], state.boot["config.txt.org"],
                       self.original["config"], self.repaired["config"])
            if state.root["wants"] != self.original["wants"]:
                broken.append(f"getty.target.wants changed: {state.root['wants']}")
            if state.root["pointer"] != self.pointer:
                broken.append("/boot/cmdline.txt lost the pointer's bytes")
            files["config"] = state.boot["config.txt"]
        if state.fsck >= 4:
            broken.append(f"e2fsck -fy left errors (status {state.fsck})")
        for repair, entries in self.reported.items():
            if latest >= entries and files[repair] != self.repaired[repair]:
                broken.append(f"the repaired {repair} was reported, then lost")
        return broken


def logged_run(board, parts, pristine, work, tag, paths):
    """Boots the board with its SD card logged, runs uart_setup cf and
    reboots it. Returns the log, its size when the run began, for each
    repair the size it had when its "seem OK" line reached the host, and
    uart_setup's status and output."""
    disk = os.path.join(work, f"{tag}.img")
    log = os.path.join(work, f"{tag}.log")
    shutil.copy(pristine, disk)
    open(log, "wb").close()
    line, dtb = firmware(board, parts, disk, work, tag)
    drive = ["-drive", f"if=sd,driver=blklogwrites,log-sector-size=512,file.driver=file,file.filename={disk},"
                       f"log.driver=file,log.filename={log}"]
    guest = Guest(board, parts, drive, line, work, tag, lambda: os.path.getsize(log), dtb=dtb)
    command = COMMAND_TIMEOUT
    try:
        guest.ready(BOOT_TIMEOUT)
        guest.run("systemctl is-system-running --wait", BOOT_TIMEOUT)
        # What was written before the run is on the card: the crashes begin here.
        guest.run("sync", command)
        began = os.path.getsize(log)
        start = len(guest.control.buf)
        guest.send('uart_setup cf; echo "@@DO""NE $?@@"')
        done = guest.control.wait(rb"@@DONE (\d+)@@", command, start)
        end = done.start()
        status = int(done.group(1))
        guest.send("reboot")
        guest.wait_exit(command)
        reported = {}
        for repair, path in paths.items():
            match = re.compile(re.escape(f"Fix {path} seem OK".encode())).search(guest.control.buf, start, end)
            if match:
                reported[repair] = guest.control.stamp_of(match.end())
        output = guest.control.buf[start:end].replace(b"\r", b"").decode(errors="replace")
    finally:
        guest.kill()
    return log, began, reported, status, output


def main():
    name, parts, pristine, work = sys.argv[1:5]
    board = BOARDS[name]
    os.makedirs(work, exist_ok=True)
    cmdline, fixed = read(board.cmdline_fixture()), read(board.cmdline_fixture(".fixed"))
    original, repaired = {"cmdline": cmdline}, {"cmdline": fixed}
    pointer = None
    if name == "pi3":
        paths = {"cmdline": board.cmdline_path, "defaults": DEFAULTS}
        original["defaults"] = read(os.path.join(parts, "root", "etc", "default", "raspi-firmware"))
        repaired["defaults"] = original["defaults"] + b'CONSOLES="tty0"\n'
        root_reader, names = pi3_root, ("cmdline.txt", "cmdline.txt.org")
    elif name == "pi4":
        paths = {"cmdline": board.cmdline_path, "config": CONFIG}
        original["config"] = read(os.path.join(parts, "firmware", "config.txt"))
        repaired["config"] = original["config"] + b"[all]\nenable_uart=1\n"
        original["wants"] = tuple(sorted(os.listdir(os.path.join(parts, "root", WANTS.lstrip("/")))))
        root_reader = pi4_root
        names = ("cmdline.txt", "cmdline.txt.org", "config.txt", "config.txt.org")
        pointer = read(os.path.join(HERE, "guest", "boot-cmdline.txt"))
    else:
        paths = {"current": board.cmdline_path, "new": "/boot/firmware/" + SETS[1]}
        original = {"current": cmdline, "new": cmdline, "config": read(os.path.join(parts, "firmware", "config.txt"))}
        repaired = {"current": fixed, "new": fixed}
        root_reader = ubuntu_root
        names = SETS + tuple(at + ".org" for at in SETS) + ("cmdline.txt", "config.txt")
    began_at = time.monotonic()
    log, began, reported, status, output = logged_run(board, parts, pristine, work, "run1", paths)
    entries = read_log(log)
    # The card writes through: each logged block is on it, as after a flush.
    for entry in entries:
        if entry.is_write:
            entry.flags |= FLUSH
    regions = partitions(pristine)[:2]
    explorer = crashes.Explorer(pristine, regions, entries, entries_within(entries, began), work, root_reader, names)
    failed = 0
    start_state = explorer.state_at(explorer.start)
    now = {"cmdline": start_state.cmdline}
    if name == "pi3":
        now["defaults"] = start_state.root["defaults"]
    elif name == "pi4":
        now["config"] = start_state.boot["config.txt"]
        now["wants"] = start_state.root["wants"]
    else:
        now = {"current": start_state.boot[SETS[0]], "new": start_state.boot[SETS[1]],
               "config": start_state.boot["config.txt"]}
    if now != {key: original[key] for key in now}:
        print(f"FAIL {name}: the card did not hold the original files when the run began: {now}")
        sys.exit(1)
    rules = Rules(name, original, repaired,
                  {repair: entries_within(entries, size) for repair, size in reported.items()}, pointer)
    result = explorer.explore(rules)
    writes = sum(1 for e in entries[explorer.start:] if e.is_write)
    result.window = f"{writes} block writes logged from the run on (the card writes each through: no flush)"
    final = explorer.state_at(len(entries))
    print(f"{name} run 1 (uart_setup cf, every subject claiming the port): reported {sorted(reported)}; "
          f"{result.summary()}; {time.monotonic() - began_at:.1f} s")
    if status != 1 or sorted(reported) != sorted(paths):
        print(f"FAIL {name}: uart_setup cf did not end with the repairs expected (status {status}):\n{output}")
        failed += 1
    if name == "ubuntu":
        ok = (final.boot[SETS[0]], final.boot[SETS[1]], final.boot["cmdline.txt"]) == (fixed, fixed, None)
    elif name == "pi3":
        ok = final.cmdline == fixed and final.root["defaults"] == repaired["defaults"]
    else:
        ok = final.cmdline == fixed and final.boot["config.txt"] == repaired["config"] and \
            final.root["wants"] == original["wants"]
    if not ok:
        print(f"FAIL {name}: after the clean reboot the card does not hold the repaired files")
        failed += 1
    for line in result.violation_lines():
        print(f"FAIL {name}: {line}")
    with open(os.path.join(work, "run1.violations"), "w") as f:
        f.writelines(f"{rule}: {description}\n" for rule, description in result.details)
    failed += result.violations
    print(f"power cuts on {name}: {result.explored} crash images explored, {result.violations} violations")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
