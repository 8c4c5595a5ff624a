"""The emulated boards: how qemu runs each one, the firmware's step before a
boot, and the two channels the harness talks through (the board's UART and
a control shell). Used by scenario.py, pi_scenario.py, powercut.py,
pi_powercut.py, readme_test.py, fleet.py and shell.py; what the tests share
beyond these is in harness.py.

Every limit on a board is counted in the CPU time its qemu has had, not in
the time on the clock: a board on a busy machine gets less of it, and takes
longer by as much, while a board that spins in a loop uses its budget up as
fast as ever. The time on the clock is bounded too (WALL_FACTOR times the
budget, WALL_MAX at most), for a board that hangs idle; and a wait that
lasts says so every PROGRESS seconds.
"""
import os
import re
import socket
import struct
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
# A budget of N CPU seconds may last WALL_FACTOR * N seconds on the clock: a
# board that gets an eighth of a core still makes it; and never more than
# WALL_MAX, so that a board that hangs idle fails in a quarter of an hour.
WALL_FACTOR = 8
WALL_MAX = 900
PROGRESS = 30
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The CPU time a process (all its threads) has had, in seconds; None once
    it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime and stime, the 14th and 15th fields (the 2nd and 3rd after the name).
    return (int(fields[11]) + int(fields[12])) / TICK


class Budget:
    """A limit of budget seconds of a clock (a qemu's CPU time, or the time
    on the clock where there is none), and of WALL_FACTOR times as many on the
    clock; says how it goes every PROGRESS seconds."""

    def __init__(self, budget, clock=None, what="", name=""):
        self.budget = budget
        self.clock = clock
        self.what = what
        self.name = name
        self.wall0 = time.monotonic()
        self.used0 = clock() if clock else None
        self.report = self.wall0 + PROGRESS

    def used(self):
        if self.clock is None:
            return time.monotonic() - self.wall0
        now = self.clock()
        # A qemu that has ended has had all it will have.
        return (now if now is not None else self.used0) - self.used0

    def left(self):
        """The seconds on the clock to wait before looking again; 0 once the
        budget is spent."""
        wall = time.monotonic() - self.wall0
        used = self.used()
        if used >= self.budget or (self.clock is not None and wall >= min(self.budget * WALL_FACTOR, WALL_MAX)):
            return 0
        now = time.monotonic()
        if now >= self.report:
            self.report = now + PROGRESS
            print(f"... {self.name}: {self.what}: {wall:.0f} s so far, "
                  + (f"qemu has had {used:.1f} of its {self.budget} CPU s" if self.clock else
                     f"of {self.budget} s"), flush=True)
        return 1.0 if self.clock is not None else max(0.01, min(1.0, self.budget - used))

    def spent(self):
        wall = time.monotonic() - self.wall0
        if self.clock is None:
            return f"within {self.budget} s"
        return f"within {self.budget} s of qemu's CPU time ({self.used():.1f} s used, {wall:.0f} s on the clock)"


