#!/usr/bin/python3
"""Cases for dtb_tree.py on blobs made here: the layout it writes (the
kernel's name property, modes, duplicate names, empty properties) and the
blobs and output directories it must refuse. Prints one "ok" or "FAIL" line
per case; exits with the number of failures (at most 100).

    dtb_tree_test.py

The blobs are written by a small encoder of its own, which can also write
what dtc never would (a property after a node, a name with a '/').
"""
import os
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "dtb_tree.py")


def P(name, value=b""):
    return ("prop", name, value)


def N(name, *items):
    return ("node", name, list(items))


NOP = ("nop",)


def encode(root, version=17, last_comp=16, reserve=((0x1000, 0x2000),), end=True):
    """A flattened tree of root (N(...) with an empty name), header and all."""
    names = {}
    strings = bytearray()
    structure = bytearray()

    def name_offset(name):
        if name not in names:
            names[name] = len(strings)
            strings.extend(name + b"\0")
        return names[name]

    def pad():
        while len(structure) % 4:
            structure.append(0)

    def emit(item):
        if item[0] == "nop":
            structure.extend(struct.pack(">I", 4))
        elif item[0] == "open":
            # A node's start with no end.
            structure.extend(struct.pack(">I", 1) + item[1] + b"\0")
            pad()
        elif item[0] == "token":
            structure.extend(struct.pack(">I", item[1]))
        elif item[0] == "prop":
            _, name, value = item
            structure.extend(struct.pack(">III", 3, len(value), name_offset(name)))
            structure.extend(value)
            pad()
        else:
            _, name, items = item
            structure.extend(struct.pack(">I", 1) + name + b"\0")
            pad()
            for child in items:
                emit(child)
            structure.extend(struct.pack(">I", 2))

    emit(root)
    if end:
        structure.extend(struct.pack(">I", 9))
    header_size = 40 if version >= 17 else 36
    rsvmap = b"".join(struct.pack(">QQ", a, s) for a, s in reserve) + bytes(16)
    off_rsvmap = (header_size + 7) & ~7
    off_struct = off_rsvmap + len(rsvmap)
    off_strings = off_struct + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(
        ">9I", 0xD00DFEED, total, off_struct, off_strings, off_rsvmap, version, last_comp, 0, len(strings)
    )
    if version >= 17:
        header += struct.pack(">I", len(structure))
    blob = header + bytes(off_rsvmap - len(header)) + rsvmap + structure + strings
    return blob


GOOD = N(
    b"",
    P(b"model", b"Board\0"),
    N(b"soc", P(b"#size-cells", b"\0\0\0\1"), N(b"serial@7e201000", P(b"status", b"okay\0"))),
)


def patched(blob, offset, fmt, value):
    blob = bytearray(blob)
    struct.pack_into(fmt, blob, offset, value)
    return bytes(blob)


def deep(levels):
    node = N(b"n")
    for _ in range(levels - 1):
        node = N(b"n", node)
    return N(b"", node)


