#!/usr/bin/python3
"""Power cuts on the arm64 board: runs "uart_setup cf" with every write and
flush of the board's disk logged (qemu's blklogwrites, behind a virtio disk
with a write cache), then builds each disk a power cut could have left and
checks it as the next boot would see it.

    powercut.py PARTS DISK WORK

PARTS is what image.sh built for the virt board, DISK a fresh disk of it
(it is copied, never changed), WORK a directory for the logs. Two runs: one
on a board whose both files claim the UART, one where only the kernel
command line does. Exits with 1 when any crash image breaks a rule.
"""
import json
import os
import re
import shutil
import sys
import time

import crashes
from boards import BOARDS, Guest, firmware_line, partitions
from logwrites import entries_within, read_log

BOOT_TIMEOUT = 120
COMMAND_TIMEOUT = 60
SERIAL_GETTY = b"T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"

# (name, what the board's administrator had done before)
RUNS = [
    ("both files claim the UART", None),
    ("only the command line claims it", "sed -i 's|^T0:|#T0:|' /etc/inittab"),
]
REPORTED = {"cmdline": rb"Fix /boot/cmdline.txt seem OK", "inittab": rb"Fix /etc/inittab seem OK"}


def logged_drive(disk, log):
    node = {"driver": "blklogwrites", "node-name": "disk", "log-sector-size": 512,
            "file": {"driver": "file", "filename": disk}, "log": {"driver": "file", "filename": log}}
    return ["-blockdev", json.dumps(node), "-device", "virtio-blk-pci,drive=disk,write-cache=on"]


def logged_run(parts, pristine, work, tag, before):
    """Boots the board with its disk logged, runs uart_setup cf and reboots.
    Returns the log, the size the log had when the run began, for each
    repair the size it had when its "seem OK" line reached the host, and the
    tool's exit status and output."""
    disk = os.path.join(work, f"{tag}.img")
    log = os.path.join(work, f"{tag}.log")
    shutil.copy(pristine, disk)
    open(log, "wb").close()
    board = BOARDS["virt"]
    line = firmware_line(disk)
    # Each chunk the control shell sends is stamped with the log's size on
    # its arrival: what had been logged when a line reached the host.
    guest = Guest(board, parts, logged_drive(disk, log), line, work, tag, lambda: os.path.getsize(log))
    try:
        guest.ready(BOOT_TIMEOUT)
        if before:
            status, output = guest.run(before, COMMAND_TIMEOUT)
            if status != 0:
                raise RuntimeError(f"{before}: {output}")
        # What was written before the run is on the disk: the crashes begin here.
        guest.run("sync", COMMAND_TIMEOUT)
        began = os.path.getsize(log)
        start = len(guest.control.buf)
        guest.send('uart_setup cf; echo "@@DO""NE $?@@"')
        done = guest.control.wait(rb"@@DONE (\d+)@@", COMMAND_TIMEOUT, start)
        # A repair that is not needed prints no "seem OK" line.
        reported = {}
        for repair, line_seen in REPORTED.items():
            match = re.compile(line_seen).search(guest.control.buf, start)
            if match:
                reported[repair] = guest.control.stamp_of(match.end())
        output = guest.control.buf[start:done.start()].decode(errors="replace")
        status = int(done.group(1))
        guest.send("reboot")
        guest.wait_exit(COMMAND_TIMEOUT)
    finally:
        guest.kill()
    return log, began, reported, status, output


def main():
    parts, pristine, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                           "cmdline-virt.txt.fixed"), "rb") as f:
        repaired_cmdline = f.read()
    regions = partitions(pristine)[:2]
    total = 0
    violations = 0
    failed = 0
    for number, (name, before) in enumerate(RUNS, 1):
        began_at = time.monotonic()
        log, began, reported, status, output = logged_run(parts, pristine, work, f"run{number}", before)
        entries = read_log(log)
        explorer = crashes.Explorer(pristine, regions, entries, entries_within(entries, began), work)
        original = explorer.state_at(explorer.start)
        if b"ttyAMA0" not in (original.cmdline or b""):
            print(f"FAIL run {number}: the disk's command line did not claim the UART when the run began")
            failed += 1
        table_repaired = original.table.replace(SERIAL_GETTY, b"#" + SERIAL_GETTY)
        rules = crashes.Rules(original_line=original.cmdline.split(b"\n")[0], original_table=original.table,
                              repaired={"cmdline": repaired_cmdline, "inittab": table_repaired},
                              reported={repair: entries_within(entries, size) for repair, size in reported.items()})
        result = explorer.explore(rules)
        final = explorer.state_at(len(entries))
        print(f"run {number} ({name}): uart_setup cf reported {sorted(reported)}; "
              f"{result.summary()}; {time.monotonic() - began_at:.1f} s")
        if status != 1 or sorted(reported) != sorted(["cmdline", "inittab"] if before is None else ["cmdline"]):
            print(f"FAIL run {number}: uart_setup cf did not end with the repairs expected (status {status}):\n"
                  f"{output}")
            failed += 1
        if final.cmdline != repaired_cmdline or final.table != (table_repaired if before is None else original.table):
            print(f"FAIL run {number}: after the clean reboot the disk does not hold the repaired files")
            failed += 1
        for line in result.violation_lines():
            print(f"FAIL run {number}: {line}")
        violations += result.violations
        failed += result.violations
        total += result.explored
    print(f"power cuts: {total} crash images explored, {violations} violations")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
