#!/usr/bin/python3
"""run.sh --shell without a boot: what run.sh takes and refuses (with
stubs of what it would build with, which must not run when it refuses),
what shell.py says of a kept disk's port before the boot (port_state, on
disks that disk.sh makes, their FAT partition then changed with mtools as
an earlier run or its user would have left it), and the second way in: the
instructions shell.py prints, the qemu devices behind them, and the printed
command itself run against a stand-in for qemu's socket. Prints one line per
case; exits with 1 when one failed.

    shell_test.py              no board boots
    shell_test.py --boot [BOARD...]

--boot runs run.sh --shell BOARD --fresh for real (every shell board if
none is named), through pseudo-terminals as a user would, on disks of its
own: logs in on the pins' port (on the Pi 4, whose first boot leaves that
UART off, through the second way in), runs uart_setup c and cfr answered y,
and after the reboot logs in through the second way in, runs uart_setup c
and reads and writes the freed port; prints how long each step took. Not
part of the board stage: a few minutes a board.
"""
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from boards import BOARDS, MTOOLS_ENV, cmdline_name, partitions
from shell import SPEED, control_setup, port_recipe, port_state, second_way, shell_argv

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RUN_SH = os.path.join(HERE, "run.sh")
SHELL_BOARDS = ("raspi0", "systemd", "pi3", "pi4", "ubuntu")
OWN, REPAIRED, GONE = "own", "repaired", "gone"
# config.txt as the repair leaves a Pi 4's.
PI4_CONFIG_FIXED = "append:[all]\nenable_uart=1\n"

# (board, what cmdline.txt then holds, what cmdline.txt.org holds, what
# config.txt holds (None: as disk.sh made it), the state, what the line
# must say). "own" is the board's fixture, "repaired" its repaired form,
# "gone" no file, other bytes are the file's.
CASES = [
    ("raspi0", OWN, GONE, None, "new", "its port is still claimed, as on a new disk"),
    ("raspi0", REPAIRED, OWN, None, "freed", "an earlier run freed its port"),
    ("raspi0", OWN, OWN, None, "other",
     "its cmdline.txt is the board's own and its first line claims the port, and there is a cmdline.txt.org"),
    ("raspi0", REPAIRED, GONE, None, "other",
     "its cmdline.txt is not the board's own and its first line does not claim the port, "
     "and there is no cmdline.txt.org"),
    ("raspi0", b"console=ttyAMA0,9600 root=/dev/mmcblk0p2 rootwait\n", OWN, None, "other",
     "its cmdline.txt is not the board's own and its first line claims the port, and there is a cmdline.txt.org"),
    ("raspi0", GONE, OWN, None, "other", "its cmdline.txt cannot be read, and there is a cmdline.txt.org"),
    ("systemd", OWN, GONE, None, "new", "its port is still claimed, as on a new disk"),
    ("systemd", REPAIRED, OWN, None, "freed", "an earlier run freed its port"),
    ("systemd", b"console=serial0,115200 root=/dev/vda2 rootwait\n", GONE, None, "other",
     "its first line claims the port, and there is no cmdline.txt.org"),
    ("pi3", OWN, GONE, None, "new", "as on a new disk: cmdline.txt is the board's own and there is no "
     "cmdline.txt.org; config.txt turns the pins' UART on"),
    ("pi3", REPAIRED, OWN, None, "freed", "an earlier run freed its port"),
    # The mini UART's own name claims it on a Pi 3.
    ("pi3", b"console=tty0 console=ttyS1,115200 root=/dev/mmcblk0p2 rw\n", OWN, None, "other",
     "its first line claims the port, and there is a cmdline.txt.org"),
    ("pi4", OWN, GONE, None, "new", "config.txt leaves the pins' UART off"),
    ("pi4", REPAIRED, OWN, PI4_CONFIG_FIXED, "freed",
     "an earlier run freed its port: cmdline.txt has the repaired first line and cmdline.txt.org the board's "
     "own; config.txt turns the pins' UART on"),
    ("pi4", REPAIRED, OWN, None, "freed", "config.txt leaves the pins' UART off"),
    # Ubuntu's command line is current/cmdline.txt, as config.txt's
    # os_prefix says, while the kernel is there; without it the firmware
    # drops the prefix, and there is no cmdline.txt at the root.
    ("ubuntu", OWN, GONE, None, "new", "its port is still claimed, as on a new disk"),
    ("ubuntu", REPAIRED, OWN, None, "freed", "an earlier run freed its port"),
    ("ubuntu", REPAIRED, OWN, "drop:current/vmlinuz", "other", "its cmdline.txt cannot be read"),
]

