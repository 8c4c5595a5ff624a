#!/bin/bash
# Runs the fleet playbook, examples/ansible/uart_setup.yml, with Debian's
# ansible-core against this machine, each run inside a private mount
# namespace in which /boot is a directory of sample files and /etc a copy of
# this machine's with a sample init table. Checks a host run that changes
# the files, one that finds them in order, one whose files cannot be
# checked, --check runs (a claimed host is reported and nothing changes),
# and a host without the tool (the play says it is not installed, not that
# the port could not be checked), as the tool's exit status, as Ansible
# records and recaps them and as the play's output says them. Then the
# reboot and the check after it: the sample setup fakes the reboot (a fake
# shutdown gives the host the files of "what it looks like once it is back"
# and a new boot id, which the reboot module waits for), and a host whose
# port is claimed again, or cannot be checked, after its reboot fails with
# the tool's own lines. And the batches: three hosts (all this machine, so
# that they share the sample files) go through the play one at a time by
# default, the first one freed, rebooted and checked before the second
# starts, and a host that fails after its reboot stops the play; --check and
# uart_setup_serial take them more at a time.
#
# The install task is not run here: it would install into this machine (the
# board stage's fleet runs it, tests/board/fleet.py). Nothing here can
# reboot the machine: sudo, shutdown, reboot, halt, systemctl and init are
# stubs in the namespace, and where the play reboots, shutdown is the fake,
# which only changes the case's files; and the test checks that
# --skip-tags reboot, which most runs give, leaves no reboot step. Ansible
# reaches the hosts through a connection of the test's own, the local one
# under another name: the reboot module refuses the local connection. A
# namespace that cannot be set up fails the test.
#   ansible_test.sh BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
fixtures=$here/e2e/fixtures
playbook=$src/examples/ansible/uart_setup.yml
bin=$(realpath "$1")

if ! command -v ansible-playbook >/dev/null 2>&1; then
	echo "FAIL: ansible-playbook is needed: the Debian package ansible-core, which tests/deps.sh installs"
	exit 1
fi

