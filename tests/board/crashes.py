"""The disks a power cut could leave, built from a blklogwrites log, and the
rules each must keep.

A crash image is the disk as it stood when the run began, with some of the
logged writes that followed on it:
  - every prefix of the log: the power went after an entry (a write or a
    flush), every write before it having reached the disk;
  - between two flushes, the writes of that interval need not reach the disk
    in order, or at all: each one of them dropped, all of them in the
    reverse order, and a bounded number of subsets in shuffled orders (all
    of them, where there are few enough);
  - a write of several sectors cut short after its first sector (the disk
    writes a sector at a time), the interval's earlier writes before it.
Each image is read as the next boot would: the root file system recovered
by e2fsck -fy (on a copy), the FAT partition read by mtools, as the firmware
reads it, without repair. What is read of the root file system depends on
the board's init: /etc/inittab and its backup on the SysV boards, the
entries of getty.target.wants and the pointer file /boot/cmdline.txt on the
systemd board.
"""
import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess
import tempfile

from boards import BOARDS, ext4_entries, ext4_file, fat_file

SECTOR = 512
# Subsets of one interval's writes beyond its single drops and its reversal.
SUBSETS = 200


def sysv_root(path):
    """What a SysV board's root file system holds of the repair: the table
    and its backup (None where one cannot be read)."""
    return {"table": ext4_file(path, "/etc/inittab"), "table_backup": ext4_file(path, "/etc/inittab.org")}


def systemd_root(path):
    """What the systemd board's root file system holds of the repair: the
    names in getty.target.wants (a tuple; None when it cannot be read), and
    the pointer file /boot/cmdline.txt."""
    wants = ext4_entries(path, BOARDS["systemd"].getty_path)
    return {"wants": None if wants is None else tuple(wants), "pointer": ext4_file(path, "/boot/cmdline.txt")}


class State:
    """What a crash image holds: the two files of the FAT partition (None
    where one cannot be read), what the root reader found on the root file
    system, and e2fsck's exit status; boot has every file of the FAT
    partition that was read, by name."""

    def __init__(self, cmdline, cmdline_backup, root, fsck, boot=None):
        self.cmdline = cmdline
        self.cmdline_backup = cmdline_backup
        self.root = root
        self.fsck = fsck
        self.boot = boot or {"cmdline.txt": cmdline, "cmdline.txt.org": cmdline_backup}

    @property
    def table(self):
        return self.root["table"]

    @property
    def table_backup(self):
        return self.root["table_backup"]


def held(content, missing="cannot be read"):
    """What a file holds, for a violation's line: its size and NUL bytes."""
    if content is None:
        return missing
    return f"holds {len(content)} bytes, {content.count(0)} of them NUL"


class Rules:
    """What no power cut may break on a SysV board. The FAT partition: the
    original first line at cmdline.txt or cmdline.txt.org, and at
    cmdline.txt a whole file, the original or the repaired one (the firmware
    reads it at the next boot). The root file system: no error left by
    e2fsck -fy, the original table at /etc/inittab or /etc/inittab.org, and
    at /etc/inittab a whole table, the original or the repaired one (init
    reads it at the next boot). reported maps a repair ("cmdline",
    "inittab") to the number of log entries there were when its "seem OK"
    line reached the host; repaired to the content it must keep from then
    on."""

    def __init__(self, original_cmdline, original_table, repaired, reported):
        self.original_cmdline = original_cmdline
        self.original_line = original_cmdline.split(b"\n")[0]
        self.original_table = original_table
        self.repaired = repaired
        self.reported = reported

    def broken(self, state, latest):
        """The rules the state breaks, for a crash that may have come as
        late as after the first latest entries of the log."""
        broken = []
        lines = [text.split(b"\n")[0] for text in (state.cmdline, state.cmdline_backup) if text is not None]
        if self.original_line not in lines:
            broken.append("the original first line is in neither cmdline.txt nor cmdline.txt.org")
        if state.cmdline not in (self.original_cmdline, self.repaired["cmdline"]):
            broken.append("cmdline.txt holds neither the original line nor the repaired one "
                          f"(it {held(state.cmdline)})")
        if self.original_table not in (state.table, state.table_backup):
            broken.append("the original table is in neither /etc/inittab nor /etc/inittab.org")
        if state.table not in (self.original_table, self.repaired["inittab"]):
            broken.append("/etc/inittab is neither the original table nor the repaired one "
                          f"(it {held(state.table, 'is missing or unreadable')})")
        if state.fsck >= 4:
            broken.append(f"e2fsck -fy left errors (status {state.fsck})")
        files = {"cmdline": state.cmdline, "inittab": state.table}
        for repair, entries in self.reported.items():
            if latest >= entries and files[repair] != self.repaired[repair]:
                broken.append(f"the repaired {repair} was reported, then lost")
        return broken


