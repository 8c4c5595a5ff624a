#!/usr/bin/python3
"""Runs the tool under ptrace, in place of an emulator (inner.sh's
UART_TEST_EMULATOR), to count its system calls or to send a signal at one.

  sigtrace.py --record FILE -- [EMULATOR...] -0 ARGV0 BINARY [ARG...]
  sigtrace.py --at P:NR:K:SIG --report FILE -- ...
  sigtrace.py --pause P:NR:K:DIR -- ...
  sigtrace.py --plan FILE [--sample all|names] [--only P]

Every process of the run is traced: the tool's own (process 0) and each one
started under it, numbered in the order of their creation (the tool runs its
commands one after another, so that the numbers are the same from run to
run). A process keeps its number across execve: the shell that a command line
starts, the stub it runs and the real command the stub runs are one process.

--record writes, for each process, its parent's number, the command lines it
executed and the numbers of the system calls it entered, in order, as JSON.
--at sends signal SIG (a number) to process P when it enters system call
number NR for the Kth time (counted from 1), as strace's
"-e inject=NR:signal=SIG:when=K" does for a single process: the call then
runs with the signal pending, and the signal is delivered when it returns or
interrupts it. The report FILE then holds "fired" or "unreached".

--pause stops process P at that call instead, until the test lets it go on:
the tracer creates DIR/paused, then waits for DIR/go to stand. In --at and
--pause, NR may also be the call's name.

--plan prints the points of a recorded run, one a line: "P NR K NAME", the
process, the call's number, its occurrence in that process and its name (from
the C library's kernel headers, when they are there). With --sample names,
only the first and the last occurrence of each call in each process; with
--only P, the points of process P alone.

The tracer ends as the tool does: with its exit status, or by its signal.
Without -0 after the "--", the words there are an emulator's command line,
run as they are; its own processes are then the traced ones.
"""

import ctypes
import json
import os
import signal
import struct
import sys
import time

PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GETEVENTMSG = 0x4201
PTRACE_GET_SYSCALL_INFO = 0x420E

O_TRACESYSGOOD = 0x1
O_TRACEFORK = 0x2
O_TRACEVFORK = 0x4
O_TRACECLONE = 0x8
O_TRACEEXEC = 0x10
O_EXITKILL = 0x100000

EVENT_FORK, EVENT_VFORK, EVENT_CLONE, EVENT_EXEC = 1, 2, 3, 4
SYSCALL_INFO_ENTRY = 1
WALL = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, pid, addr=0, data=0):
    result = libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data))
    if result == -1:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return result


# struct ptrace_syscall_info: op, 3 pad bytes, arch, instruction and stack
# pointers, then for an entry the call's number and its six arguments.
INFO = struct.Struct("=B3xIQQQ6Q")
info_buffer = ctypes.create_string_buffer(INFO.size)


def syscall_entered(pid):
    """The number of the call the process is entering, or None at an exit."""
    ptrace(PTRACE_GET_SYSCALL_INFO, pid, INFO.size, ctypes.addressof(info_buffer))
    op, _arch, _ip, _sp, nr = INFO.unpack_from(info_buffer.raw)[:5]
    return nr if op == SYSCALL_INFO_ENTRY else None


def event_message(pid):
    msg = ctypes.c_ulong()
    ptrace(PTRACE_GETEVENTMSG, pid, 0, ctypes.addressof(msg))
    return msg.value


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")[:-1]
        return " ".join(w.decode(errors="replace") for w in words)
    except OSError:
        return "?"


def start(command):
    """Forks the tool, stopped before its execve, and returns its pid."""
    if command and command[0] == "-0":
        argv0, binary, args = command[1], command[2], command[3:]
        path, argv = binary, [argv0] + args
    else:
        path, argv = None, command
    env = dict(os.environ)
    # A sanitized build's leak check cannot run under ptrace.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    pid = os.fork()
    if pid == 0:
        try:
            # Python ignores SIGPIPE, and an ignored signal stays ignored
            # across execve: the tool must get the defaults, as from a shell.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            ptrace(PTRACE_TRACEME, 0)
            os.kill(os.getpid(), signal.SIGSTOP)
            if path is None:
                os.execvpe(argv[0], argv, env)
            os.execve(path, argv, env)
        finally:
            os._exit(127)
    return pid


def syscall_names():
    """The system calls' names by number, from the kernel headers."""
    names = {}
    machine = os.uname().machine
    for header in (f"/usr/include/{machine}-linux-gnu/asm/unistd_64.h",
                   f"/usr/include/{machine}-linux-gnu/asm/unistd.h",
                   "/usr/include/asm-generic/unistd.h"):
        try:
            with open(header) as f:
                for line in f:
                    words = line.split()
                    if len(words) == 3 and words[0] == "#define" and words[1].startswith("__NR_") \
                            and words[2].isdigit():
                        names.setdefault(int(words[2]), words[1][5:])
        except OSError:
            continue
        if names:
            break
    return names


def plan(record, sample, only):
    with open(record) as f:
        procs = json.load(f)["procs"]
    names = syscall_names()
    for p, proc in enumerate(procs):
        if only is not None and p != only:
            continue
        seen = {}
        for nr in proc["calls"]:
            seen[nr] = seen.get(nr, 0) + 1
        counts = {}
        for nr in proc["calls"]:
            counts[nr] = counts.get(nr, 0) + 1
            k = counts[nr]
            if sample == "names" and k not in (1, seen[nr]):
                continue
            print(p, nr, k, names.get(nr, f"nr{nr}"))


