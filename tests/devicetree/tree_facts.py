#!/usr/bin/python3
"""Reads a live device tree (a directory laid out as
/sys/firmware/devicetree/base) from its files alone, and prints what it says
about the UARTs, one fact a line, for trees_test.sh to compare:

    model: the model string
    aliases: NAME=PATH for each serialN and console alias, sorted
    pins: PATH:STATUS for each UART whose pinctrl-0 leads to a pin group
          holding GPIO 14 and 15 ("none" when none does), sorted
    bluetooth: PATH of each UART with an enabled bluetooth child, or "none"
    names: "ok" when every node has the name property the kernel gives it

    tree_facts.py TREE

A UART is a node compatible with the PL011 or the BCM2835 mini UART. A pin
group must be a child of a gpio controller (a node with gpio-controller)
beside the UART, as on the boards; anything else, and a phandle that leads
nowhere or to two nodes, is printed as an "error:" line.
"""
import os
import struct
import sys

UART_COMPATIBLES = {b"arm,pl011", b"arm,pl011-axi", b"brcm,bcm2835-aux-uart"}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def strings(value):
    # A string list: each string NUL-terminated.
    if not value.endswith(b"\0"):
        return None
    return value[:-1].split(b"\0")


def cells(value):
    if len(value) % 4:
        return None
    return list(struct.unpack(f">{len(value) // 4}I", value))


def main(tree):
    errors = []
    nodes = {}  # path in the tree ("/" for the root) -> directory
    for directory, subdirs, _ in os.walk(tree):
        relative = os.path.relpath(directory, tree)
        nodes["/" if relative == "." else "/" + relative] = directory

    def prop(path, name):
        file = os.path.join(nodes[path], name)
        return read(file) if os.path.isfile(file) else None

    # The name property: the node's name up to its last '@', the root's empty.
    wrong = []
    for path in sorted(nodes):
        base = path.rsplit("/", 1)[1]
        want = (base.rsplit("@", 1)[0] if "@" in base else base).encode() + b"\0"
        if prop(path, "name") != want:
            wrong.append(path)
    names = "ok" if not wrong else f"{len(wrong)} nodes wrong, the first {wrong[0]}"

    phandles = {}
    for path in nodes:
        for name in ("phandle", "linux,phandle"):
            value = prop(path, name)
            if value is None:
                continue
            value = cells(value) or []
            if len(value) != 1:
                errors.append(f"{path}/{name} is not one cell")
                continue
            handle = value[0]
            if phandles.get(handle, path) != path:
                errors.append(f"phandle {handle} is both {phandles[handle]} and {path}")
            else:
                phandles[handle] = path

    model = prop("/", "model")
    model = strings(model)[0].decode() if model and strings(model) else "?"

    aliases = []
    if "/aliases" in nodes:
        for name in sorted(os.listdir(nodes["/aliases"])):
            if not (name.startswith("serial") or name == "console"):
                continue
            value = strings(prop("/aliases", name) or b"")
            if not value or len(value) != 1:
                errors.append(f"alias {name} is not one string")
                continue
            target = value[0].decode()
            if target not in nodes:
                errors.append(f"alias {name} names {target}, which is not in the tree")
            aliases.append(f"{name}={target}")

    def parent(path):
        return path.rsplit("/", 1)[0] or "/"

    def gpios(group):
        # brcm,pins cells (BCM283x, BCM2711) or pins strings "gpioN" (RP1),
        # in the group or its children.
        found = set()
        for path in [group] + [p for p in nodes if parent(p) == group]:
            value = prop(path, "brcm,pins")
            if value is not None:
                found.update(cells(value) or [])
            value = prop(path, "pins")
            if value is not None:
                for pin in strings(value) or []:
                    if pin.startswith(b"gpio") and pin[4:].isdigit():
                        found.add(int(pin[4:]))
        return found

    pins, bluetooth = [], []
    for path in sorted(nodes):
        compatible = prop(path, "compatible")
        if not compatible or not UART_COMPATIBLES & set(strings(compatible) or []):
            continue
        status = prop(path, "status")
        status = strings(status)[0].decode() if status and strings(status) else "unset"
        on_pins = False
        for handle in cells(prop(path, "pinctrl-0") or b"") or []:
            group = phandles.get(handle)
            if group is None:
                errors.append(f"{path}/pinctrl-0 holds phandle {handle}, which no node has")
                continue
            controller = parent(group)
            if prop(controller, "gpio-controller") is None or parent(controller) != parent(path):
                errors.append(f"{path}'s pin group {group} is not in a gpio controller beside it")
                continue
            if {14, 15} <= gpios(group):
                on_pins = True
        if on_pins:
            pins.append(f"{path}:{status}")
        child = path.rstrip("/") + "/bluetooth"
        if child in nodes:
            bt_status = prop(child, "status")
            if bt_status in (None, b"okay\0", b"ok\0"):
                bluetooth.append(path)

    print(f"model: {model}")
    print("aliases: " + (" ".join(aliases) or "none"))
    print("pins: " + (" ".join(pins) or "none"))
    print("bluetooth: " + (" ".join(bluetooth) or "none"))
    print(f"names: {names}")
    for error in errors:
        print(f"error: {error}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print("usage: tree_facts.py TREE", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
