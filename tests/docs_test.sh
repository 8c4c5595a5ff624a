#!/bin/bash
# Holds README.md to what the build and the packages give a user: the sizes,
# package names, versions and dependencies it states, and the script example
# of its exit statuses, run against the built binary.
#   docs_test.sh BUILD_DIR DEB_DIR
# BUILD_DIR is a build of the tool (build/, as the README's commands make it);
# DEB_DIR holds the built packages, uart-setup_VERSION_ARCH.deb, directly or
# one directory down (as tests/package_test.sh builds them, one directory per
# architecture).
#
# What README.md must keep, so that this test finds its figures:
# - a size is written "about N KB" (1 KB = 1024 bytes) in a cell of a table
#   row, one size a cell, and the row says what it is the size of:
#   `build/uart_setup` (the built binary), `--strip` (that binary installed
#   by cmake --install --strip), or one or more package file names. On a row
#   of package files, a size in the column whose header is "the binary it
#   installs" is that of the binary each package installs
#   (./usr/sbin/uart_setup as dpkg-deb -c lists it), any other the size of
#   each package file itself (stat -c %s). It must be within 10 % of the
#   size measured. A row with "about N KB" that names none of these fails:
#   it would be a figure nobody checks. The `build/uart_setup` row's shared
#   libraries (`libNAME.so...`), if it names any, must be all that the
#   binary needs (readelf -d).
# - a table row naming package file names and "Depends: `CLAUSES`" or
#   "Depends: none": each named package's Depends field is exactly CLAUSES,
#   or it has neither Depends nor Pre-Depends.
# - every "libc6 (>= X)" anywhere is the native package's own clause, and
#   every "Version: X" is the packages' version.
# - every package file name anywhere is a package built in DEB_DIR (the one
#   of another machine's architecture, which this machine does not build, is
#   only noted), and every package built is named.
# - the script example is the first fenced block (```sh) whose first line is
#   "#!/bin/sh". It runs with the tool as uart_setup on the search path, in a
#   private mount namespace (tests/sandbox.sh) over sample boot files, with
#   stubs of reboot, sudo and sync that only record, on three boards: one the
#   tool frees (the script reboots), one already free, one it cannot check.
# The backquotes in single quotes below are README's own, to be matched as they are.
# shellcheck disable=SC2016
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
readme=$src/README.md

if [ $# -ne 2 ]; then
	echo "usage: docs_test.sh BUILD_DIR DEB_DIR" >&2
	exit 2
fi
build=$(realpath "$1")
debs=$(realpath "$2")

failed=0
checked=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
ok() { checked=$((checked + 1)); }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_docs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if [ ! -f "$build/uart_setup" ]; then
	echo "FAIL: no binary at $build/uart_setup"
	exit 1
fi
native=$(dpkg --print-architecture)
is_board() { case $1 in armel | armhf | arm64) return 0 ;; *) return 1 ;; esac; }

