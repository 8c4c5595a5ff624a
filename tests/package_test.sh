#!/bin/bash
# Builds the Debian package from a copy of the source tree in a temporary
# directory, for this machine and cross for the boards' architectures, and
# checks each package as its user meets it: its control fields and files,
# the binary it carries, lintian's verdict, an install with dpkg into a
# scratch root of the package's architecture, and the installed binary run,
# under qemu-user for a board's (tests/try_test.sh, in a private mount
# namespace on sample files). Nothing is written outside the temporary
# directory; this machine's own dpkg database is only read.
#   package_test.sh [ARCH...]    (by default: this machine's, arm64, armel, armhf)
#
# The boards' packages (armel, armhf, arm64) carry the boards' static binaries
# and must depend on nothing; both 32-bit ones carry the ARMv6 soft-float
# binary, which must run on the Pi 1's core (qemu-arm -cpu arm1176). The
# package for this machine is linked dynamically, as Debian's are.
#
# The native build runs the test suite (dh_auto_test). The cross builds are
# made with nocheck, as option and build profile: their tests would have to
# run under emulation, which run_all.sh's own stages do for the cross builds,
# and the end-to-end tests need a mount namespace that a package build may
# not have. Under nocheck the tests are not even built, so GoogleTest, which
# would have to be the foreign architecture's, is not needed: the boards'
# packages are built where neither GoogleTest nor qemu-user can be found.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
native=$(dpkg --print-architecture)
# The boards' architectures.
is_board() { case $1 in armel | armhf | arm64) return 0 ;; *) return 1 ;; esac; }
[ $# -gt 0 ] || set -- "$native" arm64 armel armhf
for arch in "$@"; do
	if [ "$arch" != "$native" ] && ! is_board "$arch"; then
		echo "package_test.sh: $arch is neither this machine's architecture nor a board's" >&2
		exit 2
	fi
done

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

# The emulator that runs a board's binary.
emulator() {
	case $1 in
	arm64) echo qemu-aarch64 ;;
	armel | armhf) echo qemu-arm -cpu arm1176 ;;
	esac
}

# The private mount namespaces of the tests (tests/sandbox.sh).
source "$here/sandbox.sh"

# dpkg refuses to run as anyone but root; a user namespace makes it so.
if [ "$(id -u)" = 0 ]; then
	as_root=()
else
	as_root=(unshare --user --map-root-user)
fi

