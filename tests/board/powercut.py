#!/usr/bin/python3
"""Power cuts on an arm64 board (virt, with SysV init, or systemd): runs
"uart_setup cf" or "cfr" with every write and flush of the board's disk
logged (qemu's blklogwrites, behind a virtio disk with a write cache), then
builds each disk a power cut could have left and checks it as the next boot
would see it.

    powercut.py BOARD PARTS DISK WORK

PARTS is what image.sh built for the board, DISK a fresh disk of it (it is
copied, never changed), WORK a directory for the logs. Three runs: "cf" on a
board where both subjects claim the UART (the kernel command line, and the
table or the enabled serial getty), then a reboot; "cf" where only the
kernel command line does, then a reboot; and "cfr" answered y on a board
where both claim it, the log going on through the tool's sync and reboot to
qemu's end. Exits with 1 when any crash image breaks a rule; the images that
break one are listed in WORK/runN.violations.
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
SERIAL_UNIT = "serial-getty@ttyAMA0.service"
HERE = os.path.dirname(os.path.abspath(__file__))

# (name, what the board's administrator had done before, the tool's mode),
# for each init.
RUNS = {
    "sysv": [
        ("both files claim the UART", None, "cf"),
        ("only the command line claims it", "sed -i 's|^T0:|#T0:|' /etc/inittab", "cf"),
        ("both files claim the UART, cfr answered y", None, "cfr"),
    ],
    "systemd": [
        ("the command line and the enabled serial getty claim the UART", None, "cf"),
        ("only the command line claims it", f"systemctl disable {SERIAL_UNIT}", "cf"),
        ("the command line and the enabled serial getty claim the UART, cfr answered y", None, "cfr"),
    ],
}
# The reboot prompt's question, on standard error.
PROMPT = b"REBOOT SYSTEM NOW Y/N?"
# The second repair's name in the rules, for each init.
SECOND = {"sysv": "inittab", "systemd": "wants"}


def reported_lines(board):
    """The "seem OK" line of each repair."""
    return {"cmdline": f"Fix {board.cmdline_path} seem OK".encode(),
            SECOND[board.init]: f"Fix {board.getty_path} seem OK".encode()}


def logged_drive(disk, log):
    node = {"driver": "blklogwrites", "node-name": "disk", "log-sector-size": 512,
            "file": {"driver": "file", "filename": disk}, "log": {"driver": "file", "filename": log}}
    return ["-blockdev", json.dumps(node), "-device", "virtio-blk-pci,drive=disk,write-cache=on"]


def logged_run(board, parts, pristine, work, tag, before, mode):
    """Boots the board with its disk logged, runs uart_setup cf and reboots
    it, or runs "echo y | uart_setup cfr" (the board's sudo runs the tool's
    "sudo reboot"), until qemu's end. Returns the log, the size the log had
    when the run began, for each repair the size it had when its "seem OK"
    line reached the host, and the run's status and output: uart_setup cf's
    exit status, or for cfr qemu's (-no-reboot: 0 once the board has
    rebooted), None when cfr's output has no reboot prompt."""
    disk = os.path.join(work, f"{tag}.img")
    log = os.path.join(work, f"{tag}.log")
    shutil.copy(pristine, disk)
    open(log, "wb").close()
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
        if mode == "cf":
            guest.send('uart_setup cf; echo "@@DO""NE $?@@"')
            done = guest.control.wait(rb"@@DONE (\d+)@@", COMMAND_TIMEOUT, start)
            end = done.start()
            status = int(done.group(1))
            guest.send("reboot")
            guest.wait_exit(COMMAND_TIMEOUT)
        else:
            # The answer is in the pipe before the question: the tool reads it
            # once its repairs are done, runs sync and "sudo reboot", and the
            # board's reboot ends qemu. The log is whole once qemu has ended.
            guest.send("echo y | uart_setup cfr")
            status = guest.wait_exit(COMMAND_TIMEOUT)
            end = len(guest.control.buf)
            if PROMPT not in guest.control.buf[start:end]:
                status = None
        # A repair that is not needed prints no "seem OK" line.
        reported = {}
        for repair, line_seen in reported_lines(board).items():
            match = re.compile(re.escape(line_seen)).search(guest.control.buf, start, end)
            if match:
                reported[repair] = guest.control.stamp_of(match.end())
        output = guest.control.buf[start:end].replace(b"\r", b"").decode(errors="replace")
    finally:
        guest.kill()
    return log, began, reported, status, output


