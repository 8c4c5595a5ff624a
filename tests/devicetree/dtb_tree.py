#!/usr/bin/python3
"""Writes a flattened device tree (a DTB) as the Linux kernel shows it under
/sys/firmware/devicetree/base: a directory per node, a file per property
holding the property's raw bytes.

    dtb_tree.py DTB OUT_DIR

OUT_DIR is created (or must be an empty directory) and stands for
/sys/firmware/devicetree/base itself. What the kernel does, and so what this
does:
- Each property is a file of mode 0444 holding its value (an empty property
  is an empty file); one whose name starts with "security-" is 0400 (sysfs
  hides those from other users).
- A node that has no `name` property gets one, made from its node name: the
  part before the last '@', NUL-terminated (populate_properties() in
  drivers/of/fdt.c). The root node's name in a version 16 or 17 blob is
  empty, so the root gets a `name` file holding a single NUL byte, as
  /sys/firmware/devicetree/base/name reads on a board.
- A name already taken in a directory (a property and a child node of the
  same name) is made unique by appending "#1", "#2", ... (safe_name() in
  drivers/of/kobj.c); a node's properties are added before its children.
Blobs of which the kernel would show less than they hold are refused: a
property after a child node (the kernel sees only the properties before the
first child) and nodes deeper than the kernel unflattens.

Every check is made before anything is written. The files are created with
O_EXCL and O_NOFOLLOW relative to their directory, so nothing outside OUT_DIR
is followed or written, and no link is made.
"""
import os
import struct
import sys

FDT_MAGIC = 0xD00DFEED
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9
# The kernel's unflatten_dt_nodes() drops every node at depth FDT_MAX_DEPTH - 1
# (63) or more, the root's being 0: a tree that deep would not be the blob's.
MAX_DEPTH = 62
# libfdt reads versions up to 17; before 16 node names were full paths, which
# no dtc of the last fifteen years writes.
FIRST_VERSION, LAST_VERSION = 16, 17
# safe_name() gives up after this many tries.
SAFE_NAME_TRIES = 16


class BadBlob(Exception):
    """The blob is not a flattened device tree that the kernel would show
    as it is."""


class Node:
    def __init__(self, name):
        self.name = name  # bytes, empty for the root
        self.properties = []  # (name, value), both bytes, in blob order
        self.children = []


def check_name(name, what, path):
    # A name is a directory entry in OUT_DIR: it must be one, and must not
    # lead out of it.
    if not name:
        raise BadBlob(f"{what} with an empty name in {path}")
    if b"/" in name or name in (b".", b".."):
        raise BadBlob(f"{what} named {name!r} in {path}: not a name a file can have")


def parse(blob):
    """The root Node of blob, after checking it as libfdt checks a header and
    as the kernel walks the structure block."""
    if len(blob) < 8 or struct.unpack_from(">I", blob, 0)[0] != FDT_MAGIC:
        raise BadBlob("no flattened device tree magic (0xd00dfeed) at its start")
    if len(blob) < 28:
        raise BadBlob(f"{len(blob)} bytes, shorter than a header")
    (totalsize, off_struct, off_strings, off_rsvmap, version, last_comp) = struct.unpack_from(">6I", blob, 4)
    if version < FIRST_VERSION:
        raise BadBlob(f"version {version}: only versions {FIRST_VERSION} and {LAST_VERSION} are read")
    if last_comp > LAST_VERSION:
        raise BadBlob(f"last compatible version {last_comp}: newer than {LAST_VERSION}")
    header_size = 40 if version >= 17 else 36
    if totalsize < header_size:
        raise BadBlob(f"total size {totalsize}, smaller than its header ({header_size} bytes)")
    if len(blob) < totalsize:
        raise BadBlob(f"{len(blob)} bytes, its header says {totalsize}: truncated")
    blob = blob[:totalsize]
    size_strings = struct.unpack_from(">I", blob, 32)[0]
    if version >= 17:
        size_struct = struct.unpack_from(">I", blob, 36)[0]
    else:
        size_struct = totalsize - off_struct if off_struct <= totalsize else 0

    def check_block(what, offset, size):
        if offset < header_size or offset > totalsize or size > totalsize - offset:
            raise BadBlob(f"the {what} block (offset {offset}, {size} bytes) is not within the blob")

    check_block("structure", off_struct, size_struct)
    check_block("strings", off_strings, size_strings)
    if off_struct % 4:
        raise BadBlob(f"the structure block's offset {off_struct} is not a multiple of 4")
    # The memory reservation map: pairs of 64-bit cells up to a pair of zeros.
    if off_rsvmap < header_size or off_rsvmap % 8:
        raise BadBlob(f"the memory reservation map's offset {off_rsvmap} is not valid")
    pos = off_rsvmap
    while True:
        if pos + 16 > totalsize:
            raise BadBlob("the memory reservation map has no end within the blob")
        address, size = struct.unpack_from(">QQ", blob, pos)
        pos += 16
        if address == 0 and size == 0:
            break

    structure = blob[off_struct : off_struct + size_struct]
    strings = blob[off_strings : off_strings + size_strings]

    def token(at):
        if at + 4 > len(structure):
            raise BadBlob(f"the structure block ends inside a token, at offset {at}")
        return struct.unpack_from(">I", structure, at)[0]

    def skip_nops(at):
        while token(at) == FDT_NOP:
            at += 4
        return at

    def string_at(data, at, what):
        end = data.find(b"\0", at)
        if at >= len(data) or end < 0:
            raise BadBlob(f"{what} at offset {at} is not NUL-terminated within its block")
        return data[at:end]

    def node_at(at, depth, parent_path):
        # at: just past an FDT_BEGIN_NODE token.
        name = string_at(structure, at, "a node name")
        at = (at + len(name) + 1 + 3) & ~3
        if depth == 0:
            path = "/"
        else:
            check_name(name, "a node", parent_path)
            path = parent_path.rstrip("/") + "/" + name.decode("latin-1")
        if depth > MAX_DEPTH:
            raise BadBlob(f"{path} is deeper than the kernel unflattens a tree")
        node = Node(name)
        while True:
            at = skip_nops(at)
            tag = token(at)
            at += 4
            if tag == FDT_PROP:
                if node.children:
                    raise BadBlob(f"a property after a child node in {path}: the kernel would not see it")
                if at + 8 > len(structure):
                    raise BadBlob(f"the structure block ends inside a property of {path}")
                length, nameoff = struct.unpack_from(">II", structure, at)
                at += 8
                if length > len(structure) - at:
                    raise BadBlob(f"a property of {path} runs past the structure block")
                pname = string_at(strings, nameoff, "a property name")
                check_name(pname, "a property", path)
                node.properties.append((pname, structure[at : at + length]))
                at = (at + length + 3) & ~3
            elif tag == FDT_BEGIN_NODE:
                child, at = node_at(at, depth + 1, path)
                node.children.append(child)
            elif tag == FDT_END_NODE:
                return node, at
            else:
                raise BadBlob(f"token {tag:#x} at offset {at - 4} of the structure block, in {path}")

    at = skip_nops(0)
    if token(at) != FDT_BEGIN_NODE:
        raise BadBlob("the structure block does not start with a node")
    root, at = node_at(at + 4, 0, "")
    at = skip_nops(at)
    if token(at) != FDT_END:
        raise BadBlob(f"token {token(at):#x} after the root node, where the end token belongs")
    return root


