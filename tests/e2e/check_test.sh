#!/bin/bash
# The command line, the usage screen, the check of both boot files and the
# verdict, run end to end.
#   check_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
FIX=$T_HERE/fixtures

source "$T_HERE/texts.sh"
source "$T_HERE/rows.sh"

A1016=$(a 1016) # after a '#', "ttyAMA0" straddles the line's 1023rd and 1024th characters
A2000=$(a 2000)

# The files must come out of any run that does not repair exactly as they went in.
unchanged() {
	[ "$1" = @missing ] && t_gone boot/cmdline.txt
	[ "$2" = @missing ] && t_gone etc/inittab
	case $1 in @*) ;; *) t_has boot/cmdline.txt "$1" ;; esac
	case $2 in @*) ;; *) t_has etc/inittab "$2" ;; esac
	t_gone boot/cmdline.txt.org
	t_gone etc/inittab.org
	t_gone etc/inittab.new
}

# --- The usage screen: for no mode word and every invalid one -------------
usage_case() {
	local label=$1
	shift
	t_case "usage: $label"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run "$@"
	t_rc 2
	t_out ''
	t_err_file "$FIX/usage.txt"
	t_cmds
	unchanged "$CL_CLAIM" "$IT_CLAIM"
	t_end

	if ! t_have_strace; then
		t_skip "usage: $label opens no file (strace is not installed)"
		return
	fi
	t_case "usage: $label opens no file"
	t_run UART_TEST_STRACE="-o $T_DIR/trace -e trace=open,openat,creat" "$@"
	t_rc 2
	# Only the boot files count: a sanitized build's runtime reads /proc/self/cmdline.
	if grep -E '/boot/cmdline\.txt|/etc/inittab' "$T_DIR/trace"; then
		t_fail "a boot file was opened"
	fi
	t_end
}
usage_case "no mode word" --
for word in s ssc Sc C CF cr cfx cfrr "" sC sS "c," "c " " c" scfrr; do
	usage_case "mode word '$word'" -- "$word"
done
usage_case "invalid word with a valid one after it" -- x c
# A further word that begins with '-' is an option the tool does not know.
for words in "cf --dry-run" "c -n" "scf --" "cfr x -" "c --help"; do
	read -ra argv <<<"$words"
	usage_case "'$words'" -- "${argv[@]}"
done

# The invocation name appears exactly as received, '%' and all.
for name in /usr/local/sbin/uart_setup './100%s%n%d' 'a b'; do
	t_case "usage shows the name '$name'"
	t_run --name "$name" -- cx
	t_rc 2
	usage_as "$name"
	t_err_file "$T_DIR/usage"
	t_end
done

# --- Valid mode words with both files in order: status 0, nothing done -----
while IFS='|' read -r words rc out; do
	read -ra argv <<<"$words"
	t_case "both in order: ${words}"
	t_file boot/cmdline.txt "$CL_FREE"
	t_file etc/inittab "$IT_FREE"
	t_run --in 'y\n' -- "${argv[@]}"
	t_rc "$rc"
	t_out "$out"
	t_err ''
	t_cmds
	unchanged "$CL_FREE" "$IT_FREE"
	t_end
done <<ROWS
c|0|$C_OK$I_OK
cf|0|$C_OK$I_OK
cfr|0|$C_OK$I_OK
sc|0|
scf|0|
scfr|0|
c extra words|0|$C_OK$I_OK
cf cfr help|0|$C_OK$I_OK
ROWS

# --- The check: one row per pair of files, run plain and silent in "c" -----
# The status lines and exit statuses of each verdict, for files that are
# missing, empty or no files. Which line claims the UART is the unit tables'
# rule, in the main (tests/unit/check_test.cpp and text_test.cpp).
# name | /boot/cmdline.txt | /etc/inittab | exit status | standard output
while IFS='|' read -r name cmdline inittab rc out; do
	for silent in "" s; do
		t_case "check: $name${silent:+ (silent)}"
		put boot/cmdline.txt "$cmdline"
		put etc/inittab "$inittab"
		t_run -- "${silent}c"
		t_rc "$rc"
		if [ -n "$silent" ]; then t_out ''; else t_out "$out"; fi
		t_err ''
		t_cmds
		unchanged "$cmdline" "$inittab"
		t_end
	done
done <<ROWS
both claim the UART|$CL_CLAIM|$IT_CLAIM|1|$C_FIX$I_FIX
only the command line claims it|$CL_CLAIM|$IT_FREE|1|$C_FIX$I_OK
only the table claims it|$CL_FREE|$IT_CLAIM|1|$C_OK$I_FIX
no command line, table claims|@missing|$IT_CLAIM|2|$C_ERR$I_FIX
no table, command line claims|$CL_CLAIM|@missing|2|$C_FIX$I_ERR
both files missing|@missing|@missing|2|$C_ERR$I_ERR
directory in place of the command line|@dir|$IT_FREE|2|$C_ERR$I_OK
directory in place of the table|$CL_FREE|@dir|2|$C_OK$I_ERR
empty command line file|\c|$IT_FREE|2|$C_ERR$I_OK
empty table|$CL_FREE|\c|2|$C_OK$I_ERR
table of one newline|$CL_FREE|\n|0|$C_OK$I_OK
table without the name|$CL_FREE|id:2:initdefault:\n|0|$C_OK$I_OK
commented line, name straddles 1023|$CL_FREE|#${A1016}ttyAMA0\n|0|$C_OK$I_OK
long commented line, then a short free one|$CL_FREE|#${A2000}\nid:2:initdefault:\n|0|$C_OK$I_OK
commented line with a NUL before the name|$CL_FREE|#\0ttyAMA0\n|0|$C_OK$I_OK
NUL line, then a commented one|$CL_FREE|x\0\n#ttyAMA0\n|0|$C_OK$I_OK
CR line endings|$CL_FREE|id:2:initdefault:\r\n#T0 ttyAMA0\r\n|0|$C_OK$I_OK
ROWS

# --- Fixing modes that stop at the verdict ---------------------------------
while IFS='|' read -r name word cmdline inittab rc out; do
	t_case "verdict: $name"
	put boot/cmdline.txt "$cmdline"
	put etc/inittab "$inittab"
	t_run --in 'y\n' -- "$word"
	t_rc "$rc"
	t_out "$out"
	t_err ''
	t_cmds
	unchanged "$cmdline" "$inittab"
	t_end
done <<ROWS
cf, unreadable command line, table claims|cf|@missing|$IT_CLAIM|2|$C_ERR$I_FIX
cfr, unreadable command line, table claims|cfr|@dir|$IT_CLAIM|2|$C_ERR$I_FIX
cf, command line claims, empty table|cf|$CL_CLAIM|\c|2|$C_FIX$I_ERR
scfr, both failed|scfr|@missing|@dir|2|
ROWS

t_finish
