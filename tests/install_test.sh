#!/bin/bash
# Installs the build into a temporary prefix and checks what lands there: the
# binary, the manual page (linted by mandoc and by groff through man; its
# header, synopsis and footer as both render them, and the tool's files in its
# FILES section) and the bash completion of the mode words; and that an
# install with --strip puts a stripped binary that still runs in place of the
# built one; and that the manual page and debian/changelog carry the
# project's version.
#   install_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "$1")

failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uart_setup_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
	cat "$tmp/install.log"
	echo "FAIL: cmake --install"
	exit 1
}

# Exactly these files, nothing more.
expected='sbin/uart_setup
share/bash-completion/completions/uart_setup
share/man/man8/uart_setup.8'
found=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "installed files differ:$(diff <(echo "$expected") <(echo "$found") | sed 's/^/ /')"

[ -x "$prefix/sbin/uart_setup" ] || fail "sbin/uart_setup is not executable"
cmp -s "$build/uart_setup" "$prefix/sbin/uart_setup" || fail "sbin/uart_setup is not the built binary"
# The tool needs the C library alone: no shared C++ runtime, whose start-up
# would cost a check run far more than the check itself.
needed=$(LC_ALL=C readelf -d "$prefix/sbin/uart_setup" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd ' ')
case " $needed " in
*" libstdc++"* | *" libgcc_s"*) fail "sbin/uart_setup needs the C++ runtime: $needed" ;;
esac

cmp -s "$src/man/uart_setup.8" "$prefix/share/man/man8/uart_setup.8" || fail "the manual page is not man/uart_setup.8"
cmp -s "$src/completion/uart_setup" "$prefix/share/bash-completion/completions/uart_setup" ||
	fail "the completion is not completion/uart_setup"

# --strip: the same files, the binary without its symbols and debugging data.
sections() { LC_ALL=C readelf -S -W "$1" | grep -Eo '\.(symtab|debug_[a-z]+)' | LC_ALL=C sort -u | paste -sd ' '; }
stripped=$tmp/stripped
if cmake --install "$build" --prefix "$stripped" --strip >"$tmp/install.log"; then
	found=$(cd "$stripped" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
	[ "$found" = "$expected" ] || fail "--strip installs other files:$(diff <(echo "$expected") <(echo "$found") | sed 's/^/ /')"
	[ -n "$(sections "$build/uart_setup")" ] || fail "the built binary has no symbols to strip: test it on a build with them"
	[ -z "$(sections "$stripped/sbin/uart_setup")" ] ||
		fail "--strip leaves $(sections "$stripped/sbin/uart_setup") in sbin/uart_setup"
	rc=0
	"$stripped/sbin/uart_setup" >/dev/null 2>"$tmp/err" || rc=$?
	if [ "$rc" != 2 ] || [ ! -s "$tmp/err" ]; then
		fail "the stripped binary does not show its usage screen (status $rc)"
	fi
else
	cat "$tmp/install.log"
	fail "cmake --install --strip"
fi

# --- The manual page -------------------------------------------------------
page=$prefix/share/man/man8/uart_setup.8
# mandoc looks up the pages named in .Xr in its database; an empty manual
# path keeps the machine's pages out of the verdict.
mkdir "$tmp/noman"
if ! out=$(MANPATH=$tmp/noman mandoc -Tlint -W warning "$page" 2>&1) || [ -n "$out" ]; then
	fail "mandoc -Tlint: $out"
fi
if ! out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
	[ -n "$out" ]; then
	fail "man --warnings: $out"
fi

# The files the tool reads or writes, as this test knows them: the page's
# FILES section lists these and no other.
tool_files='/boot/cmdline.txt
/boot/cmdline.txt.org
/boot/cmdline.txt.new
/boot/firmware/cmdline.txt
/boot/firmware/cmdline.txt.org
/boot/firmware/cmdline.txt.new
/etc/inittab
/etc/inittab.org
/etc/inittab.new
/etc/systemd/system/getty.target.wants
/etc/systemd/system
/run/systemd/system
/boot/config.txt
/boot/config.txt.org
/boot/config.txt.new
/boot/firmware/config.txt
/boot/firmware/config.txt.org
/boot/firmware/config.txt.new
/etc/default/raspi-firmware
/etc/default/raspi-firmware.org
/etc/default/raspi-firmware.new
/run/uart_setup.lock
/sys/firmware/devicetree/base'
# The page as each formatter renders it: mandoc, and groff through man-db.
text=$(MANPATH=$tmp/noman mandoc -Tascii "$page" | col -bx)
groff_text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E ascii -l "$page" 2>/dev/null | col -bx)
files=$(sed -n '/^FILES$/,/^[A-Z]/s|^ *\(/[^ ]*\) .*|\1|p' <<<"$text" | LC_ALL=C sort)
[ "$files" = "$(LC_ALL=C sort <<<"$tool_files")" ] ||
	fail "FILES lists other files:$(diff <(LC_ALL=C sort <<<"$tool_files") <(echo "$files") | sed 's/^/ /')"