# run.sh's arguments: (arguments, its status, what its output must hold,
# the build directory it must then build in, or None: nothing may run).
# The stubs fail, so that a run that gets past its arguments ends at its
# first build.
ARGUMENTS = [
    (["--help"], 0, "BOARD, each as the board stage builds it", None),
    (["-h"], 0, "--shell [BOARD] [--fresh]", None),
    (["--shell", "--help"], 0, "pi4      a Pi 4", None),
    (["--bogus"], 2, "run.sh: no option --bogus", None),
    (["raspi0"], 2, "a board (raspi0) goes after --shell", None),
    (["--fresh"], 2, "--fresh goes after --shell", None),
    (["--shell", "virt"], 2, "no board virt: the boards are raspi0, systemd, pi3, pi4 and ubuntu", None),
    (["--shell", "pi5"], 2, "no board pi5", None),
    (["--shell", "pi3", "pi4"], 2, "--shell boots one board, not pi3 and pi4", None),
    (["--shell", "--fresh", "--fresh"], 2, "--fresh is given twice", None),
    (["--shell", "--shell"], 2, "--shell is given twice", None),
    (["--shell", "raspi0", "--dry-run"], 2, "no option --dry-run", None),
    (["--shell"], 1, "the board's binary, build-armel/uart_setup", "build-armel"),
    (["--shell", "systemd"], 1, "the board's binary, build-arm64/uart_setup", "build-arm64"),
    (["--shell", "pi3", "--fresh"], 1, "the board's binary, build-arm64/uart_setup", "build-arm64"),
    (["--shell", "--fresh", "pi4"], 1, "the board's binary, build-arm64/uart_setup", "build-arm64"),
]
# What run.sh would build or boot with: none may run while it reads its
# arguments.
STUBS = ("cmake", "apt-get", "qemu-system-arm", "qemu-system-aarch64", "sfdisk", "mke2fs", "ansible-playbook")

# The second way in of each board: the tty it is on, whether it is a login,
# and the qemu options that put the socket there (and the pins' UART on
# this terminal).
SECOND = {
    "raspi0": ("ttyS1", False, ["-serial", "mon:stdio", "-serial", "chardev:second"]),
    "systemd": ("hvc1", True, ["-serial", "mon:stdio", "-chardev", "null,id=control", "-device", "virtio-serial-pci",
                               "-device", "virtconsole,chardev=control", "-device", "virtconsole,chardev=second"]),
    "pi3": ("ttyAMA2", False, ["-serial", "chardev:second", "-serial", "mon:stdio"]),
    "pi4": ("ttyAMA1", False, ["-serial", "chardev:second", "-serial", "mon:stdio"]),
    "ubuntu": ("ttyAMA1", False, ["-serial", "chardev:second", "-serial", "mon:stdio"]),
}
# A limit on a step of the stand-in's exchange (a bound, not a pause: each
# step ends as soon as its bytes are there).
STEP = 60

results = []


