"""qemu's blklogwrites log (the dm-log-writes format): every write and flush
the guest sent to the disk, in order, with the data written.

The log begins with a superblock: le64 magic, le64 version (1), le64 entry
count, le32 sector size. Each entry then takes one sector: le64 sector,
le64 sector count, le64 flags, le64 data length; the data follows in the
next sectors. Sectors and counts are in the log's sector size.
"""
import struct

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


class Entry:
    """One logged request: a write of data at a byte offset of the disk, or
    a flush (which has no data)."""

    def __init__(self, index, offset, data, flags, end):
        self.index = index
        self.offset = offset
        self.data = data
        self.flags = flags
        # Where the entry ends in the log: it had reached the log once the
        # log was that long.
        self.end = end

    def cut(self, size):
        """The same write, cut short after its first size bytes."""
        return Entry(self.index, self.offset, self.data[:size], self.flags, self.end)

    @property
    def is_flush(self):
        return bool(self.flags & FLUSH)

    @property
    def is_write(self):
        return bool(self.data) and not self.flags & MARK


def read_log(path):
    """The entries of a log, in the order they were logged."""
    with open(path, "rb") as f:
        log = f.read()
    magic, version, count, sector_size = struct.unpack_from("<QQQI", log, 0)
    if magic != MAGIC or version != 1:
        raise ValueError(f"{path}: not a dm-log-writes log (magic {magic:#x}, version {version})")
    entries = []
    position = sector_size
    for index in range(count):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", log, position)
        size = sectors * sector_size
        position += sector_size
        if flags & DISCARD:
            # A discarded range reads back as zeros on qemu's raw disks.
            data = bytes(size)
        else:
            data = log[position:position + size]
            if len(data) != size:
                raise ValueError(f"{path}: entry {index} is cut short")
            position += size
        entries.append(Entry(index, sector * sector_size, data, flags, position))
    return entries


def entries_within(entries, log_size):
    """How many entries had reached a log of log_size bytes."""
    return sum(1 for entry in entries if entry.end <= log_size)
