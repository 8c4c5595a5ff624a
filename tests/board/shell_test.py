#!/usr/bin/python3
"""What run.sh --shell says of a kept disk's port before the boot
(shell.py's port_state), on disks that disk.sh makes, their FAT partition
then changed with mtools as an earlier run or its user would have left it.
No board boots. Prints one line per case; exits with 1 when one failed.

    shell_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

from boards import BOARDS, MTOOLS_ENV, partitions
from shell import port_state

HERE = os.path.dirname(os.path.abspath(__file__))
OWN, REPAIRED, GONE = "own", "repaired", "gone"

# (board, what cmdline.txt then holds, what cmdline.txt.org holds, the
# state, what the line must say). "own" is the board's fixture, "repaired"
# its repaired form, "gone" no file, other bytes are the file's.
CASES = [
    ("raspi0", OWN, GONE, "new", "its port is still claimed, as on a new disk"),
    ("raspi0", REPAIRED, OWN, "freed", "an earlier run freed its port"),
    ("raspi0", OWN, OWN, "other",
     "its cmdline.txt is the board's own and its first line claims the port, and there is a cmdline.txt.org"),
    ("raspi0", REPAIRED, GONE, "other",
     "its cmdline.txt is not the board's own and its first line does not claim the port, "
     "and there is no cmdline.txt.org"),
    ("raspi0", b"console=ttyAMA0,9600 root=/dev/mmcblk0p2 rootwait\n", OWN, "other",
     "its cmdline.txt is not the board's own and its first line claims the port, and there is a cmdline.txt.org"),
    ("raspi0", GONE, OWN, "other", "its cmdline.txt cannot be read, and there is a cmdline.txt.org"),
    ("systemd", OWN, GONE, "new", "its port is still claimed, as on a new disk"),
    ("systemd", REPAIRED, OWN, "freed", "an earlier run freed its port"),
    ("systemd", b"console=serial0,115200 root=/dev/vda2 rootwait\n", GONE, "other",
     "its first line claims the port, and there is no cmdline.txt.org"),
]


def content(board, what):
    if what == OWN:
        path = board.cmdline_fixture()
    elif what == REPAIRED:
        path = board.cmdline_fixture(".fixed")
    else:
        return what
    with open(path, "rb") as f:
        return f.read()


def label(what):
    return what if isinstance(what, str) else f"other ({len(what)} bytes)"


def put(disk, name, data, work):
    """cmdline.txt or cmdline.txt.org on the disk's FAT partition: the bytes
    given, or no file (GONE)."""
    image = f"{disk}@@{partitions(disk)[0][0]}"
    subprocess.run(["mdel", "-i", image, f"::{name}"], env=MTOOLS_ENV, capture_output=True)
    if data != GONE:
        source = os.path.join(work, "source")
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", image, source, f"::{name}"], env=MTOOLS_ENV, check=True)


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="uart_setup_shell_test.") as work:
        # A root tree with nothing but the tool's directory, and a stand-in
        # for the tool: only the FAT partition matters here.
        parts = os.path.join(work, "parts")
        os.makedirs(os.path.join(parts, "root", "usr", "sbin"))
        tool = os.path.join(work, "uart_setup")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n")
        disks = {}
        for name in sorted({board for board, *_ in CASES}):
            disks[name] = os.path.join(work, f"{name}.img")
            subprocess.run(["bash", os.path.join(HERE, "disk.sh"), parts, tool, BOARDS[name].cmdline_fixture(),
                            disks[name]], check=True)
        for number, (name, cmdline, backup, state, said) in enumerate(CASES, 1):
            board = BOARDS[name]
            disk = os.path.join(work, "case.img")
            shutil.copyfile(disks[name], disk)
            if cmdline != OWN:
                put(disk, "cmdline.txt", content(board, cmdline), work)
            put(disk, "cmdline.txt.org", content(board, backup), work)
            got = port_state(board, disk)
            ok = got[0] == state and said in got[1]
            print(f"{'ok  ' if ok else 'FAIL'} case {number} ({name}, cmdline.txt {label(cmdline)}, "
                  f"cmdline.txt.org {label(backup)}): {got[0]}"
                  + ("" if ok else f": {got[1]!r}, wanted {state} {said!r}"))
            failed += not ok
        # What run.sh --shell prints is the same, through shell.py itself.
        disk = os.path.join(work, "case.img")
        shutil.copyfile(disks["raspi0"], disk)
        printed = subprocess.run([sys.executable, os.path.join(HERE, "shell.py"), "--state", "raspi0", disk],
                                 capture_output=True, text=True)
        ok = printed.returncode == 0 and printed.stdout.startswith("new its port is still claimed")
        print(f"{'ok  ' if ok else 'FAIL'} shell.py --state on a new disk"
              + ("" if ok else f": {printed.returncode} {printed.stdout!r} {printed.stderr!r}"))
        failed += not ok
    print(f"shell.py's port states: {len(CASES) + 1 - failed} of {len(CASES) + 1} cases ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
