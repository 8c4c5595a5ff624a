#!/bin/bash
# An editor at work at a random instant of a fixing run, end to end: sed -i
# (a save by rename) or an append in place, on the command line or the table,
# both claiming the UART, round after round (UART_SETUP_EDIT_ROUNDS, 600 by
# default, a quarter for each editor and file; UART_SETUP_EDIT_SEED for other
# delays). The edit is never lost: after every round it stands at the file, or
# at its backup where it came before the backup was taken; no file is missing
# and no .new left. Rounds where a save by rename came after the repair and
# put the claim back are counted (the editor's save won), not failed; so are
# those where a save by rename of the table came in the instant between the
# tool's last look and its mv, which replaces it, and those where an append
# to the table through a descriptor opened before the mv was written after
# the tool's look at the old table that follows it, to a file no longer at
# the name (the command line is put in place by an exchange of names, and
# then looked at: it loses nothing). The rounds run in parallel,
# UART_SETUP_SIGNAL_JOBS at a time.
#   edit_race_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"

rounds=${UART_SETUP_EDIT_ROUNDS:-600}
jobs=${UART_SETUP_SIGNAL_JOBS:-$(nproc)}
RANDOM=${UART_SETUP_EDIT_SEED:-1}
kinds=(rename:/boot/cmdline.txt inplace:/boot/cmdline.txt rename:/etc/inittab inplace:/etc/inittab)

# How long a clean fixing run takes here (the editor comes late): the delays
# are drawn over a little more than that.
t_case "edit race: a clean run"
t_file boot/cmdline.txt "$CL_CLAIM"
t_file etc/inittab "$IT_CLAIM"
t_run UART_TEST_EMULATOR="$T_HERE/delayed_run.sh none 60 $T_DIR/report -- $T_EMULATOR" -- cf
t_rc 1
t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$NOTICE"
read -r what took <"$T_DIR/report"
[ "$what" = late ] || t_fail "the run took a minute"
t_end
# In tenths of a millisecond.
span=$((${took:-10000} * 12 / 1000))
[ "$span" -ge 20 ] || span=20

for ((n = 1; n <= rounds; n++)); do
	tenths=$(((RANDOM * 32768 + RANDOM) % span))
	printf '%d:%s:%d.%04d\n' "$n" "${kinds[$((n % 4))]}" $((tenths / 10000)) $((tenths % 10000))
done >"$T_WORK/rounds"
echo "$rounds rounds, delays up to $((span / 10)) ms, $jobs at a time"
results=$T_WORK/results
started=$SECONDS
xargs -P "$jobs" -n 20 bash "$T_HERE/edit_round.sh" "$T_BIN" "$T_EMULATOR" <"$T_WORK/rounds" >"$results"
echo "ran in $((SECONDS - started)) s"

for kind in "${kinds[@]}"; do
	how=${kind%%:*} file=${kind#*:}
	t_case "edit race: $how, $file"
	count() { awk -v how="$how" -v file="$file" "\$3 == how && \$4 == file && ($1)" "$results" | wc -l; }
	total=$(count 1)
	bad=$(count '$1 == "bad"')
	echo "$how $file: $total rounds, $bad violations; during the run $(count '$7 == "sent"'), after its end" \
		"$(count '$7 == "late"'); the repair failed $(count '/ failed/'), the editor's save won $(count '/edit-won/')," \
		"lost at the table's move $(count '/lost-at-the-move/'), written to the table after its move" \
		"$(count '/written-after-the-move/')"
	[ "$total" -gt 0 ] || t_fail "no rounds ran"
	if [ "$bad" != 0 ]; then
		t_fail "$bad violations; the first ones:"
		awk -v how="$how" -v file="$file" '$3 == how && $4 == file && $1 == "bad"' "$results" | head -n 10 |
			sed 's/^/    /'
	fi
	t_end
done
if grep -qvE '^(ok|bad) ' "$results"; then
	t_case "edit race: the workers' own words"
	t_fail "$(grep -vE '^(ok|bad) ' "$results" | head -n 5)"
	t_end
fi
t_finish
