#!/bin/bash
# Builds the tool and runs every test and check: the format check, the unit
# and end-to-end tests, the sandbox of tests/try.sh, the fleet playbook under
# ansible-core, the static analysers, the whole test suite again under the
# address and undefined-behaviour sanitizers, each fuzz target for a bounded
# time, the whole suite on each board's binary under qemu-user, the build
# and the unit tests on Debian 11 (bullseye, in a chroot), the installation
# (files, manual page, completion), the Debian packages, native and for the
# boards (arm64, armel, armhf), built, installed and run, and the boards'
# binaries on emulated boards (qemu full-system: a Pi Zero and an arm64
# board with SysV init, an arm64 board laid out as today's Raspberry Pi OS,
# with systemd and /boot/firmware, a Pi 3 as Debian's image and a Pi 4 as
# Raspberry Pi OS; power cuts on the arm64 and Pi boards; a fleet over ssh).
# Prints one line per stage, so that a failure names its stage. Runs from any
# clone, as root or not, and leaves nothing behind in /tmp, $HOME or TMPDIR.
#   run_all.sh             every stage, in this order, the installation of the
#                          missing packages first
#   run_all.sh STAGE...    the named stages only, in this order (not the
#                          order given): dependencies devicetree format lint
#                          build tests sandbox ansible clang-tidy cppcheck
#                          sanitizer fuzz armel arm64 bullseye install
#                          packages board; the build stage runs too before
#                          any that uses build/, and the devicetree stage
#                          before any that runs the suite
#   UART_SETUP_FUZZ_SECONDS   time for each fuzz target (default 30)
#   UART_SETUP_REQUIRE_E2E    1 (the default here): a skipped end-to-end
#                             suite or case fails the run
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(dependencies devicetree format lint build tests sandbox ansible clang-tidy cppcheck sanitizer fuzz armel
	arm64 bullseye install packages board)