# --- The packages built --------------------------------------------------------
declare -A deb_of=()
while IFS= read -r -d '' deb; do
	name=${deb##*/}
	if [ -n "${deb_of[$name]-}" ]; then
		fail "$name is in DEB_DIR twice: ${deb_of[$name]} and $deb"
	fi
	deb_of[$name]=$deb
done < <(find "$debs" -maxdepth 2 -name 'uart-setup_*.deb' -print0)
if [ ${#deb_of[@]} -eq 0 ]; then
	echo "FAIL: no uart-setup_*.deb in $debs"
	exit 1
fi
declare -A built_arch=()
versions=()
for name in "${!deb_of[@]}"; do
	deb=${deb_of[$name]}
	arch=$(dpkg-deb -f "$deb" Architecture)
	version=$(dpkg-deb -f "$deb" Version)
	built_arch[$arch]=1
	versions+=("$version")
	[ "$name" = "uart-setup_${version}_$arch.deb" ] ||
		fail "$name holds version $version for $arch: its name says otherwise"
done
version=${versions[0]}
for v in "${versions[@]}"; do
	[ "$v" = "$version" ] || fail "the packages' versions differ: ${versions[*]}"
done

# The size of the binary a package installs.
deb_binary_size() { dpkg-deb -c "$1" | awk '$6 == "./usr/sbin/uart_setup" { print $3 }'; }

# The native package's libc6 clause, as its Depends field gives it.
native_libc=""
if [ -n "${built_arch[$native]-}" ]; then
	native_libc=$(dpkg-deb -f "${deb_of[uart-setup_${version}_$native.deb]}" Depends |
		grep -o 'libc6 ([^)]*)' || true)
	[ -n "$native_libc" ] || fail "the $native package's Depends names no libc6 version"
fi

# --- The names, versions and clauses anywhere in README -------------------------
named=$(grep -o 'uart-setup_[A-Za-z0-9.+~:-]*_[a-z0-9]*\.deb' "$readme" | LC_ALL=C sort -u || true)
[ -n "$named" ] || fail "README names no package file"
for name in $named; do
	arch=${name##*_}
	arch=${arch%.deb}
	if [ -n "${deb_of[$name]-}" ]; then
		ok
	elif [ -z "${built_arch[$arch]-}" ] && [ "$arch" != "$native" ] && ! is_board "$arch"; then
		echo "note: README names $name, of an architecture this machine does not build"
	else
		fail "README names $name, which was not built (built: ${!deb_of[*]})"
	fi
done
for name in "${!deb_of[@]}"; do
	if grep -qF "$name" "$readme"; then ok; else fail "README does not name the package built, $name"; fi
done
while IFS= read -r clause; do
	if [ -z "$native_libc" ]; then
		fail "README states '$clause', and no package of this machine ($native) was built to check it"
	elif [ "$clause" = "$native_libc" ]; then
		ok
	else
		fail "README states '$clause'; the $native package depends on '$native_libc'"
	fi
done < <(grep -o 'libc6 ([^)]*)' "$readme" || true)
while IFS= read -r stated; do
	if [ "$stated" = "$version" ]; then ok; else fail "README says 'Version: $stated'; the packages are $version"; fi
done < <(sed -n 's/.*Version: \([0-9][A-Za-z0-9.+~:-]*\).*/\1/p' "$readme")

# --- The figures of the table rows ------------------------------------------------
# The binary as cmake --install --strip puts it.
strip_prefix=$tmp/stripped
strip_size=""
if cmake --install "$build" --prefix "$strip_prefix" --strip >"$tmp/install.log" 2>&1; then
	strip_size=$(stat -c %s "$strip_prefix/sbin/uart_setup")
else
	cat "$tmp/install.log"
	fail "cmake --install $build --strip failed"
fi

# Whether N KB is within 10 % of BYTES.
#   near N BYTES
near() { awk -v kb="$1" -v b="$2" 'BEGIN { d = kb * 1024 - b; if (d < 0) d = -d; exit !(d <= b * 0.1) }'; }
# Checks a stated size against the bytes measured.
#   size_check WHAT N BYTES
size_check() {
	if [ -z "$3" ]; then
		fail "README states about $2 KB for $1, which could not be measured"
	elif near "$2" "$3"; then
		ok
	else
		fail "README states about $2 KB for $1; it is $3 bytes ($(($3 / 1024)) KB)"
	fi
}

# The column of a package row that gives the binary it installs.
binary_column='the binary it installs'
header=() previous=""
while IFS= read -r row; do
	[[ $row == '|'* ]] || continue
	# A table's header is the row above its |---| line.
	if [[ $row =~ ^\|[-:\ \|]+\|$ ]]; then
		IFS='|' read -ra header <<<"${previous#|}"
		continue
	fi
	previous=$row
	row_debs=$(grep -o 'uart-setup_[A-Za-z0-9.+~:-]*_[a-z0-9]*\.deb' <<<"$row" || true)
	IFS='|' read -ra cells <<<"${row#|}"
	for column in "${!cells[@]}"; do
		size=$(sed -n 's/.*about \([0-9][0-9]*\) KB.*/\1/p' <<<"${cells[$column]}")
		[ -n "$size" ] || continue
		title=$(sed 's/^ *//; s/ *$//' <<<"${header[$column]-}")
		if [[ $row == *'`build/uart_setup`'* ]]; then
			size_check build/uart_setup "$size" "$(stat -c %s "$build/uart_setup")"
			# The shared libraries the row names, if any, are all the binary needs.
			libs=$(grep -o '`lib[^`]*\.so[^`]*`' <<<"$row" | tr -d '`' | LC_ALL=C sort | paste -sd ' ' || true)
			if [ -n "$libs" ]; then
				needed=$(LC_ALL=C readelf -d "$build/uart_setup" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
					LC_ALL=C sort | paste -sd ' ')
				if [ "$libs" = "$needed" ]; then ok; else fail "README says build/uart_setup needs $libs; it needs $needed"; fi
			fi
		elif [[ $row == *'`--strip`'* ]]; then
			size_check "the binary installed with --strip" "$size" "$strip_size"
		elif [ -n "$row_debs" ]; then
			for name in $row_debs; do
				[ -n "${deb_of[$name]-}" ] || continue
				if [ "$title" = "$binary_column" ]; then
					size_check "the binary of $name" "$size" "$(deb_binary_size "${deb_of[$name]}")"
				else
					size_check "the package file $name" "$size" "$(stat -c %s "${deb_of[$name]}")"
				fi
			done
		else
			fail "README states a size that this test cannot check: $row"
		fi
	done
	if [ -n "$row_debs" ] && [[ $row == *'Depends: '* ]]; then
		stated=$(sed -n 's/.*Depends: `\([^`]*\)`.*/\1/p' <<<"$row")
		for name in $row_debs; do
			[ -n "${deb_of[$name]-}" ] || continue
			deb=${deb_of[$name]}
			actual=$(dpkg-deb -f "$deb" Depends)
			if [[ $row == *'Depends: none'* ]]; then
				actual+=$(dpkg-deb -f "$deb" Pre-Depends)
				if [ -z "$actual" ]; then ok; else fail "README says $name depends on nothing; it depends on: $actual"; fi
			elif [ -z "$stated" ]; then
				fail "README's row on $name gives its Depends in no form this test reads: $row"
			elif [ "$stated" = "$actual" ]; then
				ok
			else
				fail "README says $name has Depends: $stated; it has: $actual"
			fi
		done
	fi
done <"$readme"

# --- The script example -----------------------------------------------------------
script=$tmp/example.sh
awk '
	/^```sh$/ && !found { inblock = 1; first = 1; next }
	inblock && /^```$/ { if (found) exit; inblock = 0; next }
	inblock && first { first = 0; if ($0 == "#!/bin/sh") found = 1; else { inblock = 0; next } }
	inblock && found { print }
' "$readme" >"$script"
if [ ! -s "$script" ]; then
	fail "README has no script example (a \`\`\`sh block beginning with #!/bin/sh)"
else
	# shellcheck source=tests/sandbox.sh
	source "$here/sandbox.sh"
	fixtures=$here/e2e/fixtures
	bin=$(realpath "$build/uart_setup")
	# One board: its boot files, the stubs, the script run inside.
	#   example_case NAME CMDLINE|none INITTAB|none
	example_case() {
		local dir=$tmp/$1
		mkdir -p "$dir/boot" "$dir/etc" "$dir/stubs"
		[ "$2" = none ] || cp "$2" "$dir/boot/cmdline.txt"
		[ "$3" = none ] || cp "$3" "$dir/etc/inittab"
		ln -s "$bin" "$dir/stubs/uart_setup"
		local stub
		for stub in reboot sudo sync; do
			printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$dir/log" >"$dir/stubs/$stub"
			chmod +x "$dir/stubs/$stub"
		done
		: >"$dir/log"
		EXAMPLE_RC=0
		# shellcheck disable=SC2016
		sandbox_run "$dir" env PATH="$dir/stubs:/usr/sbin:/usr/bin:/sbin:/bin" sh -c 'cd / && exec sh "$1"' sh \
			"$script" >"$dir/out" 2>"$dir/err" || EXAMPLE_RC=$?
		if [ "$EXAMPLE_RC" = 125 ]; then
			fail "the script example: no private mount namespace here ($(cat "$dir/err")); run as root"
			return 1
		fi
	}
	# Expects the case's results: status, standard output, error, commands.
	#   example_expect NAME STATUS OUT ERR LOG
	example_expect() {
		local dir=$tmp/$1 what="the script example, $1" part
		[ "$EXAMPLE_RC" = "$2" ] || fail "$what: exit status $EXAMPLE_RC, expected $2"
		for part in "out:$3" "err:$4" "log:$5"; do
			if [ "$(cat "$dir/${part%%:*}")" != "${part#*:}" ]; then
				fail "$what: ${part%%:*} is '$(cat "$dir/${part%%:*}")', expected '${part#*:}'"
			fi
		done
		ok
	}
	if example_case freed "$fixtures/cmdline.txt" "$fixtures/inittab"; then
		example_expect freed 0 "the serial port has been freed: rebooting" "" 'reboot '
		cmp -s "$tmp/freed/boot/cmdline.txt" "$fixtures/cmdline.txt.fixed" ||
			fail "the script example, freed: cmdline.txt is not repaired"
		cmp -s "$tmp/freed/etc/inittab" "$fixtures/inittab.fixed" ||
			fail "the script example, freed: inittab is not repaired"
	fi
	if example_case free "$fixtures/cmdline.txt.fixed" "$fixtures/inittab.fixed"; then
		example_expect free 0 "the serial port was free already" "" ""
	fi
	if example_case unchecked none "$fixtures/inittab"; then
		example_expect unchecked 1 "" "uart_setup failed (status 2): run uart_setup cf to see why" ""
	fi
fi

if [ "$failed" -ne 0 ]; then
	echo "docs: $failed check(s) failed, $checked passed"
	exit 1
fi
echo "docs: README agrees with the build and the packages ($checked checks)"