def report(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"), flush=True)
    results.append(ok)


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
    """A file on the disk's FAT partition: the bytes given, or no file
    (GONE)."""
    image = f"{disk}@@{partitions(disk)[0][0]}"
    subprocess.run(["mdel", "-i", image, f"::{name}"], env=MTOOLS_ENV, capture_output=True)
    if data != GONE:
        source = os.path.join(work, "source")
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", image, source, f"::{name}"], env=MTOOLS_ENV, check=True)


def port_states(work):
    # A root tree with nothing but the tool's directory, and a stand-in for
    # the tool: only the FAT partition matters here, with a Pi's config.txt.
    os.makedirs(work)
    tool = os.path.join(work, "uart_setup")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\n")
    disks = {}
    for name in sorted({case[0] for case in CASES}):
        parts = os.path.join(work, f"parts-{name}")
        os.makedirs(os.path.join(parts, "root", "usr", "sbin"))
        if BOARDS[name].pi:
            os.makedirs(os.path.join(parts, "firmware"))
            shutil.copyfile(os.path.join(HERE, "fixtures", f"config-{name}.txt"),
                            os.path.join(parts, "firmware", "config.txt"))
        if name == "ubuntu":
            # current/ with what the firmware looks for before it takes the
            # prefix, and the command line there (disk.conf, as image.sh
            # writes it).
            os.makedirs(os.path.join(parts, "firmware", "current"))
            for stand_in in ("vmlinuz", BOARDS[name].dtb):
                with open(os.path.join(parts, "firmware", "current", stand_in), "w") as f:
                    f.write("a stand-in\n")
            with open(os.path.join(parts, "disk.conf"), "w") as f:
                f.write("cmdline_at=(current/cmdline.txt)\n")
        disks[name] = os.path.join(work, f"{name}.img")
        subprocess.run(["bash", os.path.join(HERE, "disk.sh"), parts, tool, BOARDS[name].cmdline_fixture(),
                        disks[name]], check=True)
    for number, (name, cmdline, backup, config, state, said) in enumerate(CASES, 1):
        board = BOARDS[name]
        disk = os.path.join(work, "case.img")
        shutil.copyfile(disks[name], disk)
        at = cmdline_name(disk, board)
        if cmdline != OWN:
            put(disk, at, content(board, cmdline), work)
        put(disk, f"{at}.org", content(board, backup), work)
        if config is not None and config.startswith("drop:"):
            put(disk, config.removeprefix("drop:"), GONE, work)
        elif config is not None:
            with open(os.path.join(HERE, "fixtures", f"config-{name}.txt"), "rb") as f:
                put(disk, "config.txt", f.read() + config.removeprefix("append:").encode(), work)
        got = port_state(board, disk)
        report(f"port state {number} ({name}, cmdline.txt {label(cmdline)}, cmdline.txt.org {label(backup)}"
               f"{'' if config is None else ', config.txt repaired' if config.startswith('append:') else f', {config}'}"
               f"): {got[0]}",
               got[0] == state and said in got[1], f"{got[1]!r}, wanted {state} {said!r}")
    # What run.sh --shell prints is the same, through shell.py itself.
    disk = os.path.join(work, "case.img")
    shutil.copyfile(disks["raspi0"], disk)
    printed = subprocess.run([sys.executable, os.path.join(HERE, "shell.py"), "--state", "raspi0", disk],
                             capture_output=True, text=True)
    report("shell.py --state on a new disk",
           printed.returncode == 0 and printed.stdout.startswith("new its port is still claimed"),
           f"{printed.returncode} {printed.stdout!r} {printed.stderr!r}")


def arguments(work):
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs)
    log = os.path.join(work, "stubs.log")
    for name in STUBS:
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >>"{log}"\nexit 1\n')
        os.chmod(path, 0o755)
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], UART_SETUP_SHELL_DIR=work)
    for args, status, said, built in ARGUMENTS:
        open(log, "w").close()
        run = subprocess.run(["bash", RUN_SH] + args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=120)
        with open(log) as f:
            ran = f.read()
        output = run.stdout + run.stderr
        if built is None:
            ok = run.returncode == status and said in output and ran == ""
        else:
            ok = run.returncode == status and said in output and f" {built} " in ran + " "
        report(f"run.sh {shlex.join(args)}: status {run.returncode}"
               + (", nothing built or started" if built is None else f", builds in {built} first"),
               ok, f"status {run.returncode}, wanted {status}; output {output[-400:]!r}; ran {ran!r}")