# The stages that run the ordinary build's binary or read its compile commands.
needs_build=(tests sandbox ansible clang-tidy install packages)
# The stages that run the test suite, whose boards need the device trees.
needs_trees=(tests sanitizer armel arm64 bullseye sandbox packages)
declare -A chosen=()
if [ $# -eq 0 ]; then
	for name in "${stages[@]}"; do
		chosen[$name]=1
	done
else
	for name in "$@"; do
		if ! printf '%s\n' "${stages[@]}" | grep -qxF -- "$name"; then
			echo "run_all.sh: no stage '$name'; the stages are: ${stages[*]}" >&2
			exit 2
		fi
		chosen[$name]=1
	done
	# Never a test of a stale build: an incremental build costs seconds.
	for name in "${needs_build[@]}"; do
		[ -z "${chosen[$name]-}" ] || chosen[build]=1
	done
	for name in "${needs_trees[@]}"; do
		[ -z "${chosen[$name]-}" ] || chosen[devicetree]=1
	done
fi

# The totals of every test suite run (ctest's JUnit report of each); a
# skipped test fails the suite wherever every test is required.
totals_passed=0
totals_failed=0
totals_skipped=0
current=""
stage() {
	current=$*
	printf '== %s\n' "$current"
}
trap 'status=$?; [ $status -eq 0 ] ||
	printf "== FAILED: %s (tests so far: %d passed, %d failed, %d skipped)\n" "$current" \
		"$totals_passed" "$totals_failed" "$totals_skipped"; exit $status' EXIT

stage_dependencies() {
	stage "dependencies"
	bash tests/deps.sh
}

# Nothing may be left behind in /tmp, $HOME or the TMPDIR the run was given,
# and what counts is what the run itself wrote there, whoever else writes
# there meanwhile. As root, the run works in a mount namespace of its own in
# which each of these directories is an overlay of itself: every file of
# others stays in view, and what the run creates, changes or removes there
# goes to the overlay's upper layer, in a tmpfs of its own at build-run/,
# which the check reads at the end. The tree, when it lies in one of them,
# and every file system mounted below one are bound back over the overlay as
# they were: the stages work on the tree itself, never hidden. Not as root,
# see below.
tree=$(pwd -P)
self=$tree/tests/run_all.sh
run_state=$tree/build-run
inside() { case $1 in "$2"/*) return 0 ;; *) return 1 ;; esac; }
# The directories watched, each by its real path, but for one in the tree
# (the run's own) and one that lies in another (that one's).
watched=()
for dir in /tmp "${HOME-}" "${TMPDIR-}"; do
	[ -n "$dir" ] && [ -d "$dir" ] || continue
	dir=$(realpath "$dir")
	[ "$dir" != / ] && [ "$dir" != "$tree" ] && ! inside "$dir" "$tree" || continue
	printf '%s\n' "${watched[@]}" | grep -qxF -- "$dir" || watched+=("$dir")
done
for i in "${!watched[@]}"; do
	for other in "${watched[@]}"; do
		if inside "${watched[$i]}" "$other"; then
			unset "watched[$i]"
			break
		fi
	done
done
watched=("${watched[@]}")

# What must stay as it is over the overlay of $1: the tree, if it lies
# there, and the file systems mounted below it; the outermost ones (the rest
# come with them).
kept_over() {
	local mnt kept=() k found
	while IFS= read -r mnt; do
		found=0
		for k in "${kept[@]}"; do
			if [ "$mnt" = "$k" ] || inside "$mnt" "$k"; then
				found=1
				break
			fi
		done
		[ "$found" = 1 ] || kept+=("$mnt")
	done < <({
		inside "$tree" "$1" && printf '%s\n' "$tree"
		# The mount points of /proc/self/mountinfo, octal escapes and all.
		while read -r _ _ _ _ mnt _; do
			mnt=${mnt//\\040/ }
			mnt=${mnt//\\011/$'\t'}
			mnt=${mnt//\\012/$'\n'}
			mnt=${mnt//\\134/\\}
			! inside "$mnt" "$1" || printf '%s\n' "$mnt"
		done </proc/self/mountinfo
	} | awk '{ print length($0) "\t" $0 }' | LC_ALL=C sort -n | cut -f 2-)
	[ ${#kept[@]} -eq 0 ] || printf '%s\n' "${kept[@]}"
}

# In the run's new namespace: the tmpfs at build-run/, then for each watched
# directory a read-only view of it as it was, under build-run/, and the
# overlay, with what must stay bound back from descriptors opened before the
# overlay hid it.
watch_setup() {
	local i dir mnt fd kept fds j tree_id
	tree_id=$(stat -c %d:%i "$tree")
	mount -t tmpfs -o mode=0700 uart_setup_run "$run_state" || return 1
	for i in "${!watched[@]}"; do
		dir=${watched[$i]}
		case $dir in *[,:]*)
			echo "run_all.sh: $dir cannot be overlaid (a comma or a colon in its name)" >&2
			return 1
			;;
		esac
		mkdir -p "$run_state/$i/upper" "$run_state/$i/work" "$run_state/$i/before" || return 1
		# The overlay's top takes its mode and owner from the upper layer's:
		# /tmp must stay 1777, for the users apt runs its helpers as.
		chmod --reference="$dir" "$run_state/$i/upper" && chown --reference="$dir" "$run_state/$i/upper" ||
			return 1
		mount --rbind "$dir" "$run_state/$i/before" && mount -o remount,bind,ro "$run_state/$i/before" || return 1
		mapfile -t kept < <(kept_over "$dir")
		fds=()
		for mnt in "${kept[@]}"; do
			exec {fd}<"$mnt" || return 1
			fds+=("$fd")
		done
		mount -t overlay -o "lowerdir=$dir,upperdir=$run_state/$i/upper,workdir=$run_state/$i/work" \
			uart_setup_run "$dir" || return 1
		for j in "${!kept[@]}"; do
			# Not canonicalized: the descriptor's own directory, not the one its
			# name now leads to.
			mount --no-canonicalize --rbind "/proc/self/fd/${fds[$j]}" "${kept[$j]}" || return 1
			eval "exec ${fds[$j]}<&-"
		done
	done
	# The tree at its name is the tree itself, and its build-run/ the tmpfs.
	cd "$tree" && [ "$(stat -c %d:%i "$tree")" = "$tree_id" ] && [ "$(stat -f -c %T "$run_state")" = tmpfs ]
}

# What the run did in one watched directory: each entry of the overlay's
# upper layer against the view of the directory as it was. A directory there
# that was in place before only holds what was made in it; a whiteout (a
# character device 0:0) is an entry removed.
watch_report() {
	local upper=$1/upper before=$1/before rel new_dir="" u d
	while IFS= read -r -d '' rel; do
		[ -z "$new_dir" ] || ! inside "$rel" "$new_dir" || continue
		u=$upper/$rel d=$before/$rel
		if [ -c "$u" ] && [ "$(stat -c %t:%T "$u")" = 0:0 ]; then
			printf '%s (removed)\n' "$rel"
		elif [ -d "$u" ] && [ ! -L "$u" ]; then
			[ ! -d "$d" ] || [ -L "$d" ] || continue
			printf '%s/ (new)\n' "$rel"
			new_dir=$rel
		elif [ -e "$d" ] || [ -L "$d" ]; then
			printf '%s (changed)\n' "$rel"
		else
			printf '%s (new)\n' "$rel"
		fi
	done < <(find "$upper" -mindepth 1 -printf '%P\0' | LC_ALL=C sort -z)
}

case ${UART_SETUP_RUN_NS-} in
"")
	# The packages first, outside the namespace: apt-get installs for the
	# machine, not for the run.
	[ -z "${chosen[dependencies]-}" ] || stage_dependencies
	rm -rf "$run_state"
	mkdir -p "$run_state"
	namespace=(unshare --mount --propagation private)
	if [ "$(id -u)" = 0 ]; then
		if command -v unshare >/dev/null 2>&1 &&
			env UART_SETUP_RUN_NS=probe "${namespace[@]}" bash "$self" "$@" 2>"$run_state/probe.log"; then
			trap - EXIT
			status=0
			env UART_SETUP_RUN_NS=setup "${namespace[@]}" bash "$self" "$@" || status=$?
			exit "$status"
		fi
		echo "run_all.sh: no mount namespace with overlays could be made here; the check that nothing is" \
			"left behind counts the entries new or changed during the run:" >&2
		sed 's/^/    /' "$run_state/probe.log" >&2
	fi
	# Not root (a user namespace would map this user's uid alone, and the
	# tests that give another user an ACL could no longer run there), or no
	# namespace: the entries at the top of each directory that are this
	# user's and new or changed since the run began. Another user's never
	# count; this user's other programs' may, and a removal is not seen.
	UART_SETUP_RUN_NS=none
	touch "$run_state/began"
	;;
probe)
	trap - EXIT
	watch_setup
	exit
	;;
setup)
	watch_setup || exit 1
	export UART_SETUP_RUN_NS=1
	;;
esac

# This is the command that runs every test: a suite or a case that cannot
# run here fails it, rather than being skipped.
export UART_SETUP_REQUIRE_E2E=${UART_SETUP_REQUIRE_E2E:-1}

jobs=$(nproc)
# The boards' device trees (the devicetree stage), for every suite run here,
# the package builds' among them, wherever their tree is.
export UART_SETUP_TREES=${UART_SETUP_TREES:-$PWD/build-devicetree/trees}

# Every stage keeps its temporary files in a directory of the run's own,
# which must be empty again at the end.
run_tmp=$PWD/build-tmp
rm -rf "$run_tmp"
mkdir -p "$run_tmp"
export TMPDIR=$run_tmp
left_behind() {
	local status=0 i dir found
	if [ -n "$(ls -A "$run_tmp")" ]; then
		echo "the stages left files in their temporary directory:" >&2
		ls -A "$run_tmp" | sed 's/^/    /' >&2
		status=1
	fi
	for i in "${!watched[@]}"; do
		dir=${watched[$i]}
		if [ "$UART_SETUP_RUN_NS" = none ]; then
			found=$(find "$dir" -mindepth 1 -maxdepth 1 -user "$(id -u)" -newer "$run_state/began" \
				-printf '%P (new or changed)\n' 2>/dev/null | LC_ALL=C sort)
		else
			found=$(watch_report "$run_state/$i")
		fi
		if [ -n "$found" ]; then
			echo "the stages left behind in $dir:" >&2
			printf '%s\n' "$found" | sed 's/^/    /' >&2
			status=1
		fi
	done
	return "$status"
}
fuzz_seconds=${UART_SETUP_FUZZ_SECONDS:-30}
fuzz_targets=(words table_copy read)
# The seed sets under fuzz/corpus/ of each target, one set per kind of input:
# read takes its bytes as either file, so it starts from both.
declare -A fuzz_seeds=([words]=cmdline [table_copy]=inittab [read]="cmdline inittab")
sources=(src/*.cpp src/*.h tests/unit/*.cpp tests/unit/*.h fuzz/*.cpp fuzz/*.h)

run_ctest() {
	local dir=$1 status=0 report=$1/junit.xml
	rm -f "$report"
	ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --output-junit "$PWD/$report" ||
		status=$?
	# The counts are attributes of the report's first element, one to a line.
	local tests failures skipped
	count() { sed -n "1,/>/s/^[[:space:]]*$1=\"\\([0-9]*\\)\".*/\\1/p" "$report" 2>/dev/null | head -n 1; }
	tests=$(count tests)
	failures=$(count failures)
	skipped=$(count skipped)
	if [ -z "$tests" ] || [ -z "$failures" ] || [ -z "$skipped" ]; then
		echo "no test report from ctest in $dir" >&2
		return 1
	fi
	totals_passed=$((totals_passed + tests - failures - skipped))
	totals_failed=$((totals_failed + failures))
	totals_skipped=$((totals_skipped + skipped))
	echo "$dir: $((tests - failures - skipped)) passed, $failures failed, $skipped skipped"
	if [ "$skipped" != 0 ] && [ "$UART_SETUP_REQUIRE_E2E" = 1 ]; then
		echo "$dir: $skipped test(s) skipped, and this run requires every test" >&2
		return 1
	fi
	return "$status"
}

# Builds a tree. Every build of the project is meant to be free of warnings,
# the compiler's and the linker's: one fails the stage.
build_clean() {
	local log=$1/build.log
	cmake --build "$1" -j "$jobs" 2>&1 | tee "$log"
	if grep -q 'warning:' "$log"; then
		echo "$1: the build gave warnings (above)" >&2
		return 1
	fi
}

stage_devicetree() {
	stage "devicetree"
	# The boards' device trees, from Debian's kernel packages (cached: a
	# second run downloads only what changed), and their own check.
	bash tests/devicetree/trees.sh build-devicetree
	bash tests/devicetree/trees_test.sh build-devicetree
}

stage_format() {
	stage "format"
	clang-format --dry-run --Werror "${sources[@]}"
}

stage_lint() {
	stage "lint"
	# Every shell script of the tree (by its name, or by its first line),
	# linted following what each sources, and every Python file with
	# pyflakes; any finding fails.
	local file shells=() pythons=()
	while IFS= read -r file; do
		case $file in
		*.sh | tests/e2e/stubs/* | completion/*) shells+=("$file") ;;
		*.py) pythons+=("$file") ;;
		*) [ -f "$file" ] && head -n 1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b' && shells+=("$file") ;;
		esac
	done < <(git ls-files)
	shellcheck -x -P SCRIPTDIR -S warning "${shells[@]}"
	pyflakes3 "${pythons[@]}"
	echo "shellcheck: ${#shells[@]} scripts; pyflakes: ${#pythons[@]} files"
}

stage_build() {
	stage "build"
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	build_clean build
}

stage_tests() {
	stage "tests"
	run_ctest build
}

stage_sandbox() {
	stage "sandbox"
	# The command README gives for trying the tool without a board.
	bash tests/try_test.sh build/uart_setup
}

stage_ansible() {
	stage "ansible"
	# The fleet playbook of examples/ansible, run on sample files.
	bash tests/ansible_test.sh build/uart_setup
}

stage_clang_tidy() {
	stage "clang-tidy"
	# The compile commands of the build above; one process per file. Without
	# carets, the compiler prints no "N warnings generated." for the findings
	# that clang-tidy drops in system headers; its own report of a finding
	# keeps them.
	printf '%s\n' src/*.cpp | xargs -P "$jobs" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*' \
		--extra-arg=-fno-caret-diagnostics
}

stage_cppcheck() {
	stage "cppcheck"
	cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --std=c++20 --inline-suppr \
		--quiet -I src src/
}

stage_sanitizer() {
	stage "sanitizer build"
	# clang, because GCC's runtime sends an undefined-behaviour report to standard
	# error even when told to write it to a file.
	# --fresh, because a cache made with another compiler would drop the options.
	cmake --fresh -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DUART_SETUP_SANITIZE=ON >/dev/null
	build_clean build-sanitize

	stage "sanitizer tests"
	# Every sanitized process, the tool run end to end included, writes its
	# report to a file here and exits with a status no test expects; a report
	# fails the stage even where a test does not look at the status or at
	# standard error.
	local reports=$PWD/build-sanitize/reports report tests_status=0
	rm -rf "$reports"
	mkdir -p "$reports"
	export ASAN_OPTIONS="log_path=$reports/asan:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1"
	export UBSAN_OPTIONS="log_path=$reports/ubsan:exitcode=86:print_stacktrace=1:halt_on_error=1"
	run_ctest build-sanitize || tests_status=$?
	unset ASAN_OPTIONS UBSAN_OPTIONS
	if [ -n "$(ls -A "$reports")" ]; then
		for report in "$reports"/*; do
			printf -- '--- %s\n' "${report##*/}"
			cat "$report"
		done
		echo "sanitizer reports found" >&2
		return 1
	fi
	[ "$tests_status" = 0 ]
}