# The usage screen of the installed binary names no file that FILES lacks;
# run by its bare name, so that its own path is not among them.
usage=$(exec -a uart_setup "$prefix/sbin/uart_setup" 2>&1 >/dev/null) || true
while read -r path; do
	grep -qxF "$path" <<<"$tool_files" || fail "the usage screen names $path, which FILES does not list"
done < <(grep -o '/[a-z]*/[A-Za-z0-9._/]*[A-Za-z0-9]' <<<"$usage" | LC_ALL=C sort -u)
[ -n "$usage" ] || fail "the installed binary shows no usage screen"
# The header, the synopsis and the footer, under both formatters: the
# volume's title alone (groff 1.22 would put "BSD" before it), the mode
# word's optional s then one of the three words, and the tool's name.
for renderer in mandoc groff; do
	if [ "$renderer" = mandoc ]; then rendered=$text; else rendered=$groff_text; fi
	head -n 1 <<<"$rendered" | grep -qE "^UART_SETUP\(8\) +System Manager's Manual +UART_SETUP\(8\)$" ||
		fail "$renderer's header: $(head -n 1 <<<"$rendered")"
	synopsis=$(sed -n '/^SYNOPSIS$/{n;s/^ *//p;}' <<<"$rendered")
	[ "$synopsis" = 'uart_setup [s]{c|cf|cfr}' ] || fail "$renderer's synopsis: $synopsis"
	grep -v '^$' <<<"$rendered" | tail -n 1 | grep -qE '^uart_setup [0-9.]+ .* uart_setup [0-9.]+$' ||
		fail "$renderer's footer: $(grep -v '^$' <<<"$rendered" | tail -n 1)"
done
for section in NAME SYNOPSIS DESCRIPTION FILES 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
	grep -qx "$section" <<<"$text" || fail "no section $section"
done
for ref in 'init(8)' 'inittab(5)'; do
	sed -n '/^SEE ALSO$/,$p' <<<"$text" | grep -qF "$ref" || fail "SEE ALSO lacks $ref"
done

# --- The completion, as bash runs it for a partial word -------------------
completion=$prefix/share/bash-completion/completions/uart_setup
# Prints what the completion offers for the words of a command line, the last
# one being completed.
complete_words() {
	bash --norc --noprofile -c '
		source "$1" || exit 1
		shift
		COMP_WORDS=("$@")
		COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
		COMP_LINE="$*"
		COMP_POINT=${#COMP_LINE}
		fn=$(complete -p uart_setup | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
		[ -n "$fn" ] || { echo "no completion function for uart_setup"; exit 1; }
		"$fn" uart_setup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
		printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "
	' sh "$completion" "$@"
}
while IFS='|' read -r name want words; do
	read -ra argv <<<"$words"
	# A trailing empty word stands for the cursor after a space.
	[[ $words == *' ' ]] && argv+=("")
	got=$(complete_words "${argv[@]}")
	[ "$got" = "$want" ] || fail "completion, $name: offered '$got', expected '$want'"
done <<'ROWS'
nothing typed yet|c cf cfr sc scf scfr|uart_setup 
c|c cf cfr|uart_setup c
cf|cf cfr|uart_setup cf
s|sc scf scfr|uart_setup s
scf|scf scfr|uart_setup scf
scfr|scfr|uart_setup scfr
no mode word begins so|| uart_setup x
a second word|| uart_setup c 
ROWS

# The version is the project's, in CMakeLists.txt; the manual page's footer
# and the newest entry of debian/changelog follow it.
version=$(sed -n 's/^project(uart_setup VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
page_version=$(sed -n 's/^\.Os uart_setup //p' "$src/man/uart_setup.8")
[ "$page_version" = "$version" ] || fail "the manual page says version '$page_version', the project $version"
changelog_version=$(sed -n '1s/^uart-setup (\([^)-]*\)[^)]*).*/\1/p' "$src/debian/changelog")
[ "$changelog_version" = "$version" ] ||
	fail "debian/changelog's newest entry is version '$changelog_version', the project $version"

if [ "$failed" -ne 0 ]; then
	echo "install: $failed check(s) failed"
	exit 1
fi
echo "install: the binary (as built, and stripped), the manual page and the completion are in place"