passed=0
failed=0
fail() { echo "FAIL: $name: $*"; case_failed=1; }
# Counts the case that ran; a failed one shows the play's output.
counted() {
	if [ "$case_failed" = 0 ]; then
		passed=$((passed + 1))
	else
		sed 's/^/    /' "$tmp/out"
		failed=$((failed + 1))
	fi
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_ansible.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Ansible's state, temporary files and configuration stay in the test's
# directory; the machine's ansible.cfg, if any, is not read.
mkdir -p "$tmp/home" "$tmp/stubs"
: >"$tmp/ansible.cfg"
export HOME=$tmp/home ANSIBLE_CONFIG=$tmp/ansible.cfg ANSIBLE_LOCAL_TEMP=$tmp/home/tmp \
	ANSIBLE_REMOTE_TEMP=$tmp/home/remote ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
# The hosts' connection: the local one under another name (the reboot
# module refuses to reboot through "local", which is this machine).
mkdir "$tmp/plugins"
cat >"$tmp/plugins/sample.py" <<'EOF'
from ansible.plugins.connection.local import Connection as Local


class Connection(Local):
    transport = "sample"
EOF
export ANSIBLE_CONNECTION_PLUGINS=$tmp/plugins
connection=(-c sample -e ansible_python_interpreter=/usr/bin/python3)
# "localhost," is an inventory of one host, given inline.
# shellcheck disable=SC2054
playbook_args=(-i localhost, "${connection[@]}")

# The reboot step must carry the tag that the runs below skip.
name="the reboot step's tag"
case_failed=0
all_tasks=$(ansible-playbook --list-tasks "${playbook_args[@]}" "$playbook")
kept_tasks=$(ansible-playbook --list-tasks --skip-tags reboot "${playbook_args[@]}" "$playbook")
grep -q 'Reboot .*TAGS: \[reboot\]' <<<"$all_tasks" || fail "no step tagged reboot: $all_tasks"
grep -qi 'reboot' <<<"$kept_tasks" && fail "--skip-tags reboot keeps a reboot step: $kept_tasks"
if [ "$case_failed" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

# The tool as the playbook names it, and stubs for what could reboot; for a
# host without the tool, the stubs alone.
ln -s "$bin" "$tmp/stubs/uart_setup"
mkdir "$tmp/stubs-none"
cat >"$tmp/stubs/stop" <<'EOF'
#!/bin/sh
echo "ansible_test.sh: '$0 $*' not run" >&2
exit 1
EOF
cat >"$tmp/stubs/sudo" <<'EOF'
#!/bin/sh
echo "ansible_test.sh: 'sudo $*' not run" >&2
exit 1
EOF
chmod +x "$tmp/stubs/stop" "$tmp/stubs/sudo"
cp -p "$tmp/stubs/stop" "$tmp/stubs/sudo" "$tmp/stubs-none/"

# Every case runs in this directory.
case_dir=$tmp/case
# The reboot, as the sample setup fakes it: "shutdown -r" gives the host
# the files it has once it is back (CASE/after/NAME, or none where
# CASE/after/NAME.none is), logs the reboot and makes a new boot id, which
# the reboot module sees before it runs its test command. Anything else
# it is asked is not run.
mkdir "$tmp/reboot"
cat >"$tmp/reboot/shutdown" <<EOF
#!/bin/sh
if [ "\$1" != -r ]; then
	echo "ansible_test.sh: '\$0 \$*' not run" >&2
	exit 1
fi
for file in /boot/cmdline.txt /etc/inittab; do
	after=$case_dir/after/\${file##*/}
	if [ -e "\$after.none" ]; then
		rm -f "\$file" || exit 1
	elif [ -e "\$after" ]; then
		cp "\$after" "\$file" || exit 1
	fi
done
echo "\$*" >>"$case_dir/reboots"
echo "boot \$(wc -l <"$case_dir/reboots")" >"$case_dir/boot_id"
EOF
chmod +x "$tmp/reboot/shutdown"

# The machine's /etc, copied once; what a user may not read is left out.
mkdir "$tmp/etc"
tar -C /etc --ignore-failed-read --warning=no-failed-read -cf - . | tar -C "$tmp/etc" -xf -
rm -f "$tmp/etc/inittab" "$tmp/etc/inittab.org" "$tmp/etc/inittab.new"

source "$here/sandbox.sh"
if ! "${SANDBOX_NS[@]}" true; then
	echo "FAIL: no private mount namespace here (${SANDBOX_NS[*]})"
	exit 1
fi

# In the namespace (tests/sandbox.sh): the case's directories over /boot and
# /etc, checked to be what the tool will see, and an empty /run, so that the
# machine's running init is not taken for the host's; the stop stub over
# every program that reboots or halts, and for a host without the tool
# /dev/null (no program) over any uart_setup on the search path; for a run
# that may reboot, the fake shutdown over every shutdown where the reboot
# module looks for one (its directory over /usr/local/sbin where there is
# none) and the case's boot id over the kernel's; then the playbook, with
# become off (the test runs as root already, and sudo is a stub). Its
# variables expand in the namespace's shell.
# shellcheck disable=SC2016
inner='
	stubs=$1 reboot=$2 case_dir=$3
	shift 3
	for prog in shutdown reboot halt poweroff systemctl init telinit; do
		for dir in /sbin /usr/sbin /bin /usr/bin /usr/local/sbin /usr/local/bin; do
			[ ! -e "$dir/$prog" ] || mount --bind "$stubs/stop" "$dir/$prog" || exit 90
		done
	done
	if [ "$reboot" != skip ]; then
		mount --bind "$case_dir/boot_id" /proc/sys/kernel/random/boot_id || exit 92
		found=no
		for dir in /sbin /bin /usr/sbin /usr/bin /usr/local/sbin; do
			[ -e "$dir/shutdown" ] || continue
			mount --bind "$reboot/shutdown" "$dir/shutdown" || exit 92
			found=yes
		done
		[ "$found" = yes ] || mount --bind "$reboot" /usr/local/sbin || exit 92
	fi
	export PATH="$stubs:$PATH"
	if [ ! -e "$stubs/uart_setup" ]; then
		IFS=: read -ra dirs <<<"$PATH"
		for dir in "${dirs[@]}"; do
			[ ! -e "$dir/uart_setup" ] || mount --bind /dev/null "$dir/uart_setup" || exit 90
		done
		! command -v uart_setup >/dev/null || exit 91
	fi
	exec ansible-playbook "$@"
'

# Makes the case's directories anew: new_case CMDLINE INITTAB AFTER_REBOOT
# (the sample files, "none" for no inittab; AFTER_REBOOT "skip", or what
# the fake reboot leaves, "CMDLINE,INITTAB": each a fixture, "=" for as the
# play left it, "none" for removed).
new_case() {
	local after_cmdline after_inittab
	rm -rf "$case_dir" "$tmp/tree"
	mkdir -p "$case_dir/boot" "$case_dir/after"
	cp -a "$tmp/etc" "$case_dir/etc"
	[ "$1" = none ] || cp "$fixtures/$1" "$case_dir/boot/cmdline.txt"
	[ "$2" = none ] || cp "$fixtures/$2" "$case_dir/etc/inittab"
	: >"$case_dir/reboots"
	echo "boot 0" >"$case_dir/boot_id"
	[ "$3" != skip ] || return 0
	IFS=, read -r after_cmdline after_inittab <<<"$3"
	case $after_cmdline in
	=) ;;
	none) : >"$case_dir/after/cmdline.txt.none" ;;
	*) cp "$fixtures/$after_cmdline" "$case_dir/after/cmdline.txt" ;;
	esac
	case $after_inittab in
	=) ;;
	none) : >"$case_dir/after/inittab.none" ;;
	*) cp "$fixtures/$after_inittab" "$case_dir/after/inittab" ;;
	esac
}