class Board:
    """One board: qemu's machine, the binary it runs, its control channel."""

    def __init__(self, name, qemu, tool_build, control, init="sysv", pi=None, tty="ttyAMA0", dtb=None,
                 cmdline_dir="/boot/firmware", pointer=False):
        self.name = name
        self.qemu = qemu
        self.tool_build = tool_build
        # "serial": the control shell is on qemu's second serial port (the
        # Pi Zero's mini UART); "virtio": on a virtio console; "pl011": on
        # qemu's first serial port, the PL011 of a Pi whose pins have the
        # mini UART (its second).
        self.control = control
        # "sysv": SysV init, /boot is the FAT partition, /etc/inittab starts
        # the gettys; "systemd": as today's Raspberry Pi OS, the FAT
        # partition at /boot/firmware, systemd's units start the gettys.
        self.init = init
        # A Pi whose pins' UART is the mini UART (qemu's second serial port):
        # the config.txt filter its model matches ("pi3", "pi4").
        self.pi = pi
        # The name the board's kernel gives the UART on the pins.
        self.tty = tty
        # The device tree the Pi's firmware loads (under os_prefix).
        self.dtb = dtb
        # Where the running system has the command line the firmware reads,
        # on a systemd board (Ubuntu's is in its current/ set).
        self.cmdline_dir = cmdline_dir
        # Whether /boot/cmdline.txt is Raspberry Pi OS's pointer file.
        self.pointer = pointer

    def argv(self, parts, cmdline, drive, dtb=None):
        """qemu's command line: the kernel, its initial RAM disk, the
        device tree where the board needs one (the firmware step's, or the
        board's own), the command line the firmware hands over, and the disk
        given as qemu options. A board whose machine this machine's qemu
        lacks has its own qemu in PARTS/qemu."""
        own = os.path.join(parts, "qemu", os.path.basename(self.qemu[0]))
        argv = [own if os.path.exists(own) else self.qemu[0]] + list(self.qemu[1:]) + [
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", os.path.join(parts, "vmlinuz"),
            "-initrd", os.path.join(parts, "initrd.gz"),
            "-append", cmdline] + drive
        dtb = dtb or os.path.join(parts, "board.dtb")
        if os.path.exists(dtb):
            argv += ["-dtb", dtb]
        return argv

    def environment(self, parts):
        """qemu's environment: a qemu of the board's own loads no module of
        this machine's qemu (a build of its own refuses them, loudly)."""
        if os.path.exists(os.path.join(parts, "qemu")):
            return dict(os.environ, QEMU_MODULE_DIR=os.path.join(parts, "qemu"))
        return None

    def drive(self, disk):
        if self.name == "raspi0" or self.pi:
            return ["-drive", f"if=sd,format=raw,file={disk}"]
        return ["-drive", f"if=none,id=disk,format=raw,file={disk}",
                "-device", "virtio-blk-pci,drive=disk"]

    def cmdline_fixture(self, suffix=""):
        return os.path.join(FIXTURES, f"cmdline-{self.name}.txt{suffix}")

    @property
    def cmdline_path(self):
        """Where the board's running system has the FAT partition's cmdline.txt."""
        return "/boot/cmdline.txt" if self.init == "sysv" else f"{self.cmdline_dir}/cmdline.txt"

    @property
    def config_path(self):
        """Where a board whose device tree is a Pi's has config.txt, at the
        root of the FAT partition: a subject of the tool there (None
        elsewhere)."""
        if self.name == "raspi0":
            return "/boot/config.txt"
        if self.pi:
            return "/boot/firmware/config.txt"
        return None

    @property
    def getty_path(self):
        """What starts the board's gettys: the tool's second subject."""
        return "/etc/inittab" if self.init == "sysv" else "/etc/systemd/system/getty.target.wants"


BOARDS = {
    # The Pi Zero's BCM2835 with its ARM1176 core: the ARMv6 binary on the
    # core it is built for.
    "raspi0": Board("raspi0", ["qemu-system-arm", "-M", "raspi0"], "build-armel", "serial"),
    # A 64-bit board: its UART is a PL011 too, which Linux names ttyAMA0.
    "virt": Board("virt", ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53", "-smp", "1",
                           "-m", "256", "-nic", "none"], "build-arm64", "virtio"),
    # The same board as today's Raspberry Pi OS: systemd, udev and D-Bus
    # want more memory than SysV init.
    "systemd": Board("systemd", ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53", "-smp", "1",
                                 "-m", "512", "-nic", "none"], "build-arm64", "virtio", "systemd"),
    # A Pi 3 as Debian's own image: Debian's kernel and tree name the mini
    # UART ttyS1 (its serial1 alias). Its four cores on one thread of qemu,
    # as each other board has one: on a machine with few cores, four threads
    # a board spin on each other's locks and take several times as long.
    "pi3": Board("pi3", ["qemu-system-aarch64", "-M", "raspi3b", "-accel", "tcg,thread=single"], "build-arm64",
                 "pl011", "systemd", pi="pi3", tty="ttyS1", dtb="bcm2837-rpi-3-b.dtb"),
    # A Pi 4 as Raspberry Pi OS: its kernel's aliases make the mini UART
    # ttyS0. qemu 10's raspi4b (PARTS/qemu), its four cores on one thread,
    # no sound: qemu 10 would look for its audio and OpenGL modules among
    # this machine's qemu 7.2 ones at every start, and say it refused them.
    "pi4": Board("pi4", ["qemu-system-aarch64", "-M", "raspi4b", "-accel", "tcg,thread=single", "-audio", "none"],
                 "build-arm64", "pl011", "systemd", pi="pi4", tty="ttyS0", dtb="bcm2711-rpi-4-b.dtb", pointer=True),
    # The same Pi 4 as Ubuntu 25.10 lays its boot partition out: config.txt
    # at the root, os_prefix=current/, the command line in current/.
    "ubuntu": Board("ubuntu", ["qemu-system-aarch64", "-M", "raspi4b", "-accel", "tcg,thread=single",
                               "-audio", "none"], "build-arm64", "pl011", "systemd", pi="pi4", tty="ttyS0", dtb="bcm2711-rpi-4-b.dtb",
                    cmdline_dir="/boot/firmware/current"),
}


