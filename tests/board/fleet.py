#!/usr/bin/python3
"""The fleet playbook (examples/ansible/uart_setup.yml) over ssh, against two
emulated boards at once: the arm64 board with SysV init ("virt") and the one
as today's Raspberry Pi OS with systemd ("systemd"), each with Debian's ssh
server and Python (image.sh BOARD DIR ssh), both claiming their UART at
first; and a third host, "virt-ro", a SysV board whose boot partition is
mounted read-only, on which the tool fails: the play fails for that host,
the last of the inventory. None has the tool at first. The play takes one
host at a time by default; each run's output shows its batches. The runs:

- without the tool, the play stops on the first host, saying uart_setup is
  not installed (not that the port could not be checked), and, that host's
  batch having failed whole, reaches no other;
- with uart_setup_debs, a directory without a package of the boards'
  architecture, and -e uart_setup_serial=100%: all three hosts in one
  batch, each stopped, saying so;
- its install task (--tags install) installs the arm64 package, built here
  from the tree as docs/packaging.md builds it, one host after the other,
  and the boards then run the installed /usr/sbin/uart_setup;
- --check, with the packages again: every host in one batch, each reported
  claimed, the install skipped (the version is there), nothing run that
  changes the boards, and their disks as they were;
- the play as a fleet owner runs it frees the boards one after the other,
  and ansible.builtin.reboot reboots each for real: with -no-reboot qemu
  ends, and the board's supervisor here starts it again after the
  firmware's step (the new first line of the FAT partition's cmdline.txt,
  serial0 named ttyAMA0), with the same forwarded ssh port, while the
  reboot module waits for ssh to come back; the board is then checked
  again (uart_setup sc gives 0) before the next host's first task;
- once more: both boards in order (changed=0);
- once more, after the UART's checks below, with the first board's boot
  writing its claiming command line back and the second board's claimed
  again: the first is freed, rebooted and fails its check after the
  reboot with uart_setup c's lines, and the play stops there, the other
  hosts not reached (the second still claimed, not rebooted).

After the second run each board's UART is free: the kernel's consoles and
the gettys leave it alone, "uart_setup c" exits 0, and a line the board
writes to /dev/ttyAMA0 reaches this machine byte for byte.

    fleet.py DIR WORK [DEB_DIR]

DIR is where image.sh keeps the boards' packages and parts (build-board),
WORK the run's directory: the disks, the keys, Ansible's state, the package
and the logs. WORK is made anew: removed first, but only when it holds the
marker file that fleet.py writes in it (an empty or missing WORK is taken as
it is; any other is refused, and left alone). DEB_DIR, if given, holds
uart-setup_VERSION_arm64.deb already built (tests/package_test.sh's, say);
otherwise the package is built in WORK.

Nothing leaves a board but its ssh port: qemu's user networking is
restricted (restrict=on), and the port is forwarded to 127.0.0.1 alone.
Ansible's state, ssh's keys, configuration and known hosts are in WORK; the
host keys that ssh checks are those made with the boards' images. Needs
ansible-core, openssh-client (ssh, ssh-keygen) and what builds the arm64
package (dpkg-buildpackage, crossbuild-essential-arm64) besides what the
other board tests need. Prints one line per check and the figures; exits
with 1 when a check failed.
"""
import os
import glob
import hashlib
import json
import re
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time

# No compiled Python beside the harness's sources.
sys.dont_write_bytecode = True
from boards import BOARDS, Budget, Guest, fat_file, firmware_line, partitions
from scenario import HOLDERS, SERIAL_UNIT

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PLAYBOOK = os.path.join(SOURCE, "examples", "ansible", "uart_setup.yml")
FIXTURES = os.path.join(HERE, "fixtures")
# The boards that the play frees, and the one it cannot: each host's board.
NAMES = ("virt", "systemd")
FAILING = "virt-ro"
HOSTS = {"virt": "virt", "systemd": "systemd", FAILING: "virt"}
# A fleet board's disk: the root tree with Python and the ssh server.
DISK_MIB = 256
# A boot's budget, in seconds of its qemu's CPU time (boards.Budget).
BOOT_TIMEOUT = 300
# The limits on the clock of what runs over ssh: long enough for a board
# that gets a fraction of a core on a busy machine, short of CI's own.
COMMAND_TIMEOUT = 600
# The playbook's runs, each reboot included.
PLAYBOOK_TIMEOUT = 2400
# The line through the UART, in seconds of the board's qemu's CPU time.
LINE_TIMEOUT = 120
# How often a run of the playbook says how far it has gone.
PROGRESS = 30
# The file that says a WORK directory is fleet.py's, and so may be removed.
MARKER = ".uart_setup-fleet-work"
MARKER_TEXT = "Made by tests/board/fleet.py, which removes this directory and makes it anew at each run.\n"
# The boards' architecture, whose package the install task takes.
ARCH = "arm64"
# The playbook's tasks that the checks look at, by their names.
FIRST_TASK = "Read the host's architecture and the version of uart-setup it has"
REPORT = "Report whether the serial port is free"
FIX = "Free the serial port (uart_setup scf)"
REBOOT = "Reboot the hosts whose serial port has just been freed"
CHECK_AFTER = "Check the serial port again after the reboot (uart_setup sc)"
ASK_AFTER = "Ask uart_setup c why, where the port is not free after the reboot"
REPORT_AFTER = "Report whether the serial port is free after the reboot"

failures = []