# Runs the playbook on the case: play STUBS AFTER_REBOOT INVENTORY [OPTION...];
# its output in $tmp/out, its status in $got. A run whose AFTER_REBOOT is
# "skip" skips the reboot step by its tag, and may not reboot.
play() {
	local stubs=$1 reboot=$tmp/reboot skip=()
	[ "$2" != skip ] || reboot=skip skip=(--skip-tags reboot)
	got=0
	ANSIBLE_CALLBACKS_ENABLED=tree ANSIBLE_CALLBACK_TREE_DIR=$tmp/tree \
		sandbox_run --status 90 "$case_dir" bash -c "$inner" bash "$stubs" "$reboot" "$case_dir" \
		-i "$3" "${connection[@]}" -e ansible_become=false \
		"${skip[@]}" "${@:4}" "$playbook" \
		>"$tmp/out" 2>&1 </dev/null || got=$?
	if [ "$got" = 90 ]; then
		fail "no private mount namespace with /boot and /etc here (unshare and mount are needed)"
	elif [ "$got" = 91 ]; then
		fail "uart_setup is still on the search path in the namespace"
	elif [ "$got" = 92 ]; then
		fail "the fake reboot could not be put in place (its shutdown and the boot id are bound in the namespace)"
	fi
}

# Checks the case's files after a run: files CMDLINE INITTAB RECAP, the
# fixtures they must be ("none": no inittab), with backups of the sample
# files where the recap counts a change.
files() {
	cmp -s "$case_dir/boot/cmdline.txt" "$fixtures/$1" || fail "cmdline.txt is not $1"
	if [ "$2" = none ]; then
		[ ! -e "$case_dir/etc/inittab" ] || fail "an inittab appeared"
	else
		cmp -s "$case_dir/etc/inittab" "$fixtures/$2" || fail "inittab is not $2"
	fi
	if [[ $3 =~ changed=[1-9] ]]; then
		cmp -s "$case_dir/boot/cmdline.txt.org" "$fixtures/$cmdline" || fail "no backup of cmdline.txt"
		cmp -s "$case_dir/etc/inittab.org" "$fixtures/$inittab" || fail "no backup of inittab"
	elif [ -e "$case_dir/boot/cmdline.txt.org" ] || [ -e "$case_dir/etc/inittab.org" ]; then
		fail "a backup was made"
	fi
}

