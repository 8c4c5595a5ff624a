// uart_setup: is the Raspberry Pi's UART free for the user? Checks
// /boot/cmdline.txt and /etc/inittab, and on request frees the UART from both.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "process.h"
#include "uart_setup.h"

namespace {

// Shown in the usage screen when the process was given no name at all.
constexpr char DEFAULT_NAME[] = "uart_setup";

// The reply is judged by its first character only.
constexpr std::size_t ANSWER_BUFFER_SIZE = 32;

const char *this_program;
bool silent;
run_mode mode;

[[noreturn]] void usage()
{
	const char *name = this_program != nullptr ? this_program : DEFAULT_NAME;

	std::fprintf(stderr, "Usage: %s [s][c|cf|cfr]\n", name);
	std::fprintf(stderr, "%s is a program to check and free the uart setup on the Raspberry-Pi\n", name);
	std::fputs("It checks if the uart is used at boot time by reading /boot/cmdline.txt\n"
		   "And checks if the uart is used as terminal by reading /etc/inittab\n"
		   "The program can also fix the state if it finds the uart is in use\n"
		   "\n",
		   stderr);
	std::fprintf(stderr, "%s accepts the following arguments:\n", name);
	std::fputs("   c    : Check uart available only\n"
		   "   Return status:\n"
		   "      0 : Uart is available for the user\n"
		   "      1 : Uart is in use by the system\n"
		   "      2 : Don't know: errors encounter during checking\n"
		   "\n"
		   "   cf   : Checks and fixes if required\n"
		   "          (Only possible if the program is run in 'sudo' mode)\n"
		   "   Return status:\n"
		   "   0 : sucessfull\n"
		   "       0 : Uart is available for the user\n"
		   "       1 : Uart has been fixed but we need re-boot\n"
		   "       2 : Don't know: errors encounter during checking/correcting\n"
		   "\n"
		   "   cfr  : Checks and fixes if required, then asks for reboot\n"
		   "          (Only possible if the program is run in 'sudo' mode)\n"
		   "   Return status:\n"
		   "       0 : Uart is available for the user\n"
		   "       2 : Don't know: errors encounter during checking/correcting\n"
		   "Adding 's' in front of the arguments make the program silent\n"
		   "     except for rebooting. It never silently reboots!\n",
		   stderr);
	std::exit(2);
}

// Status lines, repair lines and the notice: standard output, unless silent.
void say(const char *line)
{
	if (!silent)
		std::puts(line);
}

void report(check_state state, const char *ok, const char *needs_fix, const char *error)
{
	switch (state) {
	case STATE_OK:
		say(ok);
		break;
	case STATE_NEEDS_FIX:
		say(needs_fix);
		break;
	case STATE_ERROR:
		say(error);
		break;
	}
}

// Runs one repair with its report; true when the file has been repaired.
[[nodiscard]] bool repair(int (*fix)(), const char *trying, const char *failed, const char *fixed)
{
	say(trying);
	// The line must be out before anything the repair's commands print.
	if (!silent)
		std::fflush(stdout);
	bool fixed_ok = fix() != 0;
	if (fixed_ok) {
		say(fixed);
	} else {
		say(failed);
		say("Did you forget to run this command in 'sudo' mode??");
	}
	// Ctrl-C during one of the repair's commands stops the whole run: no
	// later repair, no later command.
	if (int sig = command_interrupt())
		end_by_signal(sig);
	return fixed_ok;
}

// The reboot's commands; the reboot itself is the system's business, so
// only an interrupt is looked at.
void run_for_reboot(const char *command)
{
	run_unchecked(command);
	if (int sig = command_interrupt())
		end_by_signal(sig);
}

// Asks until a reply begins with y, Y, n or N. The end of input is no
// answer: nothing is run, and the reboot is left to the user.
void reboot_prompt()
{
	char answer[ANSWER_BUFFER_SIZE];

	// Every line of the run must be out, through a pipe or into a log, before
	// the question, and before a reboot can cut it off.
	std::fflush(stdout);
	for (;;) {
		std::fputs("Uart seems fixed.\n"
			   "These changes only go into effect on reboot.\n"
			   " ****************************\n"
			   " *                          *\n"
			   " *  REBOOT SYSTEM NOW Y/N?  *\n"
			   " *                          *\n"
			   " ****************************\n",
			   stderr);
		if (std::fgets(answer, sizeof answer, stdin) == nullptr)
			return;
		switch (answer[0]) {
		case 'y':
		case 'Y':
			run_for_reboot("sync");
			run_for_reboot("sudo reboot\n");
			return;
		case 'n':
		case 'N':
			return;
		default:
			break;
		}
	}
}

int fix_run(check_state cmdline_state, check_state inittab_state)
{
	bool fixed = true;

	// The kernel command line always goes first; a failure there does not
	// keep the table from being repaired.
	if (cmdline_state == STATE_NEEDS_FIX)
		fixed = repair(fix_cmdline, "Trying to fix /boot/cmdline.txt", "Fix /boot/cmdline.txt failed",
			       "Fix /boot/cmdline.txt seem OK");
	if (inittab_state == STATE_NEEDS_FIX &&
	    !repair(fix_inittab, "Trying to fix /etc/inittab", "Fix /etc/inittab failed", "Fix /etc/inittab seem OK"))
		fixed = false;
	// The boot files are left alone from here on: another fixing run may go on.
	end_turn();
	if (!fixed) {
		say("Errors encountered during fixing: exiting");
		return 2;
	}

	if (mode == MODE_FIX) {
		say("*****");
		say("*****  System seems fixed for uart use by user");
		say("*****  But these changes do not take effect until you reboot!!!");
		say("*****");
		return 1;
	}
	reboot_prompt();
	return 1;
}

} // namespace

int main(int argc, char *argv[])
{
	this_program = argc > 0 ? argv[0] : nullptr;
	if (argc < 2)
		usage();

	std::string_view word = argv[1];
	silent = !word.empty() && word.front() == 's';
	if (silent)
		word.remove_prefix(1);
	if (word == "c")
		mode = MODE_CHECK;
	else if (word == "cf")
		mode = MODE_FIX;
	else if (word == "cfr")
		mode = MODE_FIX_REBOOT;
	else
		usage();

	// A fixing run checks and repairs the files with no other fixing run
	// between its check and its repairs.
	if (mode != MODE_CHECK)
		wait_for_turn();
	check_state cmdline_state;
	check_state inittab_state;
	check_uart_available(cmdline_state, inittab_state);
	report(cmdline_state, "/boot/cmdline.txt seems OK", "Looks like /boot/cmdline.txt needs fixing",
	       "Error checking /boot/cmdline.txt");
	report(inittab_state, "/etc/inittab seems OK", "Looks like /etc/inittab needs fixing",
	       "Error checking /etc/inittab");

	if (cmdline_state == STATE_OK && inittab_state == STATE_OK)
		return 0;
	if (cmdline_state == STATE_ERROR || inittab_state == STATE_ERROR)
		return 2;
	if (mode == MODE_CHECK)
		return 1;
	return fix_run(cmdline_state, inittab_state);
}