def instructions():
    for name in SHELL_BOARDS:
        board = BOARDS[name]
        tty, login, devices = SECOND[name]
        sock = f"/build-board/shell/{name}.sock"
        text = "\n".join(second_way(board, sock))
        commands = [line[len("==     "):] for line in text.splitlines() if line.startswith("==     python3 ")]
        speed = SPEED
        # The lines as one text, as they are wrapped.
        flat = " ".join(line[3:] for line in text.splitlines())
        wanted = [f", {tty}" if tty != "hvc1" else "hvc1", f"stty -F /dev/{board.tty} {speed} raw -echo",
                  f"cat /dev/{board.tty}", "log in as root" if login else "a root shell with no login"]
        missing = [w for w in wanted if w not in flat]
        report(f"second way in, {name}: the instructions name {tty} and the pins' {board.tty} at {speed}",
               not missing and len(commands) == 1, f"missing {missing}, commands {commands}:\n{text}")
        argv = shell_argv(board, "/parts", "/disk.img", None, "console=x", "/qmp.sock", f"{name}.sock")
        wired = f"socket,id=second,path={name}.sock,server=on,wait=off" in argv and \
            any(argv[i:i + len(devices)] == devices for i in range(len(argv)))
        report(f"second way in, {name}: qemu puts the socket on {tty} and the pins' UART on this terminal",
               wired, shlex.join(argv))


class Server:
    """A stand-in for qemu's side of the second way in: a Unix socket that
    is listened on, then dropped and listened on again, as a reboot does."""

    def __init__(self, path):
        self.path = path
        self.listener = None

    def listen(self):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.listener.settimeout(STEP)

    def accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(STEP)
        return conn

    def drop(self):
        self.listener.close()
        os.unlink(self.path)


def received(conn, wanted):
    """Reads from the client until wanted (bytes) has come, or STEP has
    passed; returns what came."""
    got = b""
    end = time.monotonic() + STEP
    while wanted not in got and time.monotonic() < end:
        try:
            data = conn.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        got += data
    return got


def attach_runs(work):
    """The printed command, run as a user would type it (its standard input
    a pipe here): it waits for the socket, relays both ways, gives the
    control shell its echo and prompt at each start, waits through a reboot,
    and leaves on Ctrl-]."""
    for name in ("systemd", "raspi0"):
        board = BOARDS[name]
        login = SECOND[name][1]
        sock = os.path.join(work, f"{name}.sock")
        text = "\n".join(second_way(board, sock))
        command = next(line[len("==     "):] for line in text.splitlines() if line.startswith("==     python3 "))
        argv = shlex.split(command)
        argv[0] = sys.executable
        server = Server(sock)
        # Started before the socket is there, as a user may.
        client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = []
        reader = threading.Thread(target=lambda: out.append(client.stdout.read()), daemon=True)
        reader.start()
        setup = control_setup(name)
        steps = []
        try:
            server.listen()
            conn = server.accept()
            if login:
                steps.append(("it attaches and sends an empty line", received(conn, b"\r") == b"\r"))
            conn.sendall(b"board says hello\r\n")
            client.stdin.write(b"uart_setup c\r")
            client.stdin.flush()
            # A control shell that had started before: the setup goes
            # ahead of the first key.
            typed = (b"" if login else setup) + b"uart_setup c\r"
            steps.append(("what is typed reaches the board" + ("" if login else ", after the prompt's setup"),
                          received(conn, typed) == typed))
            # The reboot: qemu ends, and a new one listens again.
            conn.close()
            server.drop()
            server.listen()
            conn = server.accept()
            if login:
                steps.append(("after the reboot it attaches again by itself", received(conn, b"\r") == b"\r"))
            else:
                # Nothing before the shell says it has started (the board
                # would echo it): what comes is the setup alone.
                conn.sendall(b"BOARD-CONTROL-READY\r\n")
                steps.append(("after the reboot it attaches again, and the control shell's new start gets the "
                              "setup, and nothing before it", received(conn, setup) == setup))
            client.stdin.write(b"exit\r\x1d")
            client.stdin.flush()
            steps.append(("Ctrl-] leaves, what came before it is sent", received(conn, b"exit\r") == b"exit\r"))
            status = client.wait(STEP)
            reader.join(STEP)
            steps.append(("it ends with status 0", status == 0))
            steps.append(("what the board sent is on its output", out and b"board says hello\r\n" in out[0]))
            if not login:
                steps.append(("the control shell's start line is not", out and b"BOARD-CONTROL-READY" not in out[0]))
            errors = client.stderr.read().decode()
            steps.append(("it says it waits through the reboot", "waiting for it to come back" in errors))
        except (OSError, subprocess.TimeoutExpired) as e:
            steps.append((f"the exchange ({e})", False))
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        for what, ok in steps:
            report(f"second way in, {name}, the printed command: {what}", bool(ok), command)