# The play recap's counts of a host, without those that are 0 but failed
# ones; nothing for a host the play never reached.
recap_of() {
	sed -n "s/^$1 *: *//p" "$tmp/out" | tr -s ' ' | sed 's/ unreachable=0\| rescued=0\| ignored=0//g; s/ $//'
}

# Prints what the tree callback recorded of the host's last task that ran
# (it records no skipped one): for a command, what it ran, the tool's status
# and what the task's changed_when and failed_when made of it (the fixing
# task); else its message (a report, one whose lines are the tool's, joined
# with " + ", or the stop where the tool is missing).
task_result() {
	python3 - "$1" <<'EOF'
import json, sys
result = json.load(open(sys.argv[1]))
if "cmd" in result:
    print("cmd=%s rc=%s changed=%s failed=%s" % (" ".join(result["cmd"]), result.get("rc"), result.get("changed"),
                                                 result.get("failed_when_result")))
elif isinstance(result.get("msg"), list):
    print("msg=%s" % " + ".join(result["msg"]))
else:
    print("msg=%s" % result.get("msg"))
EOF
}

# name|cmdline.txt|inittab|the tool there|ansible-playbook's options|after the reboot|the record of the last task|
#   the recap|ansible-playbook's status|cmdline.txt after|inittab after|a line the play says|a line it must not say
# After the reboot: "skip" skips the reboot step by its tag; else the files
# the fake reboot leaves, "CMDLINE,INITTAB" (see new_case). The recap counts
# every task that ran or was skipped: the install task's four are skipped
# (no uart_setup_debs); a step left out by its tag is not counted.
while IFS='|' read -r name cmdline inittab tool options after record recap status cmdline_after inittab_after said unsaid; do
	[ -n "$name" ] || continue
	case_failed=0
	new_case "$cmdline" "$inittab" "$after"
	stubs=$tmp/stubs
	[ "$tool" = yes ] || stubs=$tmp/stubs-none
	read -ra extra <<<"$options"
	play "$stubs" "$after" localhost, "${extra[@]}"
	[ "$got" = "$status" ] || fail "ansible-playbook exits with $got, expected $status"
	got_recap=$(recap_of localhost)
	[ "$got_recap" = "$recap" ] || fail "the recap says '$got_recap', expected '$recap'"
	if ! result=$(task_result "$tmp/tree/localhost" 2>&1); then
		fail "no record of the last task: $result"
	else
		[[ $result == "$record"* ]] || fail "the last task's record is '$result', expected '$record...'"
	fi
	grep -qF "$said" "$tmp/out" || fail "the play does not say '$said'"
	# Under --check the fixing task does not run.
	if [[ " $options " == *' --check '* ]] && [ "$status" = 0 ]; then
		grep -A1 '^TASK \[Free the serial port' "$tmp/out" | grep -qx 'skipping: \[localhost\]' ||
			fail "under --check, the fixing task is not skipped"
	fi
	[ -z "$unsaid" ] || ! grep -qF "$unsaid" "$tmp/out" || fail "the play says '$unsaid'"
	files "$cmdline_after" "$inittab_after" "$recap"
	# The host is rebooted where, and only where, the play says it rebooted it.
	reboots=$(wc -l <"$case_dir/reboots")
	if [[ $recap == *' changed=2 '* ]]; then
		[ "$reboots" = 1 ] || fail "rebooted $reboots times, not once"
	else
		[ "$reboots" = 0 ] || fail "rebooted $reboots times"
	fi
	counted
