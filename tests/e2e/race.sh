# shellcheck shell=bash
# case_dir comes from inner.sh, which sources this.
# shellcheck disable=SC2154
# Sourced by inner.sh inside its private mount namespace, to run in place of
# a single run: UART_TEST_ROUNDS rounds of two runs of the tool (inner.sh's
# run_tool) started together on the same files, each round on a fresh tmpfs.
# Each round begins with the case's files as they were (kept under
# CASE_DIR/start), and leaves under CASE_DIR/round.N/ the files afterwards and,
# for each run (a, b), its standard output, standard error and exit status.
#   race ARG...    (with case_dir set)
race() {
	start=$case_dir/start
	mkdir -p "$start"
	cp -a /boot "$start/boot" && cp -a /etc "$start/etc" || return 94
	# Each round starts afresh on file systems of its own, in memory.
	mount -t tmpfs race /boot && mount -t tmpfs race /etc || return 94
	for ((round = 1; round <= UART_TEST_ROUNDS; round++)); do
		out=$case_dir/round.$round
		mkdir -p "$out"
		find /boot /etc -mindepth 1 -delete
		cp -a "$start/boot/." /boot/ && cp -a "$start/etc/." /etc/ || return 94
		(run_tool "$@" </dev/null >"$out/a.out" 2>"$out/a.err") &
		a=$!
		(run_tool "$@" </dev/null >"$out/b.out" 2>"$out/b.err") &
		b=$!
		wait $a
		echo $? >"$out/a.rc"
		wait $b
		echo $? >"$out/b.rc"
		cp -a /boot "$out/boot" && cp -a /etc "$out/etc" || return 94
	done
}