good = encode(GOOD)
# Blobs dtb_tree.py must refuse, with a word its message must hold.
REFUSED = [
    ("not a blob (text)", b"hello, world\n", "magic"),
    ("an empty file", b"", "magic"),
    ("truncated to half its size", good[: len(good) // 2], "truncated"),
    ("version 15", patched(good, 20, ">I", 15), "version"),
    ("last compatible version 18", patched(good, 24, ">I", 18), "version"),
    ("structure block past the end", patched(good, 8, ">I", len(good) + 64), "structure"),
    ("strings block past the end", patched(good, 32, ">I", 4096), "strings"),
    ("a token that does not exist", encode(N(b"", ("token", 7))), "token"),
    ("no end token", encode(GOOD, end=False), "token"),
    ("a structure block of nodes left open", encode(N(b"", ("open", b"soc")), end=False), "ends inside"),
    ("a node named a/b", encode(N(b"", N(b"a/b"))), "a/b"),
    ("a node named .", encode(N(b"", N(b"."))), "'.'"),
    ("a node named ..", encode(N(b"", N(b".."))), "'..'"),
    ("a node with an empty name", encode(N(b"", N(b""))), "empty name"),
    ("a property named x/y", encode(N(b"", P(b"x/y", b"1\0"))), "x/y"),
    ("a property named .", encode(N(b"", P(b".", b"1\0"))), "'.'"),
    ("a property named ..", encode(N(b"", N(b"soc", P(b"..", b"")))), "'..'"),
    ("a property after a child node", encode(N(b"", N(b"soc"), P(b"late", b""))), "after a child"),
    ("nodes 63 levels below the root", encode(deep(63)), "deeper"),
]


def run(blob, out_dir):
    with tempfile.NamedTemporaryFile(suffix=".dtb", delete=False) as f:
        f.write(blob)
    try:
        result = subprocess.run([sys.executable, TOOL, f.name, out_dir], capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    return result


def entries(directory):
    found = {}
    for path, dirs, files in os.walk(directory):
        for name in dirs + files:
            full = os.path.join(path, name)
            found[os.path.relpath(full, directory)] = os.lstat(full)
    return found


def main():
    failures = []

    def case(name, problem):
        print(("ok   " if not problem else "FAIL ") + "dtb_tree.py: " + name + (f" ({problem})" if problem else ""))
        if problem:
            failures.append(name)

    with tempfile.TemporaryDirectory() as scratch:
        for number, (name, blob, word) in enumerate(REFUSED):
            out = os.path.join(scratch, f"refused{number}")
            result = run(blob, out)
            problem = None
            if result.returncode == 0:
                problem = "accepted"
            elif word not in result.stderr:
                problem = f"its message does not say {word!r}: {result.stderr.strip()}"
            elif os.path.lexists(out):
                problem = "it wrote something"
            case("refuses " + name, problem)

        # The deepest tree the kernel unflattens whole is accepted.
        out = os.path.join(scratch, "deep62")
        result = run(encode(deep(62)), out)
        case("takes nodes 62 levels below the root", result.stderr.strip() if result.returncode else None)

        # The layout.
        tree = N(
            b"",
            NOP,
            P(b"model", b"Board\0"),
            P(b"empty"),
            P(b"security-key", b"\1\2"),
            P(b"dup", b"\0\0\0\5"),
            NOP,
            N(b"serial@7e201000", P(b"status", b"okay\0")),
            N(b"a@1@2"),
            N(b"given", P(b"name", b"other\0")),
            N(b"dup"),
            N(b"plain", N(b"inner@0,1")),
        )
        out = os.path.join(scratch, "layout")
        result = run(encode(tree), out)
        if result.returncode:
            case("writes the layout of a valid blob", result.stderr.strip())
        else:
            want_files = {
                "model": (b"Board\0", 0o444),
                "empty": (b"", 0o444),
                "security-key": (b"\1\2", 0o400),
                "dup": (b"\0\0\0\5", 0o444),
                "name": (b"\0", 0o444),
                "serial@7e201000/status": (b"okay\0", 0o444),
                "serial@7e201000/name": (b"serial\0", 0o444),
                "a@1@2/name": (b"a@1\0", 0o444),
                "given/name": (b"other\0", 0o444),
                "dup#1/name": (b"dup\0", 0o444),
                "plain/name": (b"plain\0", 0o444),
                "plain/inner@0,1/name": (b"inner\0", 0o444),
            }
            want_dirs = {"serial@7e201000", "a@1@2", "given", "dup#1", "plain", "plain/inner@0,1"}
            found = entries(out)
            problems = []
            for path, (content, mode) in want_files.items():
                st = found.get(path)
                if st is None or not stat.S_ISREG(st.st_mode):
                    problems.append(f"no file {path}")
                    continue
                with open(os.path.join(out, path), "rb") as f:
                    if f.read() != content:
                        problems.append(f"{path} holds other bytes")
                if stat.S_IMODE(st.st_mode) != mode:
                    problems.append(f"{path} has mode {stat.S_IMODE(st.st_mode):o}")
            for path in want_dirs:
                st = found.get(path)
                if st is None or not stat.S_ISDIR(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o755:
                    problems.append(f"no directory {path} of mode 755")
            extra = set(found) - set(want_files) - want_dirs
            if extra:
                problems.append("more entries: " + ", ".join(sorted(extra)))
            case("writes the kernel's layout (name, modes, '#1', empty files)", "; ".join(problems) or None)

        # A version 16 blob (no structure block size in its header).
        out = os.path.join(scratch, "v16")
        result = run(encode(GOOD, version=16), out)
        problem = result.stderr.strip() if result.returncode else None
        if not problem and not os.path.isfile(os.path.join(out, "soc/name")):
            problem = "no soc/name"
        case("takes a version 16 blob", problem)

        # Output directories it must not write into: a link (to a directory
        # outside), one that is not empty. Nothing may appear where they lead.
        target = os.path.join(scratch, "elsewhere")
        os.mkdir(target)
        link = os.path.join(scratch, "link")
        os.symlink(target, link)
        result = run(good, link)
        case(
            "refuses an output directory that is a symbolic link",
            "accepted" if result.returncode == 0 else "it wrote through the link" if os.listdir(target) else None,
        )
        full = os.path.join(scratch, "full")
        os.mkdir(full)
        # A file the blob does not have: nothing would stop the writing but
        # the check.
        open(os.path.join(full, "left-over"), "w").close()
        result = run(good, full)
        case(
            "refuses an output directory that is not empty",
            "accepted" if result.returncode == 0 else "it wrote into it" if os.listdir(full) != ["left-over"] else None,
        )
        empty = os.path.join(scratch, "empty")
        os.mkdir(empty)
        result = run(good, empty)
        case("takes an empty output directory", result.stderr.strip() if result.returncode else None)

    return min(len(failures), 100)


if __name__ == "__main__":
    sys.exit(main())
