#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "uart_setup.h"

namespace {

// The status by which a shell tells that a process ended by a signal.
constexpr int SIGNAL_STATUS_BASE = 128;

int interrupt;
int turn_fd = -1;

} // namespace

bool run_command(const char *command)
{
	// system() ignores SIGINT and SIGQUIT while it waits, so a Ctrl-C kills
	// only the command. The tool learns of it from the status, and stops.
	int status = std::system(command);
	if (status == -1)
		return false;
	if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
		if (interrupt == 0)
			interrupt = WTERMSIG(status);
		return false;
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_unchecked(const char *command)
{
	static_cast<void>(run_command(command));
}

int command_interrupt()
{
	return interrupt;
}

void end_by_signal(int sig)
{
	std::fflush(stdout);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
	// Only reached if the signal could not end the process.
	std::_Exit(SIGNAL_STATUS_BASE + sig);
}

void wait_for_turn()
{
	// The kernel command line is rewritten in place, never renamed, so every
	// fixing run locks the same file. A second run waits here and then checks
	// the files as the first one left them. A file that cannot be opened
	// fails the check, and the run repairs nothing.
	turn_fd = open(CMDLINE_PATH, O_RDONLY | O_CLOEXEC);
	if (turn_fd == -1)
		return;
	while (flock(turn_fd, LOCK_EX) == -1) {
		if (errno != EINTR) {
			// A file system without locks: go on alone, as before locks.
			close(turn_fd);
			turn_fd = -1;
			return;
		}
	}
}

void end_turn()
{
	if (turn_fd == -1)
		return;
	close(turn_fd);
	turn_fd = -1;
}
