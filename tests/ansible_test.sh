#!/bin/bash
# Runs the fleet playbook, examples/ansible/uart_setup.yml, with Debian's
# ansible-core against this machine (connection local), each run inside a
# private mount namespace in which /boot is a directory of sample files and
# /etc a copy of this machine's with a sample init table. Checks a host run
# that changes the files, one that finds them in order, one whose files
# cannot be checked, --check runs (a claimed host is reported and nothing
# changes), and a host without the tool (the play says it is not installed,
# not that the port could not be checked), as the tool's exit status, as
# Ansible records and recaps them and as the play's output says them. The
# install task is not run here: it would install into this machine (the
# board stage's fleet runs it, tests/board/fleet.py). Every run skips the
# reboot step by its tag, and the test checks that this leaves no reboot
# step; behind that, sudo, shutdown and reboot are stubs in the namespace,
# so nothing here can reboot the machine. A namespace that cannot be set up
# fails the test.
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

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_ansible.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Ansible's state, temporary files and configuration stay in the test's
# directory; the machine's ansible.cfg, if any, is not read.
mkdir -p "$tmp/home" "$tmp/stubs"
: >"$tmp/ansible.cfg"
export HOME=$tmp/home ANSIBLE_CONFIG=$tmp/ansible.cfg ANSIBLE_LOCAL_TEMP=$tmp/home/tmp \
	ANSIBLE_REMOTE_TEMP=$tmp/home/remote ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
# "localhost," is an inventory of one host, given inline.
# shellcheck disable=SC2054
playbook_args=(-i localhost, -c local -e ansible_python_interpreter=/usr/bin/python3)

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
# /dev/null (no program) over any uart_setup on the search path; then the
# playbook, with become off (the test runs as root already, and sudo is a
# stub). Its variables expand in the namespace's shell.
# shellcheck disable=SC2016
inner='
	stubs=$1
	shift
	for prog in shutdown reboot halt poweroff systemctl init telinit; do
		for dir in /sbin /usr/sbin /bin /usr/bin /usr/local/sbin /usr/local/bin; do
			[ ! -e "$dir/$prog" ] || mount --bind "$stubs/stop" "$dir/$prog" || exit 90
		done
	done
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

# Prints what the tree callback recorded of the host's last task that ran
# (it records no skipped one): for a command, what it ran, the tool's status
# and what the task's changed_when and failed_when made of it (the fixing
# task); else its message (a report, or the stop where the tool is missing).
task_result() {
	python3 - "$1" <<'EOF'
import json, sys
result = json.load(open(sys.argv[1]))
if "cmd" in result:
    print("cmd=%s rc=%s changed=%s failed=%s" % (" ".join(result["cmd"]), result.get("rc"), result.get("changed"),
                                                 result.get("failed_when_result")))
else:
    print("msg=%s" % result.get("msg"))
EOF
}