def partitions(disk):
    """The (offset, size) in bytes of the primary partitions of an MBR disk."""
    with open(disk, "rb") as f:
        mbr = f.read(512)
    found = []
    for i in range(4):
        entry = mbr[446 + 16 * i:462 + 16 * i]
        kind = entry[4]
        start, count = struct.unpack("<II", entry[8:16])
        if kind:
            found.append((start * 512, count * 512))
    return found


def fat_file(image, name, offset=0):
    """A file of a FAT file system read with mtools, as the firmware reads
    it (no repair); None when it cannot be read."""
    result = subprocess.run(["mtype", "-i", f"{image}@@{offset}", f"::{name}"],
                            env=MTOOLS_ENV, capture_output=True)
    return result.stdout if result.returncode == 0 else None


def ext4_file(image, path, offset=0):
    """A file of an ext4 file system read with debugfs; None when it is not
    there."""
    result = subprocess.run(["debugfs", "-R", f"cat {path}", f"{image}?offset={offset}"],
                            capture_output=True)
    if result.returncode != 0 or b"File not found" in result.stderr:
        return None
    return result.stdout


def ext4_entries(image, directory, offset=0):
    """The names in a directory of an ext4 file system, read with debugfs
    (without "." and ".."); None when it is not there."""
    result = subprocess.run(["debugfs", "-R", f"ls -p {directory}", f"{image}?offset={offset}"],
                            capture_output=True)
    if result.returncode != 0 or b"File not found" in result.stderr:
        return None
    # Each entry is "/inode/mode/uid/gid/name/size/".
    names = [line.split(b"/")[5].decode() for line in result.stdout.splitlines() if line.count(b"/") >= 7]
    return sorted(name for name in names if name not in (".", ".."))


def os_prefix(disk, board):
    """The os_prefix a Pi's firmware boots with: config.txt's for a normal
    boot (its [tryboot] section does not apply), dropped ("") unless the
    kernel that config.txt names and the board's device tree are there under
    it, as the firmware tests a prefix before it takes it."""
    if board is None or not board.pi:
        return ""
    prefix = config_value(disk, board, "os_prefix", "")
    if not prefix:
        return ""
    boot = partitions(disk)[0][0]
    kernel = config_value(disk, board, "kernel", "kernel8.img")
    if fat_file(disk, prefix + kernel, boot) is None or fat_file(disk, prefix + board.dtb, boot) is None:
        return ""
    return prefix


def cmdline_name(disk, board=None):
    """The file of the FAT partition that a Pi's firmware reads the command
    line from: config.txt's cmdline (cmdline.txt if none) under os_prefix."""
    if board is None or not board.pi:
        return "cmdline.txt"
    return os_prefix(disk, board) + config_value(disk, board, "cmdline", "cmdline.txt")


def firmware_line(disk, board=None):
    """What a Pi's firmware hands the kernel: the first line of the command
    line's file on the FAT partition (cmdline_name), with the word serial0
    replaced by the name of the UART it stands for: the PL011, ttyAMA0, on
    the boards whose pins have it. On a Pi 3 or 4 the primary UART is the
    mini UART: serial0 is ttyS0 and serial1 ttyAMA0, and a word "=ttyAMA0"
    is made "=ttyS0" (the firmware knows nothing of a kernel that numbers
    the mini UART otherwise)."""
    boot_offset = partitions(disk)[0][0]
    name = cmdline_name(disk, board)
    text = fat_file(disk, name, boot_offset)
    if text is None:
        raise RuntimeError(f"{disk}: {name} cannot be read")
    line = text.split(b"\n", 1)[0].decode()
    if board is None or not board.pi:
        return re.sub(r"\bserial0\b", "ttyAMA0", line)
    line = re.sub(r"=ttyAMA0\b", "=ttyS0", line)
    return re.sub(r"\bserial([01])\b", lambda m: "ttyS0" if m.group(1) == "0" else "ttyAMA0", line)


