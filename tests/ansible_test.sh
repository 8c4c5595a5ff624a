#!/bin/bash
# Runs the fleet playbook, examples/ansible/uart_setup.yml, with Debian's
# ansible-core against this machine (connection local), each run inside a
# private mount namespace in which /boot is a directory of sample files and
# /etc a copy of this machine's with a sample init table. Checks a host run
# that changes the files, one that finds them in order, and one that fails,
# as the tool's exit status and as Ansible reports them. Every run skips the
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

# The tool as the playbook names it, and stubs for what could reboot.
ln -s "$bin" "$tmp/stubs/uart_setup"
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
# every program that reboots or halts; then the playbook, with become off
# (the test runs as root already, and sudo is a stub). Its variables expand
# in the namespace's shell.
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
	exec ansible-playbook "$@"
'

# Prints the tool's status as the playbook's task got it, and what its
# changed_when and failed_when made of it, from the tree callback's record
# of the host's last task.
task_result() {
	python3 - "$1" <<'EOF'
import json, sys
result = json.load(open(sys.argv[1]))
print("rc=%s changed=%s failed=%s" % (result.get("rc"), result.get("changed"), result.get("failed_when_result")))
EOF
}

# name|cmdline.txt|inittab|the tool's status|the task: changed, failed|the recap|ansible-playbook's status|cmdline.txt after|inittab after
while IFS='|' read -r name cmdline inittab rc task_state recap status cmdline_after inittab_after; do
	[ -n "$name" ] || continue
	case_failed=0
	case_dir=$tmp/case
	rm -rf "$case_dir" "$tmp/tree"
	mkdir -p "$case_dir/boot"
	cp -a "$tmp/etc" "$case_dir/etc"
	[ "$cmdline" = none ] || cp "$fixtures/$cmdline" "$case_dir/boot/cmdline.txt"
	[ "$inittab" = none ] || cp "$fixtures/$inittab" "$case_dir/etc/inittab"

	got=0
	ANSIBLE_CALLBACKS_ENABLED=tree ANSIBLE_CALLBACK_TREE_DIR=$tmp/tree \
		sandbox_run --status 90 "$case_dir" bash -c "$inner" bash "$tmp/stubs" \
		"${playbook_args[@]}" -e ansible_become=false --skip-tags reboot "$playbook" \
		>"$tmp/out" 2>&1 </dev/null || got=$?
	if [ "$got" = 90 ]; then
		fail "no private mount namespace with /boot and /etc here (unshare and mount are needed)"
	elif [ "$got" != "$status" ]; then
		fail "ansible-playbook exits with $got, expected $status"
	fi
	# The recap counts every task that ran or was skipped: the one task alone.
	got_recap=$(sed -n 's/^localhost *: *//p' "$tmp/out" | tr -s ' ' |
		sed 's/ unreachable=0\| rescued=0\| ignored=0//g; s/ $//')
	[ "$got_recap" = "$recap" ] || fail "the recap says '$got_recap', expected '$recap'"
	if ! result=$(task_result "$tmp/tree/localhost" 2>&1); then
		fail "no record of the task: $result"
	else
		[ "$result" = "rc=$rc $task_state" ] || fail "the task got '$result', expected 'rc=$rc $task_state'"
	fi
	cmp -s "$case_dir/boot/cmdline.txt" "$fixtures/$cmdline_after" || fail "cmdline.txt is not $cmdline_after"
	if [ "$inittab_after" = none ]; then
		[ ! -e "$case_dir/etc/inittab" ] || fail "an inittab appeared"
	else
		cmp -s "$case_dir/etc/inittab" "$fixtures/$inittab_after" || fail "inittab is not $inittab_after"
	fi
	if [ "$rc" = 1 ]; then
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
a host whose files claim the port: changed|cmdline.txt|inittab|1|changed=True failed=False|ok=1 changed=1 failed=0 skipped=0|0|cmdline.txt.fixed|inittab.fixed
a host whose port is free: ok|cmdline.txt.fixed|inittab.fixed|0|changed=False failed=False|ok=1 changed=0 failed=0 skipped=0|0|cmdline.txt.fixed|inittab.fixed
a host without an init table: failed|cmdline.txt|none|2|changed=False failed=True|ok=0 changed=0 failed=1 skipped=0|2|cmdline.txt|none
ROWS

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