stage_fuzz() {
	stage "fuzz build"
	cmake --fresh -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DUART_SETUP_FUZZ=ON >/dev/null
	build_clean build-fuzz

	local target run kind seed fuzz_status
	for target in "${fuzz_targets[@]}"; do
		stage "fuzz $target (${fuzz_seconds} s)"
		# The fuzzer adds what it finds to a copy of the seeds, never to the
		# checked-in ones; a finding is written under findings/ and fails the stage.
		run=build-fuzz/run/$target
		rm -rf "$run"
		mkdir -p "$run/corpus" "$run/findings"
		# Each seed named after its set too, so that no two sets' seeds collide.
		for kind in ${fuzz_seeds[$target]}; do
			for seed in fuzz/corpus/"$kind"/*; do
				cp "$seed" "$run/corpus/$kind.${seed##*/}"
			done
		done
		fuzz_status=0
		"build-fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -max_len=16384 -timeout=10 \
			-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$run/findings/" "$run/corpus" \
			>"$run/log" 2>&1 || fuzz_status=$?
		if [ "$fuzz_status" != 0 ] || [ -n "$(ls -A "$run/findings")" ]; then
			tail -n 60 "$run/log"
			echo "fuzz_$target failed (status $fuzz_status); the input is in $run/findings" >&2
			return 1
		fi
		grep -E '^Done [0-9]+ runs' "$run/log"
	done
}

