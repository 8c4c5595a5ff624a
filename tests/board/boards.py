"""The emulated boards: how qemu runs each one, the firmware's step before a
boot, and the two channels the harness talks through (the board's UART and
a control shell). Used by scenario.py, powercut.py and shell.py.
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


class Board:
    """One board: qemu's machine, the binary it runs, its control channel."""

    def __init__(self, name, qemu, tool_build, control, init="sysv"):
        self.name = name
        self.qemu = qemu
        self.tool_build = tool_build
        # "serial": the control shell is on qemu's second serial port (the
        # Pi's mini UART); "virtio": on a virtio console.
        self.control = control
        # "sysv": SysV init, /boot is the FAT partition, /etc/inittab starts
        # the gettys; "systemd": as today's Raspberry Pi OS, the FAT
        # partition at /boot/firmware, systemd's units start the gettys.
        self.init = init

    def argv(self, parts, cmdline, drive):
        """qemu's command line: the kernel, its initial RAM disk, the
        device tree where the board needs one, the command line the firmware
        hands over, and the disk given as qemu options."""
        argv = list(self.qemu) + ["-display", "none", "-monitor", "none", "-no-reboot",
                                  "-kernel", os.path.join(parts, "vmlinuz"),
                                  "-initrd", os.path.join(parts, "initrd.gz"),
                                  "-append", cmdline] + drive
        dtb = os.path.join(parts, "board.dtb")
        if os.path.exists(dtb):
            argv += ["-dtb", dtb]
        return argv

    def drive(self, disk):
        if self.name == "raspi0":
            return ["-drive", f"if=sd,format=raw,file={disk}"]
        return ["-drive", f"if=none,id=disk,format=raw,file={disk}",
                "-device", "virtio-blk-pci,drive=disk"]

    def cmdline_fixture(self, suffix=""):
        return os.path.join(FIXTURES, f"cmdline-{self.name}.txt{suffix}")

    @property
    def cmdline_path(self):
        """Where the board's running system has the FAT partition's cmdline.txt."""
        return "/boot/cmdline.txt" if self.init == "sysv" else "/boot/firmware/cmdline.txt"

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


def firmware_line(disk):
    """What a Pi's firmware hands the kernel: the first line of cmdline.txt
    on the FAT partition, with the word serial0 replaced by the name of the
    UART it stands for (the PL011, ttyAMA0, on every board here)."""
    boot_offset = partitions(disk)[0][0]
    text = fat_file(disk, "cmdline.txt", boot_offset)
    if text is None:
        raise RuntimeError(f"{disk}: cmdline.txt cannot be read")
    return re.sub(r"\bserial0\b", "ttyAMA0", text.split(b"\n", 1)[0].decode())


class Channel:
    """One end of an emulated serial line or console, on a Unix socket that
    qemu serves: keeps every byte the board sends, and a log of them."""

    def __init__(self, name, path, log, stamp=None):
        self.name = name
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
        start; fails when the board has not sent it within timeout seconds."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                match = regex.search(self.buf, start)
                if match:
                    return match
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise TimeoutError(f"{self.name}: no {pattern!r} within {timeout} s; "
                                       f"the last bytes: {self.buf[-300:]!r}")
                self.cond.wait(left)

    def stamp_of(self, end):
        """The stamp of the chunk that brought the byte before end."""
        return next(stamp for length, stamp in self.arrivals if length >= end)

    def send(self, data):
        self.sock.sendall(data)


class Guest:
    """One boot of a board, from qemu's start to its exit: the board's UART
    (ttyAMA0) and the control shell, each on a channel of its own."""

    def __init__(self, board, parts, drive, cmdline, work, tag, stamp=None, devices=()):
        """devices: more of qemu's options (a network card for a board of a
        fleet: "-nic none" only leaves out the default one)."""
        self.board = board
        self.tag = tag
        os.makedirs(work, exist_ok=True)
        uart = os.path.join(work, f"{tag}.uart.sock")
        control = os.path.join(work, f"{tag}.control.sock")
        for path in (uart, control):
            if os.path.exists(path):
                os.unlink(path)
        argv = board.argv(parts, cmdline, drive) + list(devices) + [
            "-chardev", f"socket,id=uart,path={uart},server=on,wait=on", "-serial", "chardev:uart",
            "-chardev", f"socket,id=control,path={control},server=on,wait=on"]
        if board.control == "serial":
            argv += ["-serial", "chardev:control"]
        else:
            argv += ["-device", "virtio-serial-pci", "-device", "virtconsole,chardev=control"]
        self.start = time.monotonic()
        self.qemu_log = os.path.join(work, f"{tag}.qemu.log")
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.uart = Channel("ttyAMA0", uart, os.path.join(work, f"{tag}.uart.log"))
            self.control = Channel("control", control, os.path.join(work, f"{tag}.control.log"), stamp)
        except Exception:
            self.kill()
            raise
        self.count = 0

    def since_start(self):
        return time.monotonic() - self.start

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
        qemu then); the board is killed when it takes longer."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TimeoutError(f"{self.tag}: qemu still runs {timeout} s after the reboot")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
