// The driver: the command line, the usage screen, the check's report and
// verdict, the repairs and the reboot prompt. The only part of the tool that
// prints status lines.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "process.h"
#include "repair.h"
#include "text.h"
#include "uart_setup.h"

namespace {

// Shown in the usage screen when the process was given no name at all.
constexpr char DEFAULT_NAME[] = "uart_setup";

// A reply is read at most 31 characters at a time, and each piece is judged
// by its first character: the rest of a long line counts as another reply.
constexpr std::size_t ANSWER_BUFFER_SIZE = 32;
// A status or repair line: its text and a subject's path.
constexpr std::size_t LINE_ROOM = 256;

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

// A line about a subject, which its path names: put together first, since
// a check prints one for each subject, and puts costs less than printf.
void say_about(const char *before, const char *path, const char *after)
{
	if (silent)
		return;
	char line[LINE_ROOM];
	if (join(line, {before, path, after}))
		std::puts(line);
	else
		std::printf("%s%s%s\n", before, path, after);
}

void report(const subject &what, check_state state)
{
	switch (state) {
	case STATE_OK:
		say_about("", what.path, " seems OK");
		break;
	case STATE_NEEDS_FIX:
		say_about("Looks like ", what.path, " needs fixing");
		break;
	case STATE_ERROR:
		say_about("Error checking ", what.path, "");
		break;
	}
}

// The states of a run's subjects, in their order.
using run_states = check_state[MAX_SUBJECTS];

// 0 when every subject leaves the UART free, 2 when one could not be
// checked, 1 when one claims it.
int verdict(const run_subjects &run, const run_states &states)
{
	bool free = true;
	for (std::size_t i = 0; i < run.count; i++) {
		if (states[i] == STATE_ERROR)
			return 2;
		if (states[i] != STATE_OK)
			free = false;
	}
	return free ? 0 : 1;
}

// After a failed repair's lines, the one that says why, unless the repair
// has said it itself: the file, the step and the system's reason.
void say_why(const subject &what, const repair_outcome &outcome)
{
	if (silent || outcome.explained)
		return;
	// The lines of standard output come first, wherever both streams go.
	std::fflush(stdout);
	switch (outcome.end) {
	case repair_end::changed:
	case repair_end::held:
		say_not_replaced(what.path, outcome.end);
		return;
	case repair_end::refused:
	case repair_end::failed:
		break;
	case repair_end::done:
	case repair_end::stopped:
		return;
	}
	const char *about = outcome.about[0] != '\0' ? outcome.about : what.path;
	if (outcome.reason != nullptr)
		std::fprintf(stderr, "%s: %s: %s\n", about, outcome.step, outcome.reason);
	else if (outcome.error != 0)
		std::fprintf(stderr, "%s: %s: %s\n", about, outcome.step, std::strerror(outcome.error));
	else if (outcome.status > 0)
		std::fprintf(stderr, "%s: %s: the command exited with status %d\n", about, outcome.step,
			     outcome.status);
	else if (outcome.status < 0)
		std::fprintf(stderr, "%s: %s: the command could not be run to its end\n", about, outcome.step);
	else
		std::fprintf(stderr, "%s: %s: failed\n", about, outcome.step);
}

// Runs one repair with its report; true when the subject has been repaired.
[[nodiscard]] bool repair(const subject &what, const run_context &context)
{
	say_about("Trying to fix ", what.path, "");
	// The line must be out before anything the repair's commands print.
	if (!silent)
		std::fflush(stdout);
	repair_outcome outcome = what.kind->fix(what.path, context);
	int stop_signal = outcome.signal != 0 ? outcome.signal : noted_signal();
	bool fixed = outcome.end == repair_end::done;
	if (fixed) {
		say_about("Fix ", what.path, " seem OK");
	} else {
		say_about("Fix ", what.path, " failed");
		say("Did you forget to run this command in 'sudo' mode??");
		say_why(what, outcome);
	}
	// Ctrl-C during one of the repair's commands, or a signal noted during
	// the repair, stops the whole run: no later repair, no later command.
	if (stop_signal != 0)
		end_by_signal(stop_signal);
	return fixed;
}

// The reboot's commands; the reboot itself is the system's business, so
// only an interrupt is looked at.
void run_for_reboot(const char *command)
{
	command_result result = run_command(command);
	if (result.signal != 0)
		end_by_signal(result.signal);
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

// The repairs that the check asked for, in the subjects' order; a failure
// does not keep a later subject from being repaired. True when all worked.
[[nodiscard]] bool repair_all(const run_subjects &run, const run_context &context, const run_states &states)
{
	bool fixed = true;
	for (std::size_t i = 0; i < run.count; i++) {
		if (states[i] != STATE_NEEDS_FIX)
			continue;
		// A signal noted since the last step: no repair begins.
		if (int sig = noted_signal())
			end_by_signal(sig);
		if (!repair(run.list[i], context))
			fixed = false;
	}
	return fixed;
}

// On a board, the last line of the report names the device of the pins'
// port, which the user opens once it is free.
void name_the_port(const run_context &context)
{
	if (context.port.known)
		say_about("The serial port on GPIO 14 and 15 is /dev/", context.port.tty, "");
}

// The end of a fixing run whose repairs have been made.
int finish_fix_run(bool fixed, const run_context &context)
{
	if (!fixed) {
		say("Errors encountered during fixing: exiting");
		name_the_port(context);
		return 2;
	}
	if (mode == MODE_FIX) {
		say("*****");
		say("*****  System seems fixed for uart use by user");
		say("*****  But these changes do not take effect until you reboot!!!");
		say("*****");
		name_the_port(context);
		return 1;
	}
	name_the_port(context);
	reboot_prompt();
	return 1;
}

void read_command_line(int argc, char *argv[])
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
	// Further words are ignored, but one that looks like an option is a
	// mistake (uart_setup cf --dry-run): nothing is read or changed then.
	for (int i = 2; i < argc; i++)
		if (argv[i][0] == '-')
			usage();
}

void check_and_report(const run_subjects &run, const run_context &context, run_states &states)
{
	check_uart_available(run, context, states);
	for (std::size_t i = 0; i < run.count; i++)
		report(run.list[i], states[i]);
}

} // namespace

int real_main(int argc, char *argv[])
{
	read_command_line(argc, argv);
	run_context context;
	run_states states;

	if (mode == MODE_CHECK) {
		learn_context(context);
		const run_subjects run = find_subjects(context);
		check_and_report(run, context, states);
		name_the_port(context);
		return verdict(run, states);
	}

	// A fixing run checks and repairs with no other fixing run between its
	// look at the system and its repairs, and nothing from outside ends it
	// in between; the boot files are left alone after them.
	turn_lock turn(LOCK_PATH, silent);
	if (!hold_signals(silent)) {
		std::fputs("The signals that end a run cannot be held: nothing checked or changed\n", stderr);
		return 2;
	}
	learn_context(context);
	const run_subjects run = find_subjects(context);
	check_and_report(run, context, states);
	int found = verdict(run, states);
	bool fixed = found == 1 && repair_all(run, context, states);
	turn.release();
	if (int sig = noted_signal())
		end_by_signal(sig);
	release_signals();
	if (found != 1) {
		name_the_port(context);
		return found;
	}
	return finish_fix_run(fixed, context);
}