# A board's binary: cross-built, shown to be static (and, for the 32-bit one,
# to ask for no more than ARMv6), then every test run on it under qemu-user,
# through the emulator its toolchain file names.
#   board_suite NAME TOOLCHAIN_FILE [ARCH]
board_suite() {
	local toolchain=$2 arch=${3-} dir=build-$1
	cmake -S . -B "$dir" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	build_clean "$dir"
	if ! readelf -d "$dir/uart_setup" | grep -q 'There is no dynamic section'; then
		echo "$dir/uart_setup is not statically linked:" >&2
		readelf -d "$dir/uart_setup" >&2
		return 1
	fi
	if [ -n "$arch" ] && ! readelf -A "$dir/uart_setup" | grep -qx "  Tag_CPU_arch: $arch"; then
		echo "$dir/uart_setup is not built for $arch:" >&2
		readelf -A "$dir/uart_setup" >&2
		return 1
	fi
	run_ctest "$dir"
}

stage_armel() {
	stage "armel (ARMv6): static build, tests under qemu-arm -cpu arm1176"
	board_suite armel cmake/armel.cmake v6
}

stage_arm64() {
	stage "arm64: static build, tests under qemu-aarch64"
	board_suite arm64 cmake/arm64.cmake
}

stage_bullseye() {
	stage "bullseye: the build and the unit tests with Debian 11's g++ 10 and CMake 3.18, in a chroot"
	local status=0 counts
	mkdir -p build-bullseye
	bash tests/bullseye.sh build-bullseye "$jobs" 2>&1 | tee build-bullseye/stage.log || status=$?
	counts=$(sed -n 's/^bullseye: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' \
		build-bullseye/stage.log)
	if [ -n "$counts" ]; then
		read -r passed failed skipped <<<"$counts"
		totals_passed=$((totals_passed + passed))
		totals_failed=$((totals_failed + failed))
		totals_skipped=$((totals_skipped + skipped))
	fi
	return "$status"
}

stage_install() {
	stage "install"
	bash tests/install_test.sh build
}

stage_packages() {
	stage "packages"
	bash tests/package_test.sh
}

stage_board() {
	stage "board: the Pi Zero, an arm64 SysV board, an arm64 systemd board, a Pi 3 as Debian's image, a Pi 4 as Raspberry Pi OS and one laid out as Ubuntu under qemu full-system emulation, power cuts, the fleet"
	bash tests/board/run.sh
}

ran=()
for name in "${stages[@]}"; do
	[ -n "${chosen[$name]-}" ] || continue
	# The packages were installed before the namespace was made.
	[ "$name" = dependencies ] || "stage_${name//-/_}"
	ran+=("$name")
done

stage "nothing left behind"
left_behind

totals="$totals_passed tests passed, $totals_failed failed, $totals_skipped skipped"
if [ $# -eq 0 ]; then
	stage "all passed: $totals"
else
	stage "passed, stages ${ran[*]}: $totals"
fi
