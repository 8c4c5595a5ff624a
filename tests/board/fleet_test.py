#!/usr/bin/python3
"""How fleet.py treats its WORK directory, which it makes anew at each run:
it removes only a directory holding the marker it writes there, takes a
missing or empty one as it is, and refuses anything else (a directory of
someone's, a link to one, a file, a marker of other bytes), saying why and
leaving it as it was; fleet.py itself refuses before it builds or starts
anything. No board boots. Prints one line per case; exits with 1 when one
failed.

    fleet_test.py
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from fleet import MARKER, MARKER_TEXT, prepare_work

HERE = os.path.dirname(os.path.abspath(__file__))

results = []


def report(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"), flush=True)
    results.append(ok)


def listing(path):
    """Every name under path with its bytes, links as links: to see that a
    refused directory is left as it was."""
    found = {}
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(top, name)
            if os.path.islink(full):
                found[full] = ("link", os.readlink(full))
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    found[full] = ("file", f.read())
            else:
                found[full] = ("dir",)
    return found


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def main():
    with tempfile.TemporaryDirectory(prefix="uart_setup_fleet_test.") as scratch:
        # Refused, and left as they were.
        home = os.path.join(scratch, "home")
        write(os.path.join(home, "notes.txt"), "a user's own file\n")
        write(os.path.join(home, ".config", "x"), "settings\n")
        os.symlink(home, os.path.join(scratch, "link"))
        write(os.path.join(scratch, "file"), "not a directory\n")
        forged = os.path.join(scratch, "forged")
        write(os.path.join(forged, "data"), "kept\n")
        write(os.path.join(forged, MARKER), "some other text\n")
        linked = os.path.join(scratch, "linked-marker")
        write(os.path.join(linked, "data"), "kept\n")
        os.symlink(os.path.join(forged, MARKER), os.path.join(linked, MARKER))
        for what, path, said in [
                ("a directory of someone's (a home directory)", home, f"has no {MARKER} of fleet.py's in it"),
                ("a link to such a directory", os.path.join(scratch, "link"), "is a symbolic link"),
                ("a file", os.path.join(scratch, "file"), "is not a directory"),
                ("a directory whose marker holds other bytes", forged, "it was not made by fleet.py"),
                ("a directory whose marker is a link", linked, "it was not made by fleet.py")]:
            before = listing(scratch)
            why = prepare_work(path)
            report(f"WORK {what}: refused, and left as it was",
                   why is not None and said in why and listing(scratch) == before, f"{why!r}")
        # fleet.py refuses before anything else: with a build directory that
        # does not exist, it would fail on the images otherwise.
        before = listing(scratch)
        run = subprocess.run([sys.executable, os.path.join(HERE, "fleet.py"), os.path.join(scratch, "no-build"),
                              home], capture_output=True, text=True, timeout=60)
        report("fleet.py BUILD_DIR ~: refused with status 2, nothing built, the directory left as it was",
               run.returncode == 2 and f"fleet.py: {home} is not empty and has no {MARKER}" in run.stderr
               and run.stdout == "" and listing(scratch) == before, f"{run.returncode} {run.stdout!r} {run.stderr!r}")

        # Taken: missing, empty, and one an earlier run made.
        for what, path in [("a missing directory", os.path.join(scratch, "new", "work")),
                           ("an empty directory", os.path.join(scratch, "empty"))]:
            if what.startswith("an empty"):
                os.makedirs(path)
            why = prepare_work(path)
            report(f"WORK {what}: made, with the marker alone in it",
                   why is None and os.listdir(path) == [MARKER], f"{why!r} {os.listdir(path) if os.path.isdir(path) else ''}")
        earlier = os.path.join(scratch, "earlier")
        prepare_work(earlier)
        write(os.path.join(earlier, "run1.log"), "an earlier run's log\n")
        os.symlink(home, os.path.join(earlier, "a-link"))
        why = prepare_work(earlier)
        with open(os.path.join(earlier, MARKER)) as f:
            marker = f.read()
        report("WORK an earlier run made: removed and made anew (a link in it removed, not followed)",
               why is None and os.listdir(earlier) == [MARKER] and marker == MARKER_TEXT
               and os.path.isfile(os.path.join(home, "notes.txt")), f"{why!r} {os.listdir(earlier)}")
    failed = results.count(False)
    print(f"fleet.py's WORK: {len(results) - failed} of {len(results)} cases ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