def check(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


def fatal(message):
    print(f"FAIL {message}", flush=True)
    sys.exit(1)


def prepare_work(work):
    """Makes WORK anew for a run: removes it first only when it holds
    fleet.py's marker; takes a missing or empty directory as it is; refuses
    anything else (a directory of someone's, a link, a file), saying why.
    Returns None, or why it refused."""
    if os.path.islink(work):
        return f"{work} is a symbolic link: fleet.py removes only a directory it made itself"
    if os.path.lexists(work):
        if not os.path.isdir(work):
            return f"{work} is not a directory"
        marker = os.path.join(work, MARKER)
        if os.listdir(work):
            mine = False
            if os.path.isfile(marker) and not os.path.islink(marker):
                with open(marker) as f:
                    mine = f.read() == MARKER_TEXT
            if not mine:
                return (f"{work} is not empty and has no {MARKER} of fleet.py's in it: it was not made by "
                        "fleet.py, so it is not removed; give a new directory, or one an earlier run made")
            shutil.rmtree(work)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, MARKER), "w") as f:
        f.write(MARKER_TEXT)
    return None


def build_package(work):
    """The arm64 package, built from the tree as docs/packaging.md says, in
    a copy of the files that git knows (dpkg-buildpackage writes beside the
    tree): the directory that holds it, and the build's seconds."""
    began = time.monotonic()
    top = os.path.join(work, "package")
    tree = os.path.join(top, "uart-setup")
    os.makedirs(tree)
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=SOURCE,
                           capture_output=True, check=True).stdout.decode().split("\0")
    for name in files:
        source, copy = os.path.join(SOURCE, name), os.path.join(tree, name)
        # A file git knows that has been removed from the tree stays out.
        if not name or not os.path.lexists(source):
            continue
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), copy)
        else:
            shutil.copy2(source, copy)
    log = os.path.join(top, "build.log")
    with open(log, "wb") as f:
        built = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b", f"-a{ARCH}", "-Pnocheck",
                                f"-J{os.cpu_count()}"], cwd=tree, stdout=f, stderr=subprocess.STDOUT,
                               env=dict(os.environ, DEB_BUILD_OPTIONS=f"nocheck parallel={os.cpu_count()}"))
    if built.returncode != 0:
        with open(log, errors="replace") as f:
            print(f.read()[-3000:])
        fatal(f"dpkg-buildpackage -a{ARCH} failed (its log: {log})")
    return top, time.monotonic() - began


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Supervisor:
    """Runs one board as its power supply and firmware would: each time qemu
    ends on the board's reboot (status 0, as -no-reboot makes it), the
    firmware's step reads the FAT partition's cmdline.txt anew and qemu
    starts again, with the same disk and forwarded port, until stop()."""

    def __init__(self, name, parts, disk, port, work):
        self.board = BOARDS[HOSTS[name]]
        self.name = name
        self.parts = parts
        self.disk = disk
        self.port = port
        self.work = work
        # One (kernel command line, Guest, qemu's status or None) per boot.
        self.boots = []
        self.error = None
        self.stopping = threading.Event()
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _boot(self):
        line = firmware_line(self.disk)
        # The guest's only way out is its ssh port, forwarded from 127.0.0.1.
        # No option ROM: the kernel is booted directly, no firmware uses it.
        net = ["-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:22",
               "-device", "virtio-net-pci,netdev=net,romfile="]
        guest = Guest(self.board, self.parts, self.board.drive(self.disk), line, self.work,
                      f"{self.name}.boot{len(self.boots) + 1}", devices=net)
        with self.cond:
            self.boots.append([line, guest, None])
            self.cond.notify_all()
        return guest

    def _run(self):
        try:
            while not self.stopping.is_set():
                guest = self._boot()
                while guest.proc.poll() is None and not self.stopping.is_set():
                    time.sleep(0.2)
                if self.stopping.is_set():
                    break
                status = guest.proc.wait()
                with self.cond:
                    self.boots[-1][2] = status
                    self.cond.notify_all()
                if status != 0:
                    raise RuntimeError(f"qemu ended with status {status} (see {guest.qemu_log})")
        except Exception as e:
            self.error = f"{self.name}: {e}"
        finally:
            for _, guest, _ in self.boots:
                guest.kill()

    @property
    def guest(self):
        return self.boots[-1][1]

    def cpu(self):
        """The CPU time of the board's qemu now running (0 before the first
        has started): the clock of the board's limits."""
        with self.cond:
            guest = self.boots[-1][1] if self.boots else None
        return (guest.cpu() or 0.0) if guest else 0.0

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        for _, guest, _ in self.boots:
            guest.kill()


