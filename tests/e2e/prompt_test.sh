#!/bin/bash
# The reboot question of "cfr", end to end: when it is asked again, which
# answers reboot (through sync and sudo reboot, stubs that only record),
# which do not, and that the run's lines all come before it.
#   prompt_test.sh BINARY [EMULATOR]
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh" "$@"
source "$T_HERE/texts.sh"
source "$T_HERE/fixing.sh"

# Both files repaired in "cfr", then the question, run plain and silent.
#   prompt NAME in=BYTES [asked=N] [reboots=yes|no]
# The question is asked once by default, and the answer does not reboot.
prompt() {
	local name=$1 silent err i after
	shift
	for silent in "" s; do
		t_case "prompt: $name${silent:+ (silent)}"
		t_args in= asked=1 reboots=no -- "$@"
		t_file boot/cmdline.txt "$CL_CLAIM"
		t_file etc/inittab "$IT_CLAIM"
		t_run --in "${T_ARG[in]}" -- "${silent}cfr"
		t_rc 1
		if [ -n "$silent" ]; then t_out ''; else t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I"; fi
		err=""
		for ((i = 0; i < ${T_ARG[asked]}; i++)); do err+=$PROMPT; done
		t_err "$err"
		after=""
		[ "${T_ARG[reboots]}" = no ] || after=";sync;sudo reboot"
		t_cmd_list "$CP_BACKUP;$TABLE_RUNS$after"
		t_has etc/inittab "$IT_FREE"
		t_recheck
		t_end
	done
}

X30=$(printf '%30s' '' | tr ' ' x)
X40=$(printf '%40s' '' | tr ' ' x)
prompt "y" in='y\n' reboots=yes
prompt "Y" in='Y\n' reboots=yes
prompt "yes" in='yes\n' reboots=yes
prompt "y without a newline" in='y' reboots=yes
prompt "n" in='n\n'
prompt "N" in='N\n'
prompt "no, then more lines" in='no\ny\n'
prompt "an empty line, then y" in='\ny\n' asked=2 reboots=yes
prompt "a blank before the y, then n" in='\ty\n y\nn\n' asked=3
prompt "other letters, then Y" in='x\nq\nY\n' asked=3 reboots=yes
# The reply is read in pieces of 31 characters; each piece is judged alone.
prompt "30 x and the newline fit one piece, then y" in="$X30\ny\n" asked=2 reboots=yes
prompt "40 x in two pieces, then y" in="$X40\ny\n" asked=3 reboots=yes
prompt "end of input at once" in=''
prompt "end of input after a wrong answer" in='maybe\n' asked=2

# Every line of the run is out before the question, so that through a pipe or
# into a log nothing is left to come after the reboot.
for mode in cfr scfr; do
	t_case "prompt: the run's lines come before the question ($mode)"
	t_file boot/cmdline.txt "$CL_CLAIM"
	t_file etc/inittab "$IT_CLAIM"
	t_run --in 'y\n' --merged -- "$mode"
	t_rc 1
	if [ "$mode" = cfr ]; then t_out "$C_FIX$I_FIX$TRY_C$OK_C$TRY_I$OK_I$PROMPT"; else t_out "$PROMPT"; fi
	t_cmd_list "$CP_BACKUP;$TABLE_RUNS;sync;sudo reboot"
	t_end
done

t_finish