# --- A real boot of each board --------------------------------------------

class Terminal:
    """A program on a pseudo-terminal of its own, as in a terminal window:
    keeps every byte it shows."""

    def __init__(self, argv, env=None, cwd=None):
        master, slave = os.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True)
        os.close(slave)
        self.fd = master
        self.buf = b""
        # Set once the program has ended and all it showed has been read.
        self.ended = False
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                ready, _, _ = select.select([self.fd], [], [], 1)
                data = os.read(self.fd, 65536) if ready else None
            except OSError:
                data = b""
            if data is None:
                if self.proc.poll() is None:
                    continue
                data = b""
            with self.lock:
                self.buf += data
                self.ended = not data
                self.lock.notify_all()
            if not data:
                return

    def wait(self, pattern, timeout, start=0):
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                match = regex.search(self.buf, start)
                if match:
                    return match
                left = end - time.monotonic()
                if left <= 0 or self.ended:
                    raise TimeoutError(f"no {pattern!r} within {timeout} s"
                                       f"{' (the program ended)' if self.ended else ''}; "
                                       f"the last bytes: {self.buf[-400:]!r}")
                self.lock.wait(min(left, 1))

    def send(self, data):
        os.write(self.fd, data)

    def run(self, command, timeout, start=None):
        """Types a command at a shell's prompt; its status and output."""
        start = len(self.buf) if start is None else start
        self.send(command.encode() + b'; echo "@@""DONE $?"\r')
        match = self.wait(rb"@@DONE (\d+)", timeout, start)
        return int(match.group(1)), self.buf[start:match.start()].decode(errors="replace")


# A bound on each wait of a boot run, and on the images' first build.
BOOT_LIMIT = 900
BUILD_LIMIT = 3600