# name|cmdline.txt|inittab|the tool there|ansible-playbook's options|the record of the last task|the recap|
#   ansible-playbook's status|cmdline.txt after|inittab after|a line the play says|a line it must not say
# The recap counts every task that ran or was skipped: the install task's
# four are skipped (no uart_setup_debs), and the reboot step is left out by
# its tag.
while IFS='|' read -r name cmdline inittab tool options record recap status cmdline_after inittab_after said unsaid; do
	[ -n "$name" ] || continue
	case_failed=0
	case_dir=$tmp/case
	rm -rf "$case_dir" "$tmp/tree"
	mkdir -p "$case_dir/boot"
	cp -a "$tmp/etc" "$case_dir/etc"
	[ "$cmdline" = none ] || cp "$fixtures/$cmdline" "$case_dir/boot/cmdline.txt"
	[ "$inittab" = none ] || cp "$fixtures/$inittab" "$case_dir/etc/inittab"
	stubs=$tmp/stubs
	[ "$tool" = yes ] || stubs=$tmp/stubs-none
	read -ra extra <<<"$options"

	got=0
	ANSIBLE_CALLBACKS_ENABLED=tree ANSIBLE_CALLBACK_TREE_DIR=$tmp/tree \
		sandbox_run --status 90 "$case_dir" bash -c "$inner" bash "$stubs" \
		"${playbook_args[@]}" -e ansible_become=false --skip-tags reboot "${extra[@]}" "$playbook" \
		>"$tmp/out" 2>&1 </dev/null || got=$?
	if [ "$got" = 90 ]; then
		fail "no private mount namespace with /boot and /etc here (unshare and mount are needed)"
	elif [ "$got" = 91 ]; then
		fail "uart_setup is still on the search path in the namespace"
	elif [ "$got" != "$status" ]; then
		fail "ansible-playbook exits with $got, expected $status"
	fi
	got_recap=$(sed -n 's/^localhost *: *//p' "$tmp/out" | tr -s ' ' |
		sed 's/ unreachable=0\| rescued=0\| ignored=0//g; s/ $//')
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
	cmp -s "$case_dir/boot/cmdline.txt" "$fixtures/$cmdline_after" || fail "cmdline.txt is not $cmdline_after"
	if [ "$inittab_after" = none ]; then
		[ ! -e "$case_dir/etc/inittab" ] || fail "an inittab appeared"
	else
		cmp -s "$case_dir/etc/inittab" "$fixtures/$inittab_after" || fail "inittab is not $inittab_after"
	fi
	if [[ $record == *' rc=1 '* ]]; then
		cmp -s "$case_dir/boot/cmdline.txt.org" "$fixtures/$cmdline" || fail "no backup of cmdline.txt"
		cmp -s "$case_dir/etc/inittab.org" "$fixtures/$inittab" || fail "no backup of inittab"
	elif [ -e "$case_dir/boot/cmdline.txt.org" ] || [ -e "$case_dir/etc/inittab.org" ]; then
		fail "a backup was made"
	fi
	if [ "$case_failed" = 0 ]; then
		passed=$((passed + 1))
	else
		sed 's/^/    /' "$tmp/out"
		failed=$((failed + 1))
	fi
done <<'ROWS'
a host whose files claim the port: changed|cmdline.txt|inittab|yes||cmd=uart_setup scf rc=1 changed=True failed=False|ok=4 changed=1 failed=0 skipped=5|0|cmdline.txt.fixed|inittab.fixed|"msg": "the serial port is claimed: the next task frees it"|
a host whose port is free: ok|cmdline.txt.fixed|inittab.fixed|yes||cmd=uart_setup scf rc=0 changed=False failed=False|ok=4 changed=0 failed=0 skipped=5|0|cmdline.txt.fixed|inittab.fixed|"msg": "the serial port is free"|
a host without an init table: the report fails, no repair is tried|cmdline.txt|none|yes||msg=the serial port could not be checked (uart_setup sc exited with 2)|ok=2 changed=0 failed=1 skipped=5|2|cmdline.txt|none|"msg": "the serial port could not be checked (uart_setup sc exited with 2): run uart_setup c on the host to see why"|
--check on a claimed host: reported, nothing changed|cmdline.txt|inittab|yes|--check|msg=the serial port is claimed: --check changes nothing|ok=3 changed=0 failed=0 skipped=6|0|cmdline.txt|inittab|"msg": "the serial port is claimed: --check changes nothing"|
--check on a host that cannot be checked|cmdline.txt|none|yes|--check|msg=the serial port could not be checked (uart_setup sc exited with 2)|ok=2 changed=0 failed=1 skipped=5|2|cmdline.txt|none|"msg": "the serial port could not be checked|
a host without the tool: not installed, not "could not be checked"|cmdline.txt|inittab|no||msg=uart_setup is not installed on this host|ok=1 changed=0 failed=1 skipped=4|2|cmdline.txt|inittab|"msg": "uart_setup is not installed on this host (no uart_setup on root's search path): install the uart-setup package of its architecture|could not be checked
ROWS

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
