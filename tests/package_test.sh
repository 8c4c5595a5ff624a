#!/bin/bash
# Builds the Debian package from a copy of the source tree in a temporary
# directory, for this machine and cross for other architectures, and checks
# each .deb: its files, the architecture of its binary, its dependencies, and
# lintian's verdict. Nothing is written outside the temporary directory.
#   package_test.sh [ARCH...]    (by default: this machine's, arm64, armel)
#
# The native build runs the test suite (dh_auto_test). The cross builds are
# made with nocheck, as option and build profile: their tests would have to
# run under emulation, which run_all.sh's own stages do for the cross builds,
# and the end-to-end tests need a mount namespace that a package build may
# not have. Under nocheck the tests are not even built, so GoogleTest, which
# would have to be the foreign architecture's, is not needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
native=$(dpkg --print-architecture)
[ $# -gt 0 ] || set -- "$native" arm64 armel

failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

version=$(cd "$src" && dpkg-parsechangelog -S Version)
jobs=$(nproc)

# The files tracked or about to be (not ignored), as they stand in the tree.
export_tree() {
	mkdir -p "$1"
	(cd "$src" && git ls-files -z --cached --others --exclude-standard |
		while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
		tar -cf - --null -T -) | tar -xf - -C "$1"
}

# What readelf -h and file say of a binary of each architecture.
elf_machine() {
	case $1 in
	amd64) echo 'Advanced Micro Devices X86-64' ;;
	arm64) echo 'AArch64' ;;
	armel | armhf) echo 'ARM' ;;
	*) echo "no ELF machine known for $1" >&2; return 1 ;;
	esac
}
file_pattern() {
	case $1 in
	amd64) echo 'ELF 64-bit LSB .*x86-64' ;;
	arm64) echo 'ELF 64-bit LSB .*ARM aarch64' ;;
	armel) echo 'ELF 32-bit LSB .*ARM, EABI5' ;;
	armhf) echo 'ELF 32-bit LSB .*ARM, EABI5' ;;
	esac
}

expected_files='./usr/sbin/uart_setup
./usr/share/bash-completion/completions/uart_setup
./usr/share/doc/uart-setup/changelog.gz
./usr/share/doc/uart-setup/copyright
./usr/share/man/man8/uart_setup.8.gz'

check_deb() {
	local arch=$1 deb=$2 x=$tmp/$1/x
	local what="uart-setup $arch"

	[ "$(dpkg-deb -f "$deb" Package)" = uart-setup ] || fail "$what: Package is not uart-setup"
	[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
		fail "$what: Architecture is $(dpkg-deb -f "$deb" Architecture)"
	[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$what: Version is not $version"

	# The dependencies are those of the machine the package is for: no
	# cross toolchain package and no architecture qualifier may leak in.
	local depends
	depends=$(dpkg-deb -f "$deb" Depends)
	[[ $depends == *'libc6 ('* ]] || fail "$what: Depends lacks libc6: $depends"
	[[ $depends == *-cross* || $depends =~ :[a-z0-9]+ ]] && fail "$what: Depends names cross packages: $depends"

	local listing files
	listing=$(dpkg-deb -c "$deb")
	files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)
	[ "$files" = "$expected_files" ] ||
		fail "$what: files differ:$(diff <(echo "$expected_files") <(echo "$files") | sed 's/^/ /')"
	grep -q '^-rwxr-xr-x root/root .* \./usr/sbin/uart_setup$' <<<"$listing" ||
		fail "$what: usr/sbin/uart_setup is not an executable owned by root"

	mkdir -p "$x"
	dpkg-deb -x "$deb" "$x"
	gzip -t "$x/usr/share/man/man8/uart_setup.8.gz" || fail "$what: the manual page is not gzipped"
	cmp -s <(gzip -dc "$x/usr/share/man/man8/uart_setup.8.gz") "$src/man/uart_setup.8" ||
		fail "$what: the manual page is not man/uart_setup.8"
	cmp -s "$x/usr/share/bash-completion/completions/uart_setup" "$src/completion/uart_setup" ||
		fail "$what: the completion is not completion/uart_setup"

	local bin=$x/usr/sbin/uart_setup machine
	machine=$(LC_ALL=C readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
	[ "$machine" = "$(elf_machine "$arch")" ] || fail "$what: the binary is for '$machine'"
	file -b "$bin" | grep -Eq "$(file_pattern "$arch")" || fail "$what: file says $(file -b "$bin")"
	if [ "$arch" = armel ]; then
		LC_ALL=C readelf -h "$bin" | grep -q 'soft-float ABI' || fail "$what: the binary is not soft-float"
	fi
	# The flags of dpkg-buildflags went into the link: a PIE bound now.
	LC_ALL=C readelf -h "$bin" | grep -q 'Type: *DYN' || fail "$what: the binary is not position independent"
	LC_ALL=C readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "$what: the binary is not linked with -z now"

	# The native binary must run: a word it does not know shows the usage screen.
	if [ "$arch" = "$native" ]; then
		local rc=0
		(exec -a uart_setup "$bin" x) >"$tmp/out" 2>"$tmp/err" || rc=$?
		[ "$rc" = 2 ] || fail "$what: an unknown word exits with $rc, not 2"
		[ ! -s "$tmp/out" ] || fail "$what: an unknown word prints on standard output"
		cmp -s "$tmp/err" "$src/tests/e2e/fixtures/usage.txt" || fail "$what: the usage screen differs"
	fi
}

changes=()
for arch in "$@"; do
	dir=$tmp/$arch
	export_tree "$dir/uart-setup"
	opts=(-us -uc -b -J"$jobs")
	build_options="parallel=$jobs"
	if [ "$arch" != "$native" ]; then
		opts+=(-a"$arch" -Pnocheck)
		build_options+=" nocheck"
	fi
	start=$SECONDS
	if ! (cd "$dir/uart-setup" && DEB_BUILD_OPTIONS=$build_options dpkg-buildpackage "${opts[@]}") \
		>"$dir/build.log" 2>&1; then
		tail -40 "$dir/build.log"
		fail "dpkg-buildpackage for $arch"
		continue
	fi
	deb=$dir/uart-setup_${version}_$arch.deb
	if [ ! -f "$deb" ]; then
		fail "no $(basename "$deb") was built"
		continue
	fi
	if [ "$arch" = "$native" ] && ! grep -q '100% tests passed' "$dir/build.log"; then
		fail "the native build did not run the tests"
	fi
	if [ "$arch" != "$native" ] && grep -q 'Found GTest' "$dir/build.log"; then
		fail "the $arch build looked for GoogleTest under nocheck"
	fi
	echo "built $(basename "$deb") in $((SECONDS - start)) s"
	check_deb "$arch" "$deb"
	changes+=("$dir/uart-setup_${version}_$arch.changes")
done

# lintian, once for all the packages: errors and warnings fail.
if [ ${#changes[@]} -gt 0 ]; then
	lint_rc=0
	lintian --fail-on error,warning "${changes[@]}" >"$tmp/lintian.log" 2>&1 || lint_rc=$?
	grep -v 'running with root privileges' "$tmp/lintian.log" || true
	[ "$lint_rc" = 0 ] || fail "lintian"
fi

if [ "$failed" -ne 0 ]; then
	echo "packages: $failed check(s) failed"
	exit 1
fi
echo "packages: $* built and checked"