done <<'ROWS'
a host whose files claim the port: changed|cmdline.txt|inittab|yes||skip|cmd=uart_setup scf rc=1 changed=True failed=False|ok=4 changed=1 failed=0 skipped=5|0|cmdline.txt.fixed|inittab.fixed|"msg": "the serial port is claimed: the next task frees it"|
a host whose port is free: ok|cmdline.txt.fixed|inittab.fixed|yes||skip|cmd=uart_setup scf rc=0 changed=False failed=False|ok=4 changed=0 failed=0 skipped=5|0|cmdline.txt.fixed|inittab.fixed|"msg": "the serial port is free"|
a host without an init table: the report fails, no repair is tried|cmdline.txt|none|yes||skip|msg=the serial port could not be checked (uart_setup sc exited with 2)|ok=2 changed=0 failed=1 skipped=5|2|cmdline.txt|none|"msg": "the serial port could not be checked (uart_setup sc exited with 2): run uart_setup c on the host to see why"|
--check on a claimed host: reported, nothing changed|cmdline.txt|inittab|yes|--check|skip|msg=the serial port is claimed: --check changes nothing|ok=3 changed=0 failed=0 skipped=6|0|cmdline.txt|inittab|"msg": "the serial port is claimed: --check changes nothing"|
--check on a host that cannot be checked|cmdline.txt|none|yes|--check|skip|msg=the serial port could not be checked (uart_setup sc exited with 2)|ok=2 changed=0 failed=1 skipped=5|2|cmdline.txt|none|"msg": "the serial port could not be checked|
a host without the tool: not installed, not "could not be checked"|cmdline.txt|inittab|no||skip|msg=uart_setup is not installed on this host|ok=1 changed=0 failed=1 skipped=4|2|cmdline.txt|inittab|"msg": "uart_setup is not installed on this host (no uart_setup on root's search path): install the uart-setup package of its architecture|could not be checked
a claimed host freed, rebooted and found free once it is back|cmdline.txt|inittab|yes||=,=|msg=the serial port is free after the reboot|ok=7 changed=2 failed=0 skipped=6|0|cmdline.txt.fixed|inittab.fixed|"msg": "the serial port is free after the reboot"|
its command line claims the port again after the reboot: failed, with the tool's lines|cmdline.txt|inittab|yes||cmdline.txt,=|msg=uart_setup sc exited with 1 after the reboot: the serial port is claimed again; uart_setup c says: + Looks like /boot/cmdline.txt needs fixing + /etc/inittab seems OK|ok=7 changed=2 failed=1 skipped=5|2|cmdline.txt|inittab.fixed|"Looks like /boot/cmdline.txt needs fixing",|"msg": "the serial port is free after the reboot"
its init table gone after the reboot: failed, could not be checked|cmdline.txt|inittab|yes||=,none|msg=uart_setup sc exited with 2 after the reboot: a file could not be checked; uart_setup c says: + /boot/cmdline.txt seems OK + Error checking /etc/inittab|ok=7 changed=2 failed=1 skipped=5|2|cmdline.txt.fixed|none|"Error checking /etc/inittab"|"msg": "the serial port is free after the reboot"
--check on a claimed host with the reboot step kept: nothing freed, nothing rebooted|cmdline.txt|inittab|yes|--check|=,=|msg=the serial port is claimed: --check changes nothing|ok=3 changed=0 failed=0 skipped=10|0|cmdline.txt|inittab|"msg": "the serial port is claimed: --check changes nothing"|
ROWS

