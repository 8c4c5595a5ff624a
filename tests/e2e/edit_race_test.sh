#!/bin/bash
# An editor at work at a random instant of a fixing run, end to end: sed -i
# (a save by rename) or an append in place, on the command line or the table,
# both claiming the UART, and on config.txt and raspi-firmware of a Pi 4 on
# Debian, round after round (UART_SETUP_EDIT_ROUNDS, 1000 by default, shared
# by the editors and files, the command line also through FUSE;
# UART_SETUP_EDIT_SEED for other delays). The edit is never lost: after every round it stands at the file, or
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
source "$T_HERE/explore.sh"

rounds=${UART_SETUP_EDIT_ROUNDS:-1000}
RANDOM=${UART_SETUP_EDIT_SEED:-1}
# And where names cannot be exchanged: /boot through FUSE (bindfs; fusefat
# writes no file in place, and does not read a file renamed over while open).
kinds=(rename:/boot/cmdline.txt inplace:/boot/cmdline.txt rename:/etc/inittab inplace:/etc/inittab)
for kind in rename+bindfs inplace+bindfs; do
	if t_have_fs "${kind#*+}"; then
		kinds+=("$kind:/boot/cmdline.txt")
	else
		t_skip "edit race: $kind (no ${kind#*+} here)"
	fi
done

if t_have_trees; then
	kinds+=(rename:/boot/firmware/config.txt inplace:/boot/firmware/config.txt
		rename:/etc/default/raspi-firmware inplace:/etc/default/raspi-firmware)
else
	t_skip "edit race: config.txt and raspi-firmware (no device trees: bash tests/devicetree/trees.sh build-devicetree)"
fi

# The editor of the clean run comes late.
explore_clean_run "edit race: a clean run" none "the run took a minute"
explore_rounds "$rounds" "${kinds[@]}" >"$T_WORK/rounds"
echo "$rounds rounds, delays up to $((EXPLORE_SPAN / 10)) ms, $EXPLORE_JOBS at a time"
explore_run edit_round.sh 20 "$T_WORK/rounds"

for kind in "${kinds[@]}"; do
	how=${kind%%:*} file=${kind#*:}
	explore_case "edit race: $how, $file" "\$3 == \"$how\" && \$4 == \"$file\"" "$(grep -cF ":$kind:" "$T_WORK/rounds")"
	echo "$how $file: $EXPLORE_TOTAL rounds, $EXPLORE_BAD violations; during the run $(explore_count '$7 == "sent"')," \
		"after its end $(explore_count '$7 == "late"'); the repair failed $(explore_count '/ failed/')," \
		"the editor's save won $(explore_count '/edit-won/'), lost at the table's move or a rename" \
		"$(explore_count '/lost-at-the-move/'), opened for writing right before the rename, the repair failing" \
		"$(explore_count '/held-at-the-move/')"
	explore_end
done
explore_workers_words "edit race: the workers' own words"
t_finish
