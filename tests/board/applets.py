#!/usr/bin/python3
"""Prints the applets of a busybox binary of any architecture, one a line,
without running it: their names are one NUL-separated, sorted table in the
binary, from "[" and "[[" on.

    applets.py BUSYBOX
"""
import re
import sys

data = open(sys.argv[1], "rb").read()
tables = re.finditer(rb"\[\0\[\[\0(?:[a-z0-9_.-]+\0)+", data)
table = max(tables, key=lambda m: len(m.group()), default=None)
if table is None:
    sys.exit(f"{sys.argv[1]}: no applet table")
print("\n".join(name.decode() for name in table.group().split(b"\0") if name))