# The config.txt filters of a model: what each Pi matches.
MODEL_FILTERS = {"pi3": {"pi3"}, "pi4": {"pi4"}}
MINI_UART = "/soc/serial@7e215040"


def config_value(disk, board, key, default):
    """The value the firmware takes for a key of config.txt on the FAT
    partition: its last line that applies. A line applies after [all], under
    a filter the model matches, never under [none] or a filter this harness
    does not know (a GPIO, a serial number, an EDID); include FILE reads that
    file in place."""
    boot = partitions(disk)[0][0]
    value = default
    state = {"on": True}

    def read(name, depth):
        nonlocal value
        text = fat_file(disk, name, boot)
        if text is None or depth > 4:
            return
        for raw in text.decode(errors="replace").splitlines():
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip().lower()
                state["on"] = section == "all" or section in MODEL_FILTERS[board.pi]
                continue
            if line.startswith("include ") and state["on"]:
                read(line.split(None, 1)[1], depth + 1)
                continue
            if "=" in line and state["on"]:
                name_, _, given = line.partition("=")
                if name_.strip() == key:
                    value = given.strip()
    read("config.txt", 0)
    return value


def firmware(board, parts, disk, work, tag):
    """The firmware's step before a boot: the kernel command line it hands
    over and the device tree, which on a Pi 3 or 4 has the mini UART on
    ("okay") when config.txt's effective enable_uart is 1, off ("disabled")
    otherwise (its default where the mini UART is primary). Returns the line
    and the device tree's path."""
    line = firmware_line(disk, board)
    dtb = os.path.join(parts, "board.dtb")
    if not board.pi:
        return line, dtb
    os.makedirs(work, exist_ok=True)
    own = os.path.join(work, f"{tag}.dtb")
    with open(dtb, "rb") as f, open(own, "wb") as g:
        g.write(f.read())
    status = "okay" if config_value(disk, board, "enable_uart", "0") == "1" else "disabled"
    subprocess.run(["fdtput", "-t", "s", own, MINI_UART, "status", status], check=True)
    return line, own


def dtb_status(dtb):
    """The mini UART's status in a device tree (fdtget)."""
    return subprocess.run(["fdtget", dtb, MINI_UART, "status"], capture_output=True,
                          text=True).stdout.strip()


class Channel:
    """One end of an emulated serial line or console, on a Unix socket that
    qemu serves: keeps every byte the board sends, and a log of them."""

    def __init__(self, name, path, log, stamp=None, clock=None, tag=""):
        self.name = name
        # The clock of the limits of wait(): the qemu's CPU time, or None
        # for the time on the clock.
        self.clock = clock
        self.tag = tag
        self.buf = b""
        self.closed = False
        # stamp(), if given, is called as each chunk of bytes arrives:
        # arrivals holds (the length of buf with the chunk, its stamp).
        self.stamp = stamp
        self.arrivals = []
        self.cond = threading.Condition()
        self.log = open(log, "wb")
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(1000):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.01)
        else:
            raise RuntimeError(f"qemu did not open {path}")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buf += data
                if self.stamp:
                    self.arrivals.append((len(self.buf), self.stamp()))
                self.log.write(data)
                self.log.flush()
                self.cond.notify_all()

    def wait(self, pattern, timeout, start=0):
        """The first match of the regular expression (bytes) at or after
        start; fails when the board has not sent it within its budget of
        timeout seconds (see Budget)."""
        regex = re.compile(pattern)
        budget = Budget(timeout, self.clock, f"waiting for {pattern!r} on {self.name}", self.tag)
        with self.cond:
            while True:
                match = regex.search(self.buf, start)
                if match:
                    return match
                left = budget.left()
                if left <= 0 or self.closed:
                    raise TimeoutError(f"{self.tag} {self.name}: no {pattern!r} {budget.spent()}"
                                       f"{' (the channel closed)' if self.closed else ''}; "
                                       f"the last bytes: {self.buf[-300:]!r}")
                self.cond.wait(left)

    def stamp_of(self, end):
        """The stamp of the chunk that brought the byte before end."""
        return next(stamp for length, stamp in self.arrivals if length >= end)

    def send(self, data):
        self.sock.sendall(data)


