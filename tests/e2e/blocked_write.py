#!/usr/bin/python3
"""A fixing run whose standard output is a pipe that is full when it writes:
the write blocks, a hang-up comes meanwhile, and the write must go on after
the handler (SA_RESTART), so that no line is lost. Prints what came through
the pipe after the bytes that filled it, and the run's status.

    blocked_write.py SIGNAL COMMAND...   (COMMAND runs the tool, in its sandbox)
"""
import fcntl
import os
import signal
import subprocess
import sys
import time

F_SETPIPE_SZ = 1031
sig = getattr(signal, "SIG" + sys.argv[1])
read_end, write_end = os.pipe()
fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
# Fill the pipe to the brim.
os.set_blocking(write_end, False)
filled = 0
try:
    while True:
        filled += os.write(write_end, b"x" * 512)
except BlockingIOError:
    pass
os.set_blocking(write_end, True)

proc = subprocess.Popen(sys.argv[2:], stdout=write_end, stdin=subprocess.DEVNULL, start_new_session=True)
os.close(write_end)


def tool_blocked_in_write():
    """The tool's process (a descendant of the command) whose standard output
    is the pipe and which waits in write(2) on it."""
    pipe = os.readlink(f"/proc/{os.getpid()}/fd/{read_end}")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/fd/1") != pipe:
                continue
            with open(f"/proc/{pid}/syscall") as f:
                fields = f.read().split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        # write(2) is call 1 on x86_64, 64 on arm64; its first argument the
        # fd. The tool, or the emulator that runs it (qemu-user's thread in
        # the write is the process's main one).
        if (comm.startswith("uart_setup") or comm.startswith("qemu")) and fields[0] in ("1", "64") \
                and int(fields[1], 16) == 1:
            return int(pid)
    return None


pid = None
while pid is None and proc.poll() is None:
    pid = tool_blocked_in_write()
    if pid is None:
        time.sleep(0.01)
if pid is not None:
    os.kill(pid, sig)
    # Let the handler run before the pipe has room again.
    time.sleep(0.1)
data = b""
while True:
    chunk = os.read(read_end, 65536)
    if not chunk:
        break
    data += chunk
status = proc.wait()
sys.stdout.buffer.write(data[filled:])
print(f"@@ blocked={pid is not None} status={status}", flush=True)
