#!/bin/bash
# Builds the tool and runs every test and check: the format check, the unit
# and end-to-end tests, the sandbox of tests/try.sh, the fleet playbook under
# ansible-core, the static analysers, the whole test suite again under the
# address and undefined-behaviour sanitizers, each fuzz target for a bounded
# time, the whole suite on each board's binary under qemu-user, the
# installation (files, manual page, completion), the Debian packages,
# native and for the boards (arm64, armel, armhf), built, installed and run,
# and the boards' binaries on emulated boards (qemu full-system: a Pi Zero and
# an arm64 board with SysV init, an arm64 board laid out as today's
# Raspberry Pi OS, with systemd and /boot/firmware, a Pi 3 as Debian's image
# and a Pi 4 as Raspberry Pi OS; power cuts on the arm64 and Pi boards; a
# fleet over ssh). Prints one line per stage,
# so that a failure names its stage.
#   run_all.sh             every stage, in this order, the installation of the
#                          missing packages first
#   run_all.sh STAGE...    the named stages only, in this order (not the
#                          order given): dependencies devicetree format lint
#                          build tests sandbox ansible clang-tidy cppcheck
#                          sanitizer fuzz armel arm64 install packages board; the build
#                          stage runs too before any that uses build/, and the
#                          devicetree stage before any that runs the suite
#   UART_SETUP_FUZZ_SECONDS   time for each fuzz target (default 30)
#   UART_SETUP_REQUIRE_E2E    1 (the default here): a skipped end-to-end
#                             suite or case fails the run
set -euo pipefail
cd "$(dirname "$0")/.."

# As root, the run keeps to a /tmp and a $HOME of its own (a private mount
# namespace with an empty tmpfs over each), so that what another program
# writes there meanwhile cannot fail the check that nothing is left behind,
# while a stage that leaks there still does.
if [ -z "${UART_SETUP_RUN_NS-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
	unshare --mount --propagation private true 2>/dev/null; then
	exec env UART_SETUP_RUN_NS=1 unshare --mount --propagation private bash "$0" "$@"
fi
if [ "${UART_SETUP_RUN_NS-}" = 1 ]; then
	mount -t tmpfs -o mode=1777 run_tmp /tmp
	# Not where it would hide the tree itself.
	case $PWD/ in
	"$HOME"/*) ;;
	*) [ -d "$HOME" ] && [ "$HOME" != / ] && mount -t tmpfs -o mode=0700 run_home "$HOME" ;;
	esac
fi

# This is the command that runs every test: a suite or a case that cannot
# run here fails it, rather than being skipped.
export UART_SETUP_REQUIRE_E2E=${UART_SETUP_REQUIRE_E2E:-1}

jobs=$(nproc)
# The boards' device trees (the devicetree stage), for every suite run here,
# the package builds' among them, wherever their tree is.
export UART_SETUP_TREES=${UART_SETUP_TREES:-$PWD/build-devicetree/trees}

# Every stage keeps its temporary files in a directory of the run's own,
# which must be empty again at the end, and leaves nothing in /tmp or $HOME:
# the private ones must be empty at the end; elsewhere (not root) the listing
# of each is compared before and after, and another program's files there
# are counted too.
run_tmp=$PWD/build-tmp
listings=$PWD/build-listings
rm -rf "$run_tmp" "$listings"
mkdir -p "$run_tmp" "$listings"
shared_tmp=${TMPDIR:-/tmp}
export TMPDIR=$run_tmp
listing() { find "$1" -mindepth 1 -maxdepth 1 -printf '%P\n' 2>/dev/null | LC_ALL=C sort; }
listing "$shared_tmp" >"$listings/before-tmp"
listing "$HOME" >"$listings/before-home"
left_behind() {
	local status=0 dir name
	if [ -n "$(ls -A "$run_tmp")" ]; then
		echo "the stages left files in their temporary directory:" >&2
		ls -A "$run_tmp" | sed 's/^/    /' >&2
		status=1
	fi
	for dir in "$shared_tmp:tmp" "$HOME:home"; do
		name=${dir##*:}
		dir=${dir%:*}
		listing "$dir" | LC_ALL=C comm -13 "$listings/before-$name" - >"$listings/new-$name"
		if [ -s "$listings/new-$name" ]; then
			echo "the stages left files in $dir:" >&2
			sed 's/^/    /' "$listings/new-$name" >&2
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

# The totals of every test suite run (ctest's JUnit report of each); a
# skipped test fails the suite wherever every test is required.
totals_passed=0
totals_failed=0
totals_skipped=0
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

stages=(dependencies devicetree format lint build tests sandbox ansible clang-tidy cppcheck sanitizer fuzz armel
	arm64 install packages board)
# The stages that run the ordinary build's binary or read its compile commands.
needs_build=(tests sandbox ansible clang-tidy install packages)
# The stages that run the test suite, whose boards need the device trees.
needs_trees=(tests sanitizer armel arm64 sandbox packages)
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

stage_install() {
	stage "install"
	bash tests/install_test.sh build
}

stage_packages() {
	stage "packages"
	bash tests/package_test.sh
}

stage_board() {
	stage "board: the Pi Zero, an arm64 SysV board, an arm64 systemd board, a Pi 3 as Debian's image and a Pi 4 as Raspberry Pi OS under qemu full-system emulation, power cuts, the fleet"
	bash tests/board/run.sh
}

ran=()
for name in "${stages[@]}"; do
	[ -n "${chosen[$name]-}" ] || continue
	"stage_${name//-/_}"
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