class Guest:
    """One boot of a board, from qemu's start to its exit: the board's UART
    (ttyAMA0, or the Pi's mini UART) and the control shell, each on a channel
    of its own."""

    def __init__(self, board, parts, drive, cmdline, work, tag, stamp=None, devices=(), dtb=None):
        """devices: more of qemu's options (a network card for a board of a
        fleet: "-nic none" only leaves out the default one); dtb: the
        firmware step's device tree, if not the board's own."""
        self.board = board
        self.tag = tag
        os.makedirs(work, exist_ok=True)
        uart = os.path.join(work, f"{tag}.uart.sock")
        control = os.path.join(work, f"{tag}.control.sock")
        for path in (uart, control):
            if os.path.exists(path):
                os.unlink(path)
        argv = board.argv(parts, cmdline, drive, dtb) + list(devices) + [
            "-chardev", f"socket,id=uart,path={uart},server=on,wait=on",
            "-chardev", f"socket,id=control,path={control},server=on,wait=on"]
        if board.control == "pl011":
            argv += ["-serial", "chardev:control", "-serial", "chardev:uart"]
        elif board.control == "serial":
            argv += ["-serial", "chardev:uart", "-serial", "chardev:control"]
        else:
            argv += ["-serial", "chardev:uart",
                     "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=control"]
        self.start = time.monotonic()
        self.qemu_log = os.path.join(work, f"{tag}.qemu.log")
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=board.environment(parts))
        try:
            self.uart = Channel(board.tty, uart, os.path.join(work, f"{tag}.uart.log"), clock=self.cpu,
                                tag=tag)
            self.control = Channel("control", control, os.path.join(work, f"{tag}.control.log"), stamp,
                                   clock=self.cpu, tag=tag)
        except Exception:
            self.kill()
            raise
        self.count = 0

    def since_start(self):
        return time.monotonic() - self.start

    def cpu(self):
        """The CPU time qemu has had, in seconds: the clock of the limits."""
        return cpu_seconds(self.proc.pid)

    def ready(self, timeout):
        """Waits for the control shell; keeps the kernel's messages off the
        console, where they would come between a command's lines on the
        virtio console. Returns the seconds from qemu's start."""
        self.control.wait(rb"BOARD-CONTROL-READY", timeout)
        seconds = self.since_start()
        self.run("dmesg -n 1", 30)
        return seconds

    def send(self, line):
        """Types a line on the control shell, for a command that does not
        end by itself (one that asks, one that reboots)."""
        self.control.send(line.encode() + b"\n")

    def run(self, command, timeout):
        """Runs a shell command on the control shell; returns its exit
        status and what it printed (carriage returns dropped)."""
        self.count += 1
        start = len(self.control.buf)
        # The end marker is split in the command, so that no echo of it
        # could be taken for it.
        self.send(f'{command}; echo "@@END""{self.count} $?@@"')
        match = self.control.wait(rb"@@END%d (\d+)@@\r?\n" % self.count, timeout, start)
        output = self.control.buf[start:match.start()].replace(b"\r", b"")
        return int(match.group(1)), output.decode(errors="replace")

    def wait_exit(self, timeout):
        """qemu's exit status once the board has rebooted (-no-reboot ends
        qemu then); the board is killed when that takes more than its budget
        of timeout seconds (see Budget)."""
        budget = Budget(timeout, self.cpu, "waiting for the reboot to end qemu", self.tag)
        while True:
            try:
                return self.proc.wait(min(1.0, budget.left()) or 0.01)
            except subprocess.TimeoutExpired:
                if budget.left() <= 0:
                    self.kill()
                    raise TimeoutError(f"{self.tag}: qemu still runs after the reboot, {budget.spent()}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