def kernel_name(node_name):
    """The `name` property the kernel makes for a node without one: the part
    of its name before the last '@' (all of it when it has none), and a NUL."""
    base = node_name.rpartition(b"/")[2]
    if b"@" in base:
        base = base.rpartition(b"@")[0]
    return base + b"\0"


def safe_name(taken, name, path):
    unique, tries = name, 0
    while unique in taken:
        if tries == SAFE_NAME_TRIES:
            raise BadBlob(f"{name!r} in {path} is taken {SAFE_NAME_TRIES} times over")
        tries += 1
        unique = name + b"#%d" % tries
    taken.add(unique)
    return unique


def plan(node, path="/"):
    """The entries of node's directory, in the order the kernel adds them:
    ("file", name, bytes, mode) and ("dir", name, plan of the child)."""
    properties = list(node.properties)
    if not any(name == b"name" for name, _ in properties):
        properties.append((b"name", kernel_name(node.name)))
    taken, entries = set(), []
    for name, value in properties:
        mode = 0o400 if name.startswith(b"security-") else 0o444
        entries.append(("file", safe_name(taken, name, path), value, mode))
    for child in node.children:
        child_path = path.rstrip("/") + "/" + child.name.decode("latin-1")
        entries.append(("dir", safe_name(taken, child.name, path), plan(child, child_path)))
    return entries


def write(dir_fd, entries):
    for entry in entries:
        if entry[0] == "file":
            _, name, value, mode = entry
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            fd = os.open(name, flags, 0o600, dir_fd=dir_fd)
            try:
                view = memoryview(value)
                while view:
                    view = view[os.write(fd, view) :]
                os.fchmod(fd, mode)
            finally:
                os.close(fd)
        else:
            _, name, child_entries = entry
            os.mkdir(name, 0o700, dir_fd=dir_fd)
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
            try:
                write(fd, child_entries)
                os.fchmod(fd, 0o755)
            finally:
                os.close(fd)


def open_out_dir(out_dir):
    """A descriptor of out_dir, which is made here or is an empty directory
    (not a link: what it pointed at would be written)."""
    if os.path.islink(out_dir):
        raise OSError(f"{out_dir} is a symbolic link")
    if not os.path.lexists(out_dir):
        parent = os.path.dirname(os.path.abspath(out_dir))
        os.makedirs(parent, exist_ok=True)
        os.mkdir(out_dir, 0o700)
    fd = os.open(out_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    if os.listdir(fd):
        os.close(fd)
        raise OSError(f"{out_dir} is not empty")
    return fd


def main(argv):
    if len(argv) != 3:
        print("usage: dtb_tree.py DTB OUT_DIR", file=sys.stderr)
        return 2
    dtb, out_dir = argv[1], argv[2]
    try:
        with open(dtb, "rb") as f:
            blob = f.read()
    except OSError as e:
        print(f"dtb_tree.py: {dtb}: {e.strerror}", file=sys.stderr)
        return 1
    try:
        entries = plan(parse(blob))
    except BadBlob as e:
        print(f"dtb_tree.py: {dtb} is not a valid device tree blob: {e}", file=sys.stderr)
        return 1
    try:
        fd = open_out_dir(out_dir)
        try:
            write(fd, entries)
            os.fchmod(fd, 0o755)
        finally:
            os.close(fd)
    except OSError as e:
        print(f"dtb_tree.py: cannot write the tree of {dtb} into {out_dir}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