# A board's package is built as on a machine with the cross compiler alone:
# with the tests off (nocheck) it must need neither qemu-user, which the
# toolchain file only looks for, nor GoogleTest. The command runs in a
# private mount namespace of its own (SANDBOX_NS) in which qemu-user's
# emulators, wherever CMake would look for them, and GoogleTest's sources
# are hidden.
#   without_test_tools COMMAND [ARG...]
without_test_tools() {
	local -a dirs hidden=()
	local dir name
	IFS=: read -ra dirs <<<"$PATH"
	for dir in "${dirs[@]}" /usr/local/bin /usr/bin /bin; do
		for name in qemu-arm qemu-arm-static qemu-aarch64 qemu-aarch64-static; do
			[ ! -e "$dir/$name" ] || hidden+=("$dir/$name")
		done
	done
	[ ! -e /usr/src/googletest ] || hidden+=(/usr/src/googletest)
	# /dev/null over an emulator: no longer executable, so find_program passes it by.
	"${SANDBOX_NS[@]}" bash -euc '
		while [ "$1" != -- ]; do
			if [ -d "$1" ]; then mount -t tmpfs -o ro tmpfs "$1"; else mount --bind /dev/null "$1"; fi
			shift
		done
		shift
		exec "$@"' without_test_tools "${hidden[@]}" -- "$@"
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
./usr/share/lintian/overrides/uart-setup
./usr/share/man/man8/uart_setup.8.gz'

check_deb() {
	local arch=$1 deb=$2 x=$tmp/$1/x
	local what="uart-setup $arch"

	[ "$(dpkg-deb -f "$deb" Package)" = uart-setup ] || fail "$what: Package is not uart-setup"
	[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
		fail "$what: Architecture is $(dpkg-deb -f "$deb" Architecture)"
	[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$what: Version is not $version"

	local depends
	if is_board "$arch"; then
		# Nothing to satisfy, so that it installs on a release of any age.
		depends=$(dpkg-deb -f "$deb" Pre-Depends Depends)
		[ -z "$depends" ] || fail "$what: depends on $depends"
	else
		# The dependencies are those of the machine the package is for: no
		# cross toolchain package and no architecture qualifier may leak in.
		depends=$(dpkg-deb -f "$deb" Depends)
		[[ $depends == *'libc6 ('* ]] || fail "$what: Depends lacks libc6: $depends"
		[[ $depends == *-cross* || $depends =~ :[a-z0-9]+ ]] && fail "$what: Depends names cross packages: $depends"
	fi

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
	if is_board "$arch"; then
		LC_ALL=C readelf -d "$bin" | grep -q 'There is no dynamic section' ||
			fail "$what: the binary is not statically linked"
	else
		# The flags of dpkg-buildflags went into the link: a PIE bound now.
		LC_ALL=C readelf -h "$bin" | grep -q 'Type: *DYN' || fail "$what: the binary is not position independent"
		LC_ALL=C readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' ||
			fail "$what: the binary is not linked with -z now"
	fi
	if [ "$arch" = armel ] || [ "$arch" = armhf ]; then
		LC_ALL=C readelf -h "$bin" | grep -q 'soft-float ABI' || fail "$what: the binary is not soft-float"
		LC_ALL=C readelf -A "$bin" | grep -qx '  Tag_CPU_arch: v6' || fail "$what: the binary is not built for ARMv6"
	fi
}

# A scratch root with an empty dpkg database that takes packages of ARCH.
#   new_root DIR ARCH
new_root() {
	mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers" "$1/var/log"
	: >"$1/var/lib/dpkg/status"
	[ "$2" = "$native" ] || dpkg_in "$1" --add-architecture "$2"
}
# dpkg on a scratch root only: its database, its files and its log. A
# path-exclude of this machine's dpkg configuration must not thin it out.
#   dpkg_in DIR DPKG_ARG...
dpkg_in() {
	local root=$1
	shift
	LC_ALL=C "${as_root[@]}" dpkg --root="$root" --log="$root/var/log/dpkg.log" --path-include='*' "$@"
}

# Installs the package with dpkg into a scratch root of its architecture,
# where it must need nothing; then runs the installed binary.
install_deb() {
	local arch=$1 deb=$2 root=$tmp/$1/root
	local what="uart-setup $arch installed"

	new_root "$root" "$arch"
	if ! is_board "$arch"; then
		# Here the install must fail on the dependencies; with this machine's
		# own records of them, as a system that has them, it must succeed.
		if dpkg_in "$root" -i "$deb" >"$tmp/dpkg.log" 2>&1; then
			fail "$what: dpkg installed it where its dependencies are missing"
		elif ! grep -q 'dependency problems' "$tmp/dpkg.log"; then
			sed 's/^/    /' "$tmp/dpkg.log"
			fail "$what: dpkg failed in an empty root for another reason than the dependencies"
		fi
		rm -rf "$root"
		new_root "$root" "$arch"
		local dep
		for dep in $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g'); do
			{ dpkg-query -s "$dep" && echo; } >>"$root/var/lib/dpkg/status" ||
				fail "$what: this machine lacks $dep"
		done
	fi
	if ! dpkg_in "$root" -i "$deb" >"$tmp/dpkg.log" 2>&1; then
		sed 's/^/    /' "$tmp/dpkg.log"
		fail "$what: dpkg -i into a scratch root failed"
		return
	fi
	[ "$(dpkg_in "$root" -s uart-setup | sed -n 's/^Status: //p')" = 'install ok installed' ] ||
		fail "$what: dpkg does not record it as installed"
	local files
	files=$(cd "$root" && find ./usr -type f | LC_ALL=C sort)
	[ "$files" = "$expected_files" ] ||
		fail "$what: files differ:$(diff <(echo "$expected_files") <(echo "$files") | sed 's/^/ /')"

	# As its user meets it: the usage screen, then check and fixing runs on
	# sample files. A board's binary runs on the emulated board's core.
	local bin=$root/usr/sbin/uart_setup rc=0
	local -a emu
	read -ra emu <<<"$(emulator "$arch")"
	if [ ${#emu[@]} -gt 0 ]; then
		"${emu[@]}" -0 uart_setup "$bin" x >"$tmp/out" 2>"$tmp/err" || rc=$?
	else
		(exec -a uart_setup "$bin" x) >"$tmp/out" 2>"$tmp/err" || rc=$?
	fi
	[ "$rc" = 2 ] || fail "$what: an unknown word exits with $rc, not 2"
	[ ! -s "$tmp/out" ] || fail "$what: an unknown word prints on standard output"
	cmp -s "$tmp/err" "$src/tests/e2e/fixtures/usage.txt" || fail "$what: the usage screen differs"
	if ! bash "$here/try_test.sh" "$bin" "${emu[@]}" | sed 's/^/    /'; then
		fail "$what: the sandbox runs failed"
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
	hide=()
	! is_board "$arch" || hide=(without_test_tools)
	start=$SECONDS
	if ! (cd "$dir/uart-setup" && DEB_BUILD_OPTIONS=$build_options "${hide[@]}" dpkg-buildpackage "${opts[@]}") \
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
	if is_board "$arch" &&
		! grep -q '^UART_SETUP_QEMU_[A-Z0-9]*:FILEPATH=.*-NOTFOUND$' "$dir"/uart-setup/obj-*/CMakeCache.txt; then
		fail "the $arch build found qemu-user, which should have been hidden from it"
	fi
	echo "built $(basename "$deb") in $((SECONDS - start)) s"
	check_deb "$arch" "$deb"
	install_deb "$arch" "$deb"
	changes+=("$dir/uart-setup_${version}_$arch.changes")
done

# lintian, once for all the packages: errors and warnings fail.
if [ ${#changes[@]} -gt 0 ]; then
	lint_rc=0
	# lintian leaves files in its temporary directory (mldbm-elf*): its own,
	# removed with the rest.
	mkdir -p "$tmp/lintian-tmp"
	TMPDIR=$tmp/lintian-tmp lintian --fail-on error,warning "${changes[@]}" >"$tmp/lintian.log" 2>&1 || lint_rc=$?
	grep -v 'running with root privileges' "$tmp/lintian.log" || true
	[ "$lint_rc" = 0 ] || fail "lintian"
fi

# What README tells users of the packages and the build: names, versions,
# dependencies and sizes, and its script example run.
bash "$here/docs_test.sh" "$src/build" "$tmp" || fail "README disagrees with what was built"

if [ "$failed" -ne 0 ]; then
	echo "packages: $failed check(s) failed"
	exit 1
fi
echo "packages: $* built and checked"