class SystemdRules:
    """What no power cut may break on the systemd board. The FAT partition:
    the original bytes at cmdline.txt or cmdline.txt.org, and at cmdline.txt
    a whole line, the original or the repaired one (the firmware reads it at
    the next boot). The root file system: no error left by e2fsck -fy,
    getty.target.wants as it was or without the claiming units, the pointer
    file untouched. reported and repaired as in Rules, for "cmdline" and
    "wants" (the names of getty.target.wants)."""

    def __init__(self, original_cmdline, original_wants, pointer, repaired, reported):
        self.original_cmdline = original_cmdline
        self.original_wants = original_wants
        self.pointer = pointer
        self.repaired = repaired
        self.reported = reported

    def broken(self, state, latest):
        broken = []
        if self.original_cmdline not in (state.cmdline, state.cmdline_backup):
            broken.append("the original bytes are in neither cmdline.txt nor cmdline.txt.org")
        if state.cmdline not in (self.original_cmdline, self.repaired["cmdline"]):
            broken.append("cmdline.txt holds neither the original line nor the repaired one "
                          f"(it {held(state.cmdline)})")
        if state.fsck >= 4:
            broken.append(f"e2fsck -fy left errors (status {state.fsck})")
        wants = state.root["wants"]
        if wants not in (self.original_wants, self.repaired["wants"]):
            broken.append(f"getty.target.wants is neither as it was nor repaired: {wants}")
        if state.root["pointer"] != self.pointer:
            broken.append("/boot/cmdline.txt lost the pointer's bytes")
        files = {"cmdline": state.cmdline, "wants": wants}
        for repair, entries in self.reported.items():
            if latest >= entries and files[repair] != self.repaired[repair]:
                broken.append(f"the repaired {repair} was reported, then lost")
        return broken


class Result:
    def __init__(self):
        self.kinds = {}
        self.explored = 0
        self.distinct = set()
        self.violations = 0
        self.examples = {}
        # (rule, description) of every image that breaks a rule.
        self.details = []
        self.window = ""

    def add(self, kind, key, broken, description):
        self.explored += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.distinct.add(key)
        if broken:
            self.violations += 1
            for rule in broken:
                count, example = self.examples.get(rule, (0, description))
                self.examples[rule] = (count + 1, example)
                self.details.append((rule, description))

    def summary(self):
        kinds = ", ".join(f"{count} {kind}" for kind, count in self.kinds.items())
        return (f"{self.window}; {self.explored} crash images ({kinds}; {len(self.distinct)} distinct), "
                f"{self.violations} violations")

    def violation_lines(self):
        return [f"{rule}: {count} images, e.g. {example}" for rule, (count, example) in self.examples.items()]