def sysv_rules(original, repaired_cmdline, reported, before):
    """The rules of a SysV board's run, and what its disk must hold once
    the board has rebooted cleanly."""
    if b"ttyAMA0" not in (original.cmdline or b""):
        raise RuntimeError("the disk's command line did not claim the UART when the run began")
    # Where the table does not claim the UART, it is not repaired: the
    # original is the only whole table.
    table_repaired = original.table.replace(SERIAL_GETTY, b"#" + SERIAL_GETTY) if before is None \
        else original.table
    rules = crashes.Rules(original_cmdline=original.cmdline, original_table=original.table,
                          repaired={"cmdline": repaired_cmdline, "inittab": table_repaired}, reported=reported)

    def final_ok(final):
        return final.cmdline == repaired_cmdline and final.table == table_repaired
    return rules, final_ok


def systemd_rules(original, repaired_cmdline, reported, before):
    """The rules of the systemd board's run, and what its disk must hold
    once the board has rebooted cleanly."""
    if b"serial0" not in (original.cmdline or b""):
        raise RuntimeError("the disk's command line did not claim the UART when the run began")
    wants = original.root["wants"]
    if (SERIAL_UNIT in (wants or ())) != (before is None):
        raise RuntimeError(f"getty.target.wants did not hold what the run needs: {wants}")
    wants_repaired = tuple(name for name in wants if name != SERIAL_UNIT)
    with open(os.path.join(HERE, "guest", "boot-cmdline.txt"), "rb") as f:
        pointer = f.read()
    rules = crashes.SystemdRules(original_cmdline=original.cmdline, original_wants=wants, pointer=pointer,
                                 repaired={"cmdline": repaired_cmdline, "wants": wants_repaired},
                                 reported=reported)

    def final_ok(final):
        return final.cmdline == repaired_cmdline and final.root["wants"] == wants_repaired
    return rules, final_ok


def main():
    name, parts, pristine, work = sys.argv[1:5]
    board = BOARDS[name]
    os.makedirs(work, exist_ok=True)
    with open(board.cmdline_fixture(".fixed"), "rb") as f:
        repaired_cmdline = f.read()
    regions = partitions(pristine)[:2]
    root_reader = crashes.sysv_root if board.init == "sysv" else crashes.systemd_root
    make_rules = sysv_rules if board.init == "sysv" else systemd_rules
    total = 0
    violations = 0
    failed = 0
    for number, (title, before, mode) in enumerate(RUNS[board.init], 1):
        began_at = time.monotonic()
        log, began, reported, status, output = logged_run(board, parts, pristine, work, f"run{number}",
                                                          before, mode)
        entries = read_log(log)
        explorer = crashes.Explorer(pristine, regions, entries, entries_within(entries, began), work, root_reader)
        original = explorer.state_at(explorer.start)
        try:
            rules, final_ok = make_rules(original, repaired_cmdline,
                                         {repair: entries_within(entries, size) for repair, size in reported.items()},
                                         before)
        except RuntimeError as error:
            print(f"FAIL {name} run {number}: {error}")
            failed += 1
            continue
        result = explorer.explore(rules)
        final = explorer.state_at(len(entries))
        print(f"{name} run {number} ({title}): uart_setup {mode} reported {sorted(reported)}; "
              f"{result.summary()}; {time.monotonic() - began_at:.1f} s")
        expected = sorted(["cmdline", SECOND[board.init]] if before is None else ["cmdline"])
        if mode == "cf" and (status != 1 or sorted(reported) != expected):
            print(f"FAIL {name} run {number}: uart_setup cf did not end with the repairs expected "
                  f"(status {status}):\n{output}")
            failed += 1
        if mode == "cfr" and (status != 0 or sorted(reported) != expected):
            what = "no reboot prompt" if status is None else f"qemu's status {status}"
            print(f"FAIL {name} run {number}: uart_setup cfr answered y did not make the repairs expected "
                  f"and reboot the board ({what}):\n{output}")
            failed += 1
        if not final_ok(final):
            print(f"FAIL {name} run {number}: after the clean reboot the disk does not hold the repaired files")
            failed += 1
        for line in result.violation_lines():
            print(f"FAIL {name} run {number}: {line}")
        with open(os.path.join(work, f"run{number}.violations"), "w") as f:
            f.writelines(f"{rule}: {description}\n" for rule, description in result.details)
        violations += result.violations
        failed += result.violations
        total += result.explored
    print(f"power cuts on {name}: {total} crash images explored, {violations} violations")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
