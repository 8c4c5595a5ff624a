"""What the emulated boards' tests share beyond qemu and the boards
themselves (boards.py): the checks and their count, files read whole, the
commands that ask a board about its UART, the tool's status lines, and a
line through the pins' port both ways. Used by scenario.py,
pi_scenario.py, pi_powercut.py, readme_test.py and shell_test.py.
"""
import hashlib
import os
import re
import sys

failures = []

# The line the tool ends c's and cf's report with on a board: the device
# of the UART on the pins.
DEVICE_LINE = "The serial port on GPIO 14 and 15 is /dev/{}\n"


def check(what, ok, detail=""):
    """Prints one check's line; a failed one is counted, with why."""
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


def finish(name):
    """Ends a test: status 1 when a check failed."""
    if failures:
        print(f"{name}: {len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def holders(tty):
    """A shell command: every process that has the tty open, with its
    command line."""
    return (f"for p in /proc/[0-9]*; do ls -l $p/fd 2>/dev/null | grep -q ' /dev/{tty}$' && "
            "echo \"${p#/proc/} $(tr '\\0' ' ' <$p/cmdline)\"; done; true")


def consoles(run):
    """The ttys of /proc/consoles; run(command) gives (status, output)."""
    return [line.split()[0] for line in run("cat /proc/consoles")[1].splitlines() if line.strip()]


def systemd_ready(run, long_run, tag):
    """Waits for the end of a systemd board's boot (long_run, the boot's
    budget), which must leave no unit failed, so that each unit's state is
    the one the boot gave it."""
    state = long_run("systemctl is-system-running --wait")[1].strip()
    failed = run("systemctl --failed --no-legend --plain --no-pager")[1]
    check(f"{tag}: systemd has finished the boot, no unit failed", state == "running", f"{state}: {failed}")


def status_lines(subjects, claimed, device=None):
    """The tool's report for its subjects (paths, in its order): "Looks like
    P needs fixing" for those in claimed, "P seems OK" for the others, then,
    on a board, the line naming the pins' device."""
    text = "".join(f"Looks like {p} needs fixing\n" if p in claimed else f"{p} seems OK\n" for p in subjects)
    return text + (DEVICE_LINE.format(device) if device else "")


def repair_lines(subjects):
    """The lines of cf's repairs, each subject's two."""
    return [line for p in subjects for line in (f"Trying to fix {p}", f"Fix {p} seem OK")]


def shown_repairs(output):
    return [line for line in output.splitlines() if line.startswith(("Trying", "Fix"))]


def uart_round_trip(guest, tty, timeout, tag, before=lambda got: got == b""):
    """A line through the pins' port both ways, with the port already set
    raw at its speed: a line written to /dev/TTY on the board arrives on the
    host, byte for byte after what before() accepts of the bytes ahead of it;
    then a line the host sends arrives on the board, read there by a reader
    that has the tty open (it is checked to hold it) before the host sends."""
    message = f"uart_setup {tag} test {os.getpid()}\n".encode()
    status, output = guest.run(f"printf '%s\\n' '{message.decode().strip()}' >/dev/{tty}", timeout)
    check(f"{tag}: the board writes a line to /dev/{tty}", status == 0, output)
    try:
        guest.uart.wait(re.escape(message), timeout)
    except TimeoutError:
        pass
    got = guest.uart.buf
    ahead = got[:-len(message)] if got.endswith(message) else None
    check(f"{tag}: the host reads exactly the line written to /dev/{tty}", ahead is not None and before(ahead),
          repr(got[-300:]))
    reply = f"from the pins {os.getpid()}\n".encode()
    # Started from a subshell, so that no job of the control shell's says
    # when it is done.
    guest.run(f"(head -c {len(reply)} </dev/{tty} >/tmp/received & echo $! >/tmp/reader)", timeout)
    opened = False
    for _ in range(600):
        status, _ = guest.run(f"ls -l /proc/$(cat /tmp/reader)/fd/0 2>/dev/null | grep -q ' /dev/{tty}$'", timeout)
        if status == 0:
            opened = True
            break
    check(f"{tag}: a reader on the board has /dev/{tty} open", opened)
    guest.uart.send(reply)
    status, output = guest.run("while kill -0 $(cat /tmp/reader) 2>/dev/null; do sleep 0.1; done; "
                               "cat /tmp/received", timeout)
    check(f"{tag}: a line sent to the pins arrives on the board's /dev/{tty}", output.encode() == reply,
          repr(output))