class Fleet:
    """The test's ssh and Ansible setup, all of it in WORK."""

    def __init__(self, work, ports, parts):
        self.work = work
        self.ports = ports
        self.key = os.path.join(work, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "uart_setup fleet test",
                        "-f", self.key], check=True)
        # The boards' host keys, made with their images, under the names ssh
        # looks them up by: a port other than 22 is part of the name.
        self.known_hosts = os.path.join(work, "known_hosts")
        with open(self.known_hosts, "w") as f:
            for name in HOSTS:
                with open(os.path.join(parts[HOSTS[name]], "root", "etc", "ssh", "ssh_host_ed25519_key.pub")) as key:
                    kind, blob = key.read().split()[:2]
                f.write(f"[127.0.0.1]:{ports[name]} {kind} {blob}\n")
        # ssh reads this file alone: not the machine's ssh_config nor ~/.ssh.
        self.ssh_config = os.path.join(work, "ssh_config")
        with open(self.ssh_config, "w") as f:
            f.write("Host *\n"
                    f"  IdentityFile {self.key}\n"
                    "  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {self.known_hosts}\n"
                    "  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n"
                    "  UpdateHostKeys no\n"
                    "  CheckHostIP no\n"
                    "  BatchMode yes\n"
                    "  PasswordAuthentication no\n"
                    "  KbdInteractiveAuthentication no\n"
                    "  ConnectTimeout 120\n")
        home = os.path.join(work, "home")
        os.makedirs(home)
        config = os.path.join(work, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\n"
                    "forks = 5\n"
                    "timeout = 120\n"
                    "host_key_checking = True\n"
                    "[ssh_connection]\n"
                    f"ssh_args = -F {self.ssh_config} -o ControlMaster=auto -o ControlPersist=60s\n"
                    "pipelining = True\n")
        # The inventory as a user writes it (examples/ansible/inventory.ini),
        # the boards named by their forwarded ports.
        self.inventory = os.path.join(work, "inventory.ini")
        with open(self.inventory, "w") as f:
            f.write("# The emulated boards, their ssh ports forwarded to this machine by qemu.\n[boards]\n")
            for name in HOSTS:
                f.write(f"{name} ansible_host=127.0.0.1 ansible_port={ports[name]} ansible_user=root "
                        "ansible_python_interpreter=/usr/bin/python3\n")
        self.env = dict(os.environ, HOME=home, ANSIBLE_HOME=os.path.join(home, ".ansible"),
                        ANSIBLE_CONFIG=config, ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
                        ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_FORCE_COLOR="0")
        self.env.pop("SSH_AUTH_SOCK", None)
        self.env.pop("ANSIBLE_INVENTORY", None)

    def ssh(self, name, command, timeout=COMMAND_TIMEOUT):
        """Runs a shell command on a board over ssh: its status and output."""
        try:
            result = subprocess.run(["ssh", "-F", self.ssh_config, "-p", str(self.ports[name]),
                                     "root@127.0.0.1", command], env=self.env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, f"no answer within {timeout} s"
        return result.returncode, (result.stdout + result.stderr).decode(errors="replace")

    def wait_ssh(self, name, supervisor, timeout):
        """Waits until the board lets the test's key in; False if it does not
        within its budget of timeout seconds of its qemu's CPU time (or its
        qemu has died)."""
        budget = Budget(timeout, supervisor.cpu, "waiting for ssh", name)
        last = ""
        while budget.left() > 0 and supervisor.error is None:
            status, last = self.ssh(name, "true", COMMAND_TIMEOUT)
            if status == 0:
                return True, ""
            time.sleep(1)
        return False, supervisor.error or f"{last} ({budget.spent()})"

    def playbook(self, log, options=()):
        """Runs the playbook against the boards, with more of
        ansible-playbook's options; its status and output."""
        began = time.monotonic()
        with open(log, "wb") as f:
            proc = subprocess.Popen(["ansible-playbook", "-i", self.inventory, *options, PLAYBOOK], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, cwd=self.work)
            while True:
                try:
                    status = proc.wait(PROGRESS)
                    break
                except subprocess.TimeoutExpired:
                    pass
                if time.monotonic() - began > PLAYBOOK_TIMEOUT:
                    proc.kill()
                    proc.wait()
                    status = None
                    break
                # The task the play is at, from its log.
                with open(log, errors="replace") as g:
                    tasks = re.findall(r"^TASK \[(.*?)\]", g.read(), re.M)
                print(f"... the playbook: {time.monotonic() - began:.0f} s so far, at "
                      f"{tasks[-1] if tasks else 'its start'}", flush=True)
        with open(log, errors="replace") as f:
            return status, f.read()


def recap(output, name):
    """The play recap's counts for a host, without those that are 0 but
    failed ones."""
    match = re.search(rf"^{re.escape(name)}\s*:\s*(.*)$", output, re.M)
    if not match:
        return None
    return " ".join(w for w in match.group(1).split()
                    if not re.fullmatch(r"(unreachable|rescued|ignored)=0", w))


def sections(output, task):
    """The default callback's lines under each TASK [task] header, task
    being the task's whole name: one section a batch of hosts."""
    return re.findall(rf"^TASK \[{re.escape(task)}\]\s*\*+\n(.*?)(?=^(?:TASK|PLAY RECAP) )", output, re.M | re.S)


def task_results(output, task):
    """What the default callback printed for each host under the task,
    named in full, in every batch: {host: "ok" / "changed" / "skipping" /
    ...}."""
    results = {}
    for section in sections(output, task):
        for state, host in re.findall(r"^(\w+): \[([^\]]+)\]", section, re.M):
            results[host] = state
    return results


def messages(output, task):
    """What a task, named in full, said of each host in the default
    callback's output: {host: the "msg" of its result}. A result is JSON
    after "=> ", on its line (as a failure among several hosts is printed)
    or on the lines that follow."""
    said = {}
    for section in sections(output, task):
        lines = section.splitlines()
        for number, line in enumerate(lines):
            match = re.match(r"^\w+: \[([^\]]+)\](?:: FAILED!)? => (\{.*)$", line)
            if not match:
                continue
            text = match.group(2)
            for more in [""] + lines[number + 1:]:
                text += "\n" + more if more else ""
                try:
                    said[match.group(1)] = json.loads(text).get("msg")
                    break
                except json.JSONDecodeError:
                    continue
    return said


def events(output):
    """Every host's result in the play's output, in the order the default
    callback printed them: [(batch, host, task, state), ...]. A batch (0,
    1, ...) begins at the play's first task, which lists every host of the
    batch, skipped or not."""
    found, task, batch = [], None, -1
    for line in output.splitlines():
        header = re.match(r"^TASK \[(.*)\]", line)
        if header:
            task = header.group(1)
            batch += task == FIRST_TASK
            continue
        result = re.match(r"^(\w+): \[([^\]]+)\]", line)
        if result and batch >= 0:
            found.append((batch, result.group(2), task, result.group(1)))
    return found


def batches(output):
    """The hosts of each batch, in the order the play took them."""
    found = []
    for batch, host, _, _ in events(output):
        if batch == len(found):
            found.append([])
        if host not in found[batch]:
            found[batch].append(host)
    return found


def one_at_a_time(output, tag, hosts=tuple(HOSTS)):
    """A run of the playbook's default batch: one host at a time, in the
    inventory's order."""
    check(f"{tag}: one host a batch, in the inventory's order ({', '.join(hosts)})",
          batches(output) == [[name] for name in hosts], batches(output))


def consoles(fleet, name):
    return [line.split()[0] for line in fleet.ssh(name, "cat /proc/consoles")[1].splitlines() if line.strip()]


def systemd_ready(fleet, name, tag):
    state = fleet.ssh(name, "systemctl is-system-running --wait")[1].strip()
    failed = fleet.ssh(name, "systemctl --failed --no-legend --plain --no-pager")[1]
    check(f"{tag} {name}: systemd has finished the boot, no unit failed", state == "running",
          f"{state}: {failed}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def failing_checks(fleet, supervisors, output, freed, rebooted, tag):
    """The host whose boot partition is read-only, after a run: its task
    failed, it was not rebooted, and its kernel command line still claims
    the UART, untouched, with no backup beside it."""
    board = BOARDS[HOSTS[FAILING]]
    check(f"{tag} {FAILING}: uart_setup scf failed there", freed.get(FAILING) == "fatal", freed)
    check(f"{tag} {FAILING}: it was not rebooted", FAILING not in rebooted and
          len(supervisors[FAILING].boots) == 1, f"{rebooted} {len(supervisors[FAILING].boots)} boots")
    check(f"{tag} {FAILING}: the recap says ok=3 changed=0 failed=1 skipped=5",
          recap(output, FAILING) == "ok=3 changed=0 failed=1 skipped=5", recap(output, FAILING))
    mounts = fleet.ssh(FAILING, "grep ' /boot ' /proc/mounts")[1]
    check(f"{tag} {FAILING}: its boot partition is mounted read-only", " ro," in mounts, mounts)
    status, out = fleet.ssh(FAILING, f"uart_setup c; head -n 1 {board.cmdline_path}; ls /boot")
    fixture = read(os.path.join(FIXTURES, f"cmdline-{HOSTS[FAILING]}.txt")).decode().split("\n")[0]
    check(f"{tag} {FAILING}: its command line still claims the UART, untouched, no backup",
          out.startswith(f"Looks like {board.cmdline_path} needs fixing\n") and f"\n{fixture}\n" in out
          and "cmdline.txt.org" not in out, repr(out))


def stopped_everywhere(output, status, task, said, tag):
    """A run that stops every host at one task, saying why."""
    check(f"{tag}: ansible-playbook fails (status 2)", status == 2, f"status {status}:\n{output}")
    stopped = task_results(output, task)
    told = messages(output, task)
    for name in HOSTS:
        check(f"{tag} {name}: the play stops at \"{task}\"", stopped.get(name) == "fatal", stopped)
        check(f"{tag} {name}: it says \"{said}\"", said in told.get(name, ""), told.get(name))
    check(f"{tag}: it never says the port could not be checked, nor runs the tool",
          "could not be checked" not in output and "uart_setup scf" not in output and
          "TASK [Check the serial port" not in output, output[-2000:])


def stopped_at_first(output, status, task, said, tag):
    """A run of one host a batch whose first host stops at one task, saying
    why: its batch has failed whole, so the play ends there, and the hosts
    after it are not reached."""
    first, *others = HOSTS
    check(f"{tag}: ansible-playbook fails (status 2)", status == 2, f"status {status}:\n{output}")
    stopped = task_results(output, task)
    told = messages(output, task)
    check(f"{tag} {first}: the play stops at \"{task}\"", stopped.get(first) == "fatal", stopped)
    check(f"{tag} {first}: it says \"{said}\"", said in (told.get(first) or ""), told.get(first))
    check(f"{tag}: the play ends with {first}'s batch", batches(output) == [[first]], batches(output))
    for name in others:
        check(f"{tag} {name}: not reached (no task ran there, no recap)",
              f"[{name}]" not in output and recap(output, name) is None, recap(output, name))
    check(f"{tag}: it never says the port could not be checked, nor runs the tool",
          "could not be checked" not in output and "uart_setup scf" not in output and
          "TASK [Check the serial port" not in output, output[-2000:])


def board_files(fleet, name):
    """What the tool reads and changes on a board, as it stands (each file
    by its SHA-256, the unit links by name), written out to its disk first;
    the boot partition's cmdline.txt and cmdline.txt.org as the disk image
    holds them, read on this machine."""
    board = BOARDS[HOSTS[name]]
    boot = os.path.dirname(board.cmdline_path)
    status, out = fleet.ssh(name, f"sync; sha256sum {board.cmdline_path} /etc/inittab 2>/dev/null; ls {boot}; "
                                  "ls /etc/systemd/system/getty.target.wants 2>/dev/null; true")
    return out


def disk_cmdline(disk):
    boot = partitions(disk)[0][0]
    return fat_file(disk, "cmdline.txt", boot), fat_file(disk, "cmdline.txt.org", boot)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    build, work = (os.path.abspath(a) for a in sys.argv[1:3])
    debs_given = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else None
    # WORK first, before anything is built or started.
    refused = prepare_work(work)
    if refused:
        print(f"fleet.py: {refused}", file=sys.stderr)
        sys.exit(2)
    needed = ["ansible-playbook", "ssh", "ssh-keygen", "qemu-system-aarch64", "mtype"]
    if not debs_given:
        needed += ["dpkg-buildpackage", "git"]
    for command in needed:
        if not shutil.which(command):
            fatal(f"{command} is missing: the fleet test cannot run (bash tests/deps.sh installs it)")
    began = time.monotonic()

    # The boards' parts, both at once, and beside them the package.
    builds = {name: subprocess.Popen(["bash", os.path.join(HERE, "image.sh"), name, build, "ssh"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for name in NAMES}
    if debs_given:
        source, package_seconds = debs_given, 0.0
    else:
        source, package_seconds = build_package(work)
        print(f"the {ARCH} package built from the tree ({package_seconds:.1f} s)", flush=True)
    for name, proc in builds.items():
        output = proc.communicate()[0].decode(errors="replace")
        print(output, end="")
        if proc.returncode != 0:
            fatal(f"the {name} ssh board's kernel, initial RAM disk or root tree could not be built")
    parts = {name: os.path.join(build, f"{name}-ssh", "parts") for name in NAMES}
    print(f"fleet images ready ({time.monotonic() - began:.0f} s)", flush=True)

    # The packages' directory, as a fleet owner keeps one; and one without
    # a package of the boards' architecture (its debugging symbols alone,
    # which dpkg-buildpackage writes beside it, where there are any).
    found = glob.glob(os.path.join(source, f"uart-setup_*_{ARCH}.deb"))
    if len(found) != 1:
        fatal(f"{source}: {len(found)} uart-setup_VERSION_{ARCH}.deb, not one")
    debs = os.path.join(work, "debs")
    debs_none = os.path.join(work, "debs-none")
    os.makedirs(debs)
    os.makedirs(debs_none)
    package = os.path.join(debs, os.path.basename(found[0]))
    shutil.copyfile(found[0], package)
    for other in glob.glob(os.path.join(source, f"uart-setup-dbgsym_*_{ARCH}.*deb")):
        shutil.copyfile(other, os.path.join(debs_none, os.path.basename(other)))
    version = subprocess.run(["dpkg-deb", "-f", package, "Version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    unpacked = os.path.join(work, "package-files")
    subprocess.run(["dpkg-deb", "-x", package, unpacked], check=True)
    with open(os.path.join(unpacked, "usr", "sbin", "uart_setup"), "rb") as f:
        packaged = hashlib.sha256(f.read()).hexdigest()

    ports = {}
    for name in HOSTS:
        ports[name] = free_port()
        while ports[name] in [ports[other] for other in ports if other != name]:
            ports[name] = free_port()
    fleet = Fleet(work, ports, parts)
    # root's authorized key on both boards: the test's, made above.
    overlay = os.path.join(work, "overlay")
    os.makedirs(os.path.join(overlay, "root", ".ssh"))
    os.chmod(os.path.join(overlay, "root"), 0o700)
    os.chmod(os.path.join(overlay, "root", ".ssh"), 0o700)
    authorized = os.path.join(overlay, "root", ".ssh", "authorized_keys")
    shutil.copyfile(fleet.key + ".pub", authorized)
    os.chmod(authorized, 0o600)
    # The failing host's boot partition is mounted read-only, from its fstab.
    overlay_ro = os.path.join(work, "overlay-ro")
    shutil.copytree(overlay, overlay_ro, symlinks=True)
    fstab = read(os.path.join(parts["virt"], "root", "etc", "fstab")).decode()
    fstab_ro = re.sub(r"(\t/boot\tvfat\t)defaults", r"\1ro", fstab)
    if fstab_ro == fstab:
        fatal(f"the virt board's fstab mounts no /boot that could be made read-only:\n{fstab}")
    os.makedirs(os.path.join(overlay_ro, "etc"), exist_ok=True)
    with open(os.path.join(overlay_ro, "etc", "fstab"), "w") as f:
        f.write(fstab_ro)
    disks = {}
    for name, board in HOSTS.items():
        disks[name] = os.path.join(work, f"{name}.img")
        # No tool on the disk: the install task brings it.
        subprocess.run(["bash", os.path.join(HERE, "disk.sh"), parts[board], "none",
                        os.path.join(FIXTURES, f"cmdline-{board}.txt"), disks[name], str(DISK_MIB),
                        overlay_ro if name == FAILING else overlay],
                       check=True)

    supervisors = {}
    times = {}
    try:
        started = time.monotonic()
        for name, board in HOSTS.items():
            supervisors[name] = Supervisor(name, parts[board], disks[name], ports[name], work)
        for name in HOSTS:
            up, why = fleet.wait_ssh(name, supervisors[name], BOOT_TIMEOUT)
            if not up:
                fatal(f"boot 1 {name}: ssh does not let the test in on 127.0.0.1:{ports[name]}: {why}")
            print(f"ok   boot 1 {name}: ssh lets the test's key in ({time.monotonic() - started:.1f} s "
                  "from the start of both)", flush=True)
        # As the boards come up: the UART is claimed, so that the run has
        # something to free, and the tool is not there yet.
        for name in HOSTS:
            board = BOARDS[HOSTS[name]]
            if board.init == "systemd":
                systemd_ready(fleet, name, "boot 1")
            check(f"boot 1 {name}: /proc/consoles lists ttyAMA0", "ttyAMA0" in consoles(fleet, name))
            holders = fleet.ssh(name, HOLDERS)[1]
            check(f"boot 1 {name}: a getty holds /dev/ttyAMA0", "getty" in holders, holders)
            # qemu's restriction holds: not even the host's side of the
            # board's network (10.0.2.2, this machine's loopback for an
            # unrestricted guest) answers, though the port is listened on.
            probe = ("import socket, sys\n"
                     "try:\n"
                     f"    socket.create_connection(('10.0.2.2', {ports[name]}), 10)\n"
                     "except OSError as e:\n"
                     "    sys.exit(f'not connected: {e}')\n"
                     "print('connected')\n")
            status, output = fleet.ssh(name, f"python3 -c \"{probe}\"")
            check(f"boot 1 {name}: the board reaches nothing beyond its ssh port (restrict=on)",
                  status == 1 and output.startswith("not connected: "), f"{status} {output!r}")
            status, output = fleet.ssh(name, "command -v uart_setup; ls /usr/sbin/uart_setup")
            check(f"boot 1 {name}: the board has no uart_setup", status != 0 and "/usr/sbin/uart_setup\n"
                  not in output, f"{status} {output!r}")
        before = {name: board_files(fleet, name) for name in HOSTS}

        # Without the tool: the play says so on the first host, and, that
        # host being its batch, stops there.
        first = next(iter(HOSTS))
        status, output = fleet.playbook(os.path.join(work, "missing.log"))
        stopped_at_first(output, status, "Stop where uart_setup is not installed",
                         "uart_setup is not installed on this host", "no tool")
        check(f"no tool {first}: the recap says ok=1 changed=0 failed=1 skipped=4",
              recap(output, first) == "ok=1 changed=0 failed=1 skipped=4", recap(output, first))
        # A directory without the boards' package, the whole inventory in one
        # batch: every host says so.
        status, output = fleet.playbook(os.path.join(work, "nopackage.log"),
                                        ["-e", f"uart_setup_debs={debs_none}", "-e", "uart_setup_serial=100%"])
        stopped_everywhere(output, status, "Find the package of the host's architecture in uart_setup_debs",
                           f"no uart-setup package of this host's architecture ({ARCH}) in {debs_none}",
                           "no package")
        check("no package: -e uart_setup_serial=100% takes every host in one batch",
              [sorted(batch) for batch in batches(output)] == [sorted(HOSTS)], batches(output))

        # The install task alone.
        run = time.monotonic()
        status, output = fleet.playbook(os.path.join(work, "install.log"),
                                        ["--tags", "install", "-e", f"uart_setup_debs={debs}"])
        times["install"] = time.monotonic() - run
        check("install: ansible-playbook succeeds", status == 0, f"status {status}:\n{output}")
        one_at_a_time(output, "install")
        installed = task_results(output, "Install it with dpkg")
        for name in HOSTS:
            check(f"install {name}: dpkg installed the package", installed.get(name) == "changed", installed)
            check(f"install {name}: the recap says ok=4 changed=2 failed=0 skipped=0",
                  recap(output, name) == "ok=4 changed=2 failed=0 skipped=0", recap(output, name))
            status, out = fleet.ssh(name, "dpkg-query -W -f '${Status} ${Version}\\n' uart-setup; command -v uart_setup; "
                                          "sha256sum /usr/sbin/uart_setup; ls -d /var/cache/uart-setup 2>&1")
            check(f"install {name}: dpkg records uart-setup {version}, /usr/sbin/uart_setup is the package's, "
                  "and the copy is gone",
                  out.startswith(f"install ok installed {version}\n/usr/sbin/uart_setup\n{packaged} ")
                  and "No such file or directory" in out, repr(out))
            board = BOARDS[HOSTS[name]]
            status, out = fleet.ssh(name, "/usr/sbin/uart_setup c")
            check(f"install {name}: the installed /usr/sbin/uart_setup finds both claims (status 1)",
                  status == 1 and out == f"Looks like {board.cmdline_path} needs fixing\n"
                                         f"Looks like {board.getty_path} needs fixing\n", f"{status} {out!r}")

        # --check: reports, changes nothing; the install is skipped, the
        # version being there.
        run = time.monotonic()
        status, output = fleet.playbook(os.path.join(work, "check.log"), ["--check", "-e", f"uart_setup_debs={debs}"])
        times["--check"] = time.monotonic() - run
        check("--check: ansible-playbook succeeds", status == 0, f"status {status}:\n{output}")
        check("--check: every host in one batch (it reboots none)",
              [sorted(batch) for batch in batches(output)] == [sorted(HOSTS)], batches(output))
        said = messages(output, REPORT)
        freed = task_results(output, FIX)
        copied = task_results(output, "Copy the package to the host")
        for name in HOSTS:
            check(f"--check {name}: reported claimed", said.get(name) == "the serial port is claimed: --check "
                  "changes nothing", said)
            check(f"--check {name}: the fixing task does not run", freed.get(name) == "skipping", freed)
            check(f"--check {name}: the install is skipped, the version being there",
                  copied.get(name) == "skipping", copied)
            check(f"--check {name}: the recap says ok=5 changed=0 failed=0 skipped=8",
                  recap(output, name) == "ok=5 changed=0 failed=0 skipped=8", recap(output, name))
            check(f"--check {name}: the board's files are as they were", board_files(fleet, name) == before[name],
                  f"{board_files(fleet, name)!r}, before {before[name]!r}")
            cmdline, backup = disk_cmdline(disks[name])
            check(f"--check {name}: its disk holds the board's own cmdline.txt and no backup",
                  cmdline == read(os.path.join(FIXTURES, f"cmdline-{HOSTS[name]}.txt")) and backup is None,
                  f"{cmdline!r} {backup!r}")
            check(f"--check {name}: no reboot", len(supervisors[name].boots) == 1,
                  f"{len(supervisors[name].boots)} boots")

        # The first run as a fleet owner runs it: both boards freed,
        # rebooted for real and checked again once back, one after the other.
        run1 = time.monotonic()
        status, output = fleet.playbook(os.path.join(work, "run1.log"))
        run1 = time.monotonic() - run1
        # ansible-playbook's status 2: a host failed. It is the last one:
        # the play has nobody left to stop for.
        check(f"run 1: ansible-playbook fails, for {FAILING} alone", status == 2, f"status {status}:\n{output}")
        one_at_a_time(output, "run 1")
        freed = task_results(output, FIX)
        rebooted = task_results(output, REBOOT)
        said = messages(output, REPORT)
        said_after = messages(output, REPORT_AFTER)
        checked_after = task_results(output, CHECK_AFTER)
        asked_after = task_results(output, ASK_AFTER)
        failing_checks(fleet, supervisors, output, freed, rebooted, "run 1")
        # Each host's results in the order the play printed them: the next
        # host's first line comes after this one's reboot and its check.
        printed = events(output)
        for name, after in zip(HOSTS, list(HOSTS)[1:]):
            if name not in NAMES:
                continue
            back = [i for i, (_, host, task, _) in enumerate(printed) if host == name and task == REPORT_AFTER]
            begun = [i for i, (_, host, _, _) in enumerate(printed) if host == after]
            check(f"run 1 {after}: its first task comes after {name}'s reboot and its check after it",
                  bool(back and begun and back[-1] < begun[0]), f"{name}'s check at {back}, {after}'s first at {begun[:1]}")
        for name in NAMES:
            sup = supervisors[name]
            check(f"run 1 {name}: reported claimed before the repair",
                  said.get(name) == "the serial port is claimed: the next task frees it", said)
            check(f"run 1 {name}: uart_setup scf changed the board", freed.get(name) == "changed", freed)
            check(f"run 1 {name}: ansible.builtin.reboot rebooted it and saw it back",
                  rebooted.get(name) == "changed", rebooted)
            check(f"run 1 {name}: checked again after the reboot, uart_setup sc gives 0 (uart_setup c not asked)",
                  checked_after.get(name) == "ok" and asked_after.get(name) == "skipping" and
                  said_after.get(name) == "the serial port is free after the reboot",
                  f"{checked_after} {asked_after} {said_after}")
            check(f"run 1 {name}: the recap says ok=7 changed=2 failed=0 skipped=6",
                  recap(output, name) == "ok=7 changed=2 failed=0 skipped=6", recap(output, name))
            statuses = [boot[2] for boot in sup.boots]
            check(f"run 1 {name}: the board rebooted once (qemu ended with status 0 and started again)",
                  statuses == [0, None] and sup.error is None, f"{statuses} {sup.error}")
            if len(sup.boots) >= 2:
                fixed = read(os.path.join(FIXTURES, f"cmdline-{name}.txt.fixed")).decode()
                check(f"boot 2 {name}: the firmware passes the repaired first line",
                      sup.boots[1][0] + "\n" == fixed, repr(sup.boots[1][0]))

        # The second run: nothing to do, no reboot.
        run2 = time.monotonic()
        status, output = fleet.playbook(os.path.join(work, "run2.log"))
        run2 = time.monotonic() - run2
        check(f"run 2: ansible-playbook fails, for {FAILING} alone", status == 2, f"status {status}:\n{output}")
        one_at_a_time(output, "run 2")
        freed = task_results(output, FIX)
        rebooted = task_results(output, REBOOT)
        said = messages(output, REPORT)
        failing_checks(fleet, supervisors, output, freed, rebooted, "run 2")
        for name in NAMES:
            check(f"run 2 {name}: reported free", said.get(name) == "the serial port is free", said)
            check(f"run 2 {name}: uart_setup scf finds the board in order (ok, unchanged)",
                  freed.get(name) == "ok", freed)
            check(f"run 2 {name}: no reboot", rebooted.get(name) == "skipping", rebooted)
            check(f"run 2 {name}: the recap says ok=4 changed=0 failed=0 skipped=9",
                  recap(output, name) == "ok=4 changed=0 failed=0 skipped=9", recap(output, name))
            check(f"run 2 {name}: the board still runs its second boot", len(supervisors[name].boots) == 2,
                  f"{len(supervisors[name].boots)} boots")

        # After the reboot: the UART is free, and a program on the board has it.
        for name in NAMES:
            board = BOARDS[name]
            guest = supervisors[name].guest
            if board.init == "systemd":
                systemd_ready(fleet, name, "boot 2")
            check(f"boot 2 {name}: /proc/consoles has no ttyAMA0", "ttyAMA0" not in consoles(fleet, name))
            holders = fleet.ssh(name, HOLDERS)[1]
            check(f"boot 2 {name}: no process has /dev/ttyAMA0 open", holders == "", holders)
            gettys = fleet.ssh(name, "ps -o args | grep '[g]etty.*ttyAMA0'; true")[1]
            check(f"boot 2 {name}: no getty on ttyAMA0", gettys == "", gettys)
            if board.init == "systemd":
                state = fleet.ssh(name, f"systemctl is-active {SERIAL_UNIT}")[1].strip()
                check(f"boot 2 {name}: {SERIAL_UNIT} is not active", state != "active", state)
            status, output = fleet.ssh(name, "uart_setup c")
            check(f"boot 2 {name}: uart_setup c finds the UART free (status 0)",
                  status == 0 and output == f"{board.cmdline_path} seems OK\n{board.getty_path} seems OK\n",
                  f"{status} {output!r}")
            message = f"uart_setup fleet test {name} {os.getpid()}\n"
            status, output = fleet.ssh(name, "stty -F /dev/ttyAMA0 raw -echo 115200 && "
                                             f"printf '%s\\n' '{message.strip()}' >/dev/ttyAMA0")
            check(f"boot 2 {name}: the board writes a line to /dev/ttyAMA0", status == 0, output)
            try:
                guest.uart.wait(re.escape(message.encode()), LINE_TIMEOUT)
            except TimeoutError:
                pass
            check(f"boot 2 {name}: the host reads exactly the line written to /dev/ttyAMA0",
                  guest.uart.buf == message.encode(), repr(guest.uart.buf[-300:]))

        # The third run: a host whose port is claimed again once it is back.
        # On the first board, a script that its boot runs before the ssh
        # server writes the command line back as it was (as a kernel
        # update's hook or a first-boot script would); the second board's
        # command line claims the port again too, so that the play would
        # free and reboot it, were it reached.
        first, second = NAMES
        board = BOARDS[first]
        claimed = read(os.path.join(FIXTURES, f"cmdline-{first}.txt")).decode()
        script = ("#!/bin/sh\n# The fleet test's: the command line as it was before uart_setup freed it.\n"
                  f"[ \"$1\" != start ] || cp /etc/uart_setup-fleet-cmdline.txt {board.cmdline_path}\n")
        status, out = fleet.ssh(first, f"printf %s {shlex.quote(claimed)} >/etc/uart_setup-fleet-cmdline.txt && "
                                       f"printf %s {shlex.quote(script)} >/etc/rc2.d/S00uart_setup-fleet && "
                                       "chmod 755 /etc/rc2.d/S00uart_setup-fleet && "
                                       f"cp /etc/uart_setup-fleet-cmdline.txt {board.cmdline_path} && sync")
        check(f"run 3 {first}: a boot script that writes the claiming command line back", status == 0, out)
        other = BOARDS[second]
        fixture = read(os.path.join(FIXTURES, f"cmdline-{second}.txt")).decode()
        status, out = fleet.ssh(second, f"printf %s {shlex.quote(fixture)} >{other.cmdline_path} && sync")
        check(f"run 3 {second}: its command line claims the port again", status == 0, out)
        for name in NAMES:
            status, out = fleet.ssh(name, "uart_setup c")
            check(f"run 3 {name}: claimed before the run (uart_setup c gives 1)",
                  status == 1 and out.startswith(f"Looks like {BOARDS[name].cmdline_path} needs fixing\n"),
                  f"{status} {out!r}")
        run3 = time.monotonic()
        status, output = fleet.playbook(os.path.join(work, "run3.log"))
        run3 = time.monotonic() - run3
        check("run 3: ansible-playbook fails (status 2)", status == 2, f"status {status}:\n{output}")
        check(f"run 3: the play ends with {first}'s batch", batches(output) == [[first]], batches(output))
        steps = {task: task_results(output, task).get(first) for task in (FIX, REBOOT, CHECK_AFTER, ASK_AFTER,
                                                                           REPORT_AFTER)}
        check(f"run 3 {first}: freed, rebooted, checked again (not 0), uart_setup c asked, and the host fails",
              steps == {FIX: "changed", REBOOT: "changed", CHECK_AFTER: "ok", ASK_AFTER: "ok", REPORT_AFTER: "fatal"},
              steps)
        said = messages(output, REPORT_AFTER).get(first)
        want = ["uart_setup sc exited with 1 after the reboot: the serial port is claimed again; uart_setup c says:",
                f"Looks like {board.cmdline_path} needs fixing", f"{board.getty_path} seems OK"]
        check(f"run 3 {first}: the failure says uart_setup c's lines", said == want, said)
        check(f"run 3 {first}: the recap says ok=7 changed=2 failed=1 skipped=5",
              recap(output, first) == "ok=7 changed=2 failed=1 skipped=5", recap(output, first))
        sup = supervisors[first]
        statuses = [boot[2] for boot in sup.boots]
        check(f"run 3 {first}: the board rebooted once more", statuses == [0, 0, None] and sup.error is None,
              f"{statuses} {sup.error}")
        if len(sup.boots) >= 3:
            fixed = read(os.path.join(FIXTURES, f"cmdline-{first}.txt.fixed")).decode()
            check(f"boot 3 {first}: the firmware passed the repaired first line (the boot wrote the claim back)",
                  sup.boots[2][0] + "\n" == fixed, repr(sup.boots[2][0]))
        for name in (second, FAILING):
            check(f"run 3 {name}: not reached (no task ran there, no recap)",
                  f"[{name}]" not in output and recap(output, name) is None, recap(output, name))
        check(f"run 3 {second}: not rebooted, and still claimed", len(supervisors[second].boots) == 2 and
              fleet.ssh(second, "uart_setup sc")[0] == 1, f"{len(supervisors[second].boots)} boots")
        check(f"run 3 {FAILING}: not rebooted", len(supervisors[FAILING].boots) == 1,
              f"{len(supervisors[FAILING].boots)} boots")

        for name in HOSTS:
            if supervisors[name].error:
                check(f"{name}: its qemu", False, supervisors[name].error)
        print(f"figures fleet: the {ARCH} package built in {package_seconds:.1f} s, the install run "
              f"{times['install']:.1f} s, the --check run {times['--check']:.1f} s, first run (freeing, both "
              f"reboots, one after the other) {run1:.1f} s, second run {run2:.1f} s, third run (a reboot, the "
              f"play stopped) {run3:.1f} s, boards' start to the end "
              f"{time.monotonic() - started:.1f} s, fleet test {time.monotonic() - began:.1f} s", flush=True)
    finally:
        for sup in supervisors.values():
            sup.stop()
    if failures:
        print(f"fleet: {len(failures)} checks failed (logs in {work})", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