# The batches, from the play's output: for each, the hosts in it (as the
# play's tasks list them) and, for a host that the batch rebooted,
# how its check after the reboot came out: "h1 reboot=changed after=ok then
# h2,h3".
batches() {
	python3 - "$tmp/out" <<'EOF'
import re, sys
first, reboot, after = "Read the host's architecture", "Reboot ", "Report whether the serial port is free after"
batches, task = [], None
for line in open(sys.argv[1]):
    header = re.match(r"^TASK \[(.*)\]", line)
    if header:
        task = header.group(1)
        if task.startswith(first):
            batches.append({})
        continue
    result = re.match(r"^(\w+): \[([^\]]+)\]", line)
    if not result or task is None or not batches:
        continue
    state, host = result.groups()
    batch = batches[-1].setdefault(host, [])
    if task.startswith(reboot) and state != "skipping":
        batch.append("reboot=" + state)
    elif task.startswith(after) and state != "skipping":
        batch.append("after=" + state)
# The hosts of a batch run side by side: in the order of their names.
print(" then ".join(",".join(" ".join([host] + batch[host]) for host in sorted(batch)) for batch in batches))
EOF
}

# Three hosts, all this machine: what the first does to the sample files,
# the next ones find. The batches as the play's output shows them.
# name|ansible-playbook's options|cmdline.txt|inittab|after the reboot|the batches|the recaps|
#   ansible-playbook's status|cmdline.txt after|inittab after
while IFS='|' read -r name options cmdline inittab after want_batches recaps status cmdline_after inittab_after; do
	[ -n "$name" ] || continue
	case_failed=0
	new_case "$cmdline" "$inittab" "$after"
	read -ra extra <<<"$options"
	play "$tmp/stubs" "$after" h1,h2,h3, "${extra[@]}"
	[ "$got" = "$status" ] || fail "ansible-playbook exits with $got, expected $status"
	got_batches=$(batches)
	[ "$got_batches" = "$want_batches" ] || fail "the batches are '$got_batches', expected '$want_batches'"
	got_recaps=
	for host in h1 h2 h3; do
		host_recap=$(recap_of "$host")
		[ -z "$host_recap" ] || got_recaps+="${got_recaps:+; }$host: $host_recap"
	done
	[ "$got_recaps" = "$recaps" ] || fail "the recaps say '$got_recaps', expected '$recaps'"
	files "$cmdline_after" "$inittab_after" "$recaps"
	reboots=$(wc -l <"$case_dir/reboots")
	want_reboots=$(grep -o 'reboot=changed' <<<"$want_batches" | wc -l || true)
	[ "$reboots" = "$want_reboots" ] || fail "rebooted $reboots times, expected $want_reboots"
	counted
done <<'ROWS'
one host at a time by default: the first freed, rebooted and checked before the second starts||cmdline.txt|inittab|=,=|h1 reboot=changed after=ok then h2 then h3|h1: ok=7 changed=2 failed=0 skipped=6; h2: ok=4 changed=0 failed=0 skipped=9; h3: ok=4 changed=0 failed=0 skipped=9|0|cmdline.txt.fixed|inittab.fixed
a host claimed again after its reboot stops the play: the hosts after it are not reached||cmdline.txt|inittab|cmdline.txt,=|h1 reboot=changed after=fatal|h1: ok=7 changed=2 failed=1 skipped=5|2|cmdline.txt|inittab.fixed
-e uart_setup_serial=100%: the whole inventory at once|-e uart_setup_serial=100%|cmdline.txt.fixed|inittab.fixed|=,=|h1,h2,h3|h1: ok=4 changed=0 failed=0 skipped=9; h2: ok=4 changed=0 failed=0 skipped=9; h3: ok=4 changed=0 failed=0 skipped=9|0|cmdline.txt.fixed|inittab.fixed
--check: every host at once, so that one that cannot be checked keeps none out|--check|cmdline.txt|none|=,=|h1,h2,h3|h1: ok=2 changed=0 failed=1 skipped=5; h2: ok=2 changed=0 failed=1 skipped=5; h3: ok=2 changed=0 failed=1 skipped=5|2|cmdline.txt|none
--check -e uart_setup_serial=2: two hosts, then the third|--check -e uart_setup_serial=2|cmdline.txt|inittab|=,=|h1,h2 then h3|h1: ok=3 changed=0 failed=0 skipped=10; h2: ok=3 changed=0 failed=0 skipped=10; h3: ok=3 changed=0 failed=0 skipped=10|0|cmdline.txt|inittab
ROWS

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