def boot_run(name):
    board = BOARDS[name]
    tty, login, _ = SECOND[name]
    write, read = port_recipe(board)
    figures = {}
    with tempfile.TemporaryDirectory(prefix="uart_setup_shell_boot.") as work:
        env = dict(os.environ, UART_SETUP_SHELL_DIR=work)
        began = time.monotonic()
        term = Terminal(["bash", RUN_SH, "--shell", name, "--fresh"], env=env, cwd=SOURCE)
        second = None
        try:
            term.wait(rb"== booting", BUILD_LIMIT)
            booted = time.monotonic()
            figures["run.sh to qemu's start"] = booted - began
            command = re.search(rb"^==     (python3 .*?)\r?$", term.buf, re.M).group(1).decode()
            second = Terminal(shlex.split(command), cwd=SOURCE)
            # Where to log in at the first boot: on the pins' port, but on
            # the Pi 4, whose first boot leaves it off.
            pins_on = name != "pi4"
            prompt = rb"(?:-bash-[\d.]+# |# |\(control\)# )$"
            if pins_on:
                term.wait(rb"login: ", BOOT_LIMIT)
                figures["qemu's start to the login prompt on the pins' port"] = time.monotonic() - booted
                figures["run.sh to the login prompt on the pins' port"] = time.monotonic() - began
                mark = len(term.buf)
                term.send(b"root\r")
                term.wait(prompt, BOOT_LIMIT, mark)
                user = term
            if login:
                second.wait(rb"login: ", BOOT_LIMIT)
                mark = len(second.buf)
                second.send(b"root\r")
                second.wait(prompt, BOOT_LIMIT, mark)
            else:
                second.wait(rb"\(control\)# ", BOOT_LIMIT)
            figures["qemu's start to the second way in's prompt"] = time.monotonic() - booted
            if not pins_on:
                user = second
            status, output = user.run("uart_setup c", BOOT_LIMIT)
            report(f"boot {name}: uart_setup c finds the port claimed (status 1)", status == 1, output)
            mark = len(user.buf)
            user.send(b"uart_setup cfr\r")
            user.wait(rb"REBOOT SYSTEM NOW Y/N\?", BOOT_LIMIT, mark)
            user.send(b"y\r")
            term.wait(rb"== the board rebooted", BOOT_LIMIT, mark if user is term else 0)
            rebooted = time.monotonic()
            mark = len(second.buf)
            if login:
                second.wait(rb"login: ", BOOT_LIMIT, mark)
                figures["the reboot to the second way in's login prompt"] = time.monotonic() - rebooted
                mark = len(second.buf)
                second.send(b"root\r")
                second.wait(prompt, BOOT_LIMIT, mark)
            else:
                second.wait(rb"\(control\)# ", BOOT_LIMIT, mark)
                figures["the reboot to the second way in's prompt"] = time.monotonic() - rebooted
                # The control shell's own start line, and the line that gives
                # it echo and a prompt, are the harness's: neither shows.
                shown = second.buf[mark:]
                report(f"boot {name}: after the reboot the second way in shows the prompt, not the harness's lines",
                       b"BOARD-CONTROL-READY" not in shown and b"stty sane" not in shown, shown[-400:])
            status, output = second.run("uart_setup c", BOOT_LIMIT)
            report(f"boot {name}: after the reboot, through the second way in ({tty}), uart_setup c finds "
                   "the port free (status 0)", status == 0, output)
            # The pins' port, written and read on the board as the lines
            # printed before the boot say: what the board writes comes to
            # this terminal, then what is typed here arrives there, while
            # cat reads. What is typed before cat has the tty open is lost,
            # as on a real port: it is typed again until it comes.
            mark = len(term.buf)
            status, output = second.run(write, BOOT_LIMIT)
            term.wait(rb"hello", BOOT_LIMIT, mark)
            report(f"boot {name}: {write} shows hello on the pins' terminal", status == 0, output)
            mark = len(second.buf)
            second.send(read.encode() + b"\r")
            second.wait(re.escape(read.encode()) + rb"\r?\n", BOOT_LIMIT, mark)
            typed = None
            for _ in range(BOOT_LIMIT):
                term.send(b"abcde")
                try:
                    typed = second.wait(rb"abcde", 1, mark)
                    break
                except TimeoutError:
                    continue
            report(f"boot {name}: what is typed on the pins' port comes out of {read}", typed is not None,
                   second.buf[mark:])
            mark = len(second.buf)
            second.send(b"\x03")
            status, output = second.run("true", BOOT_LIMIT)
            report(f"boot {name}: Ctrl-C ends {read}", status == 0, second.buf[mark:])
            term.send(b"\x01x")
            term.proc.wait(BOOT_LIMIT)
            second.send(b"\x1d")
            second.proc.wait(BOOT_LIMIT)
            report(f"boot {name}: qemu and the second way in end", term.proc.returncode == 0 and
                   second.proc.returncode == 0, f"{term.proc.returncode} {second.proc.returncode}")
        except (TimeoutError, AttributeError, subprocess.TimeoutExpired) as e:
            report(f"boot {name}", False, e)
        finally:
            for t in (term, second):
                if t and t.proc.poll() is None:
                    os.killpg(t.proc.pid, 9)
                    t.proc.wait()
    print(f"figures shell {name}: " + ", ".join(f"{what} {seconds:.1f} s" for what, seconds in figures.items()),
          flush=True)


def main():
    if sys.argv[1:2] == ["--boot"]:
        names = sys.argv[2:] or list(SHELL_BOARDS)
        unknown = [name for name in names if name not in SHELL_BOARDS]
        if unknown:
            sys.exit(f"shell_test.py: no shell board {' '.join(unknown)} (the boards: {' '.join(SHELL_BOARDS)})")
        for name in names:
            boot_run(name)
        label_ = "run.sh --shell's boots"
    elif sys.argv[1:]:
        sys.exit(__doc__)
    else:
        with tempfile.TemporaryDirectory(prefix="uart_setup_shell_test.") as work:
            arguments(os.path.join(work, "arguments"))
            port_states(os.path.join(work, "states"))
            instructions()
            os.makedirs(os.path.join(work, "attach"))
            attach_runs(os.path.join(work, "attach"))
        label_ = "run.sh --shell"
    failed = results.count(False)
    print(f"{label_}: {len(results) - failed} of {len(results)} cases ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