class Explorer:
    """The crash images of one log. pristine is the disk before qemu
    started, regions the (offset, size) of its FAT and ext4 partitions,
    start the number of entries logged before the run began."""

    def __init__(self, pristine, regions, entries, start, work, root_reader=sysv_root,
                 boot_names=("cmdline.txt", "cmdline.txt.org")):
        self.root_reader = root_reader
        # The files of the FAT partition that the rules look at.
        self.boot_names = boot_names
        self.entries = entries
        self.start = start
        self.regions = regions
        with open(pristine, "rb") as f:
            disk = bytearray(f.read())
        for entry in entries[:start]:
            disk[entry.offset:entry.offset + len(entry.data)] = entry.data
        self.base = [bytes(disk[offset:offset + size]) for offset, size in regions]
        # Memory, where there is a file system of it: each image is written whole.
        self.scratch_parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else work
        self.scratch = None
        self.cache = {}

    def sectors(self, writes):
        """The disk's sectors that the writes, applied in order, leave
        changed: {offset: data}."""
        changed = {}
        for entry in writes:
            for at in range(0, len(entry.data), SECTOR):
                changed[entry.offset + at] = entry.data[at:at + SECTOR]
        return changed

    def keys(self, changed):
        """One digest per partition of what the writes leave in it."""
        keys = []
        for offset, size in self.regions:
            digest = hashlib.sha256()
            for at in sorted(changed):
                if offset <= at < offset + size:
                    digest.update(at.to_bytes(8, "little") + changed[at])
            keys.append(digest.hexdigest())
        return tuple(keys)

    def partition(self, number, changed, name):
        """The partition as the writes leave it, in a file of its own: a
        copy of the partition's base that the kernel makes (the copies run
        side by side, which copying in Python would not), with the changed
        sectors written over it."""
        offset, size = self.regions[number]
        path = os.path.join(self.scratch, name)
        shutil.copyfile(os.path.join(self.scratch, f"base.{number}"), path)
        with open(path, "r+b") as f:
            for at, data in sorted(changed.items()):
                if offset <= at < offset + size:
                    f.seek(at - offset)
                    f.write(data)
        return path

    def read_boot(self, changed, key):
        path = self.partition(0, changed, f"boot.{key}")
        try:
            return {name: fat_file(path, name) for name in self.boot_names}
        finally:
            os.unlink(path)

    def read_root(self, changed, key):
        path = self.partition(1, changed, f"root.{key}")
        try:
            fsck = subprocess.run(["e2fsck", "-fy", path], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode
            return self.root_reader(path), fsck
        finally:
            os.unlink(path)

    def states(self, images):
        """The state of each image (a list of writes), each partition read
        once for each content it can have."""
        pending = {}
        keyed = []
        for writes in images:
            changed = self.sectors(writes)
            keys = self.keys(changed)
            keyed.append(keys)
            for number, key in enumerate(keys):
                if (number, key) not in self.cache and (number, key) not in pending:
                    pending[(number, key)] = changed
        with tempfile.TemporaryDirectory(prefix="uart_setup_crash.", dir=self.scratch_parent) as scratch, \
                concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            self.scratch = scratch
            for number, base in enumerate(self.base):
                with open(os.path.join(scratch, f"base.{number}"), "wb") as f:
                    f.write(base)
            jobs = {task: pool.submit(self.read_boot if task[0] == 0 else self.read_root, changed, task[1])
                    for task, changed in pending.items()}
            for task, job in jobs.items():
                self.cache[task] = job.result()
        states = []
        for boot, root in keyed:
            read = self.cache[(0, boot)]
            files, fsck = self.cache[(1, root)]
            states.append((State(read.get("cmdline.txt"), read.get("cmdline.txt.org"), files, fsck, read),
                           (boot, root)))
        return states

    def state_at(self, count):
        """The disk after the first count entries of the log."""
        return self.states([[e for e in self.entries[self.start:count] if e.is_write]])[0][0]

    def images(self):
        """(kind, writes, latest, description) for every crash image: latest
        is the number of log entries after which the crash may have come.
        The descriptions count the entries from the run's first."""
        entries = self.entries
        writes_before = []
        for count in range(self.start, len(entries) + 1):
            yield ("prefixes", list(writes_before), count,
                   f"power lost once {count - self.start} of the run's log entries were done")
            if count < len(entries) and entries[count].is_write:
                writes_before.append(entries[count])
        # The intervals between flushes: the disk holds everything before the
        # flush that opens one, and any part of the writes within it.
        opened = self.start
        while opened < len(entries):
            closing = next((e.index for e in entries[opened:] if e.is_flush), len(entries))
            durable = [e for e in entries[self.start:opened] if e.is_write]
            pending = [e for e in entries[opened:closing] if e.is_write]
            latest = closing
            span = f"entries {opened - self.start} to {closing - 1 - self.start}"
            if len(pending) > 1:
                for dropped in pending:
                    yield ("single writes dropped", durable + [e for e in pending if e is not dropped], latest,
                           f"{span} without entry {dropped.index - self.start}")
                yield "reversed intervals", durable + pending[::-1], latest, f"{span} in reverse order"
                for subset in self.subsets(pending, opened):
                    yield ("subsets", durable + subset, latest,
                           f"{span}, only entries {[e.index - self.start for e in subset]} in that order")
            for at, cut in enumerate(pending):
                if len(cut.data) > SECTOR:
                    yield ("torn writes", durable + pending[:at] + [cut.cut(SECTOR)], latest,
                           f"{span}, entry {cut.index - self.start} cut after its first sector")
            opened = closing + 1

    def subsets(self, pending, seed):
        """Subsets of an interval's writes (neither none nor all of them) in
        shuffled orders: every one when there are at most SUBSETS, else
        SUBSETS drawn at random with a fixed seed, so that a run is repeated."""
        count = len(pending)
        rng = random.Random(seed)
        if 2 ** count - 2 <= SUBSETS:
            masks = range(1, 2 ** count - 1)
        else:
            masks = rng.sample(range(1, 2 ** count - 1), SUBSETS)
        for mask in masks:
            subset = [e for bit, e in enumerate(pending) if mask >> bit & 1]
            rng.shuffle(subset)
            yield subset

    def explore(self, rules):
        result = Result()
        flushes = sum(1 for e in self.entries[self.start:] if e.is_flush)
        writes = sum(1 for e in self.entries[self.start:] if e.is_write)
        result.window = f"{writes} writes and {flushes} flushes logged from the run on"
        images = list(self.images())
        states = self.states([writes for _, writes, _, _ in images])
        for (kind, _, latest, description), (state, key) in zip(images, states):
            result.add(kind, key, rules.broken(state, latest), description)
        return result