def wait_for_go(pause_dir):
    with open(os.path.join(pause_dir, "paused"), "w"):
        pass
    while not os.path.exists(os.path.join(pause_dir, "go")):
        time.sleep(0.01)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--plan":
        sample, only = "all", None
        record = args[1]
        rest = args[2:]
        while rest:
            opt = rest.pop(0)
            if opt == "--sample":
                sample = rest.pop(0)
            elif opt == "--only":
                only = int(rest.pop(0))
            else:
                sys.exit(f"sigtrace.py: unknown option {opt}")
        plan(record, sample, only)
        return
    record = report = pause_dir = None
    target = None
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt == "--record":
            record = args.pop(0)
        elif opt == "--report":
            report = args.pop(0)
        elif opt in ("--at", "--pause"):
            p, nr, k, last = args.pop(0).split(":", 3)
            if not nr.isdigit():
                nr = {name: n for n, name in syscall_names().items()}[nr]
            if opt == "--at":
                target = (int(p), int(nr), int(k), int(last))
            else:
                target = (int(p), int(nr), int(k), None)
                pause_dir = last
        else:
            sys.exit(f"sigtrace.py: unknown option {opt}")
    if not args:
        sys.exit("sigtrace.py: no command after --")
    command = args[1:]

    tool = start(command)
    _, status = os.waitpid(tool, WALL)
    if not os.WIFSTOPPED(status):
        sys.exit("sigtrace.py: the tool did not start")
    ptrace(PTRACE_SETOPTIONS, tool, 0,
           O_TRACESYSGOOD | O_TRACEFORK | O_TRACEVFORK | O_TRACECLONE | O_TRACEEXEC | O_EXITKILL)

    index = {}        # pid -> process number
    procs = []        # per number: parent, commands, calls
    counts = {}       # (number, nr) -> calls so far
    unnumbered = set()  # new pids stopped before their parent's event
    expecting = set()   # numbered pids whose first stop is still to come
    started = set()     # pids past their execve (the tool) or creation
    fired = False
    tool_status = None

    def number(pid, parent):
        index[pid] = len(procs)
        procs.append({"parent": parent, "commands": [], "calls": []})

    def counted(pid):
        """True when the process's calls are to be stopped at and counted:
        every process's when recording, the aimed one's until the signal."""
        if pid not in started:
            return False
        if record is not None:
            return True
        return target is not None and not fired and index.get(pid) == target[0]

    def resume(pid, sig=0):
        # The other processes stop only at their forks and execs.
        request = PTRACE_SYSCALL if counted(pid) else PTRACE_CONT
        try:
            ptrace(request, pid, 0, sig)
        except ProcessLookupError:
            pass

    number(tool, None)
    resume(tool)  # up to the exec event; counting starts in the new program
    live = {tool}
    while live:
        try:
            pid, status = os.waitpid(-1, WALL)
        except ChildProcessError:
            break
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            live.discard(pid)
            if pid == tool:
                tool_status = status
            continue
        if not os.WIFSTOPPED(status):
            continue
        sig = os.WSTOPSIG(status)
        event = status >> 16
        if pid not in index:
            # A new process whose first stop came before its parent's event.
            live.add(pid)
            unnumbered.add(pid)
            continue
        if sig == signal.SIGTRAP | 0x80:
            nr = syscall_entered(pid)
            if nr is not None:
                p = index[pid]
                procs[p]["calls"].append(nr)
                key = (p, nr)
                counts[key] = counts.get(key, 0) + 1
                if target and not fired and target[:3] == (p, nr, counts[key]):
                    fired = True
                    if pause_dir is None:
                        os.kill(pid, target[3])
                    else:
                        wait_for_go(pause_dir)
            resume(pid)
        elif sig == signal.SIGTRAP and event in (EVENT_FORK, EVENT_VFORK, EVENT_CLONE):
            child = event_message(pid)
            number(child, index[pid])
            started.add(child)
            live.add(child)
            if child in unnumbered:
                unnumbered.discard(child)
                resume(child)
            else:
                expecting.add(child)
            resume(pid)
        elif sig == signal.SIGTRAP and event == EVENT_EXEC:
            started.add(pid)
            procs[index[pid]]["commands"].append(command_line(pid))
            resume(pid)
        elif sig == signal.SIGSTOP and pid in expecting:
            expecting.discard(pid)
            resume(pid)
        else:
            # A signal on its way to the process: it goes on.
            resume(pid, sig)

    if record is not None:
        with open(record, "w") as f:
            json.dump({"procs": procs}, f)
    if report is not None:
        with open(report, "w") as f:
            f.write("fired\n" if fired else "unreached\n")
    if tool_status is None:
        # A status that no run of the tool has, for the test to see.
        print("sigtrace.py: the tool's end was not seen", file=sys.stderr)
        sys.exit(125)
    if os.WIFSIGNALED(tool_status):
        sig = os.WTERMSIG(tool_status)
        # SIGKILL has no action to set, and needs none.
        if sig != signal.SIGKILL:
            signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    sys.exit(os.WEXITSTATUS(tool_status) if os.WIFEXITED(tool_status) else 125)


if __name__ == "__main__":
    main()
