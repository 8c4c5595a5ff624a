#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status by which a shell tells that a process ended by a signal.
constexpr int SIGNAL_STATUS_BASE = 128;

} // namespace

command_result run_command(const char *command)
{
	// system() ignores SIGINT and SIGQUIT while it waits, so a Ctrl-C kills
	// only the command. The tool learns of it from the status, and stops.
	int status = std::system(command);
	if (status == -1)
		return {false, 0};
	if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
		return {false, WTERMSIG(status)};
	return {WIFEXITED(status) && WEXITSTATUS(status) == 0, 0};
}

void end_by_signal(int sig)
{
	std::fflush(stdout);
	std::signal(sig, SIG_DFL);
	std::raise(sig);
	// Only reached if the signal could not end the process.
	std::_Exit(SIGNAL_STATUS_BASE + sig);
}

turn_lock::turn_lock(const char *path)
{
	// The kernel command line is rewritten in place, never renamed, so every
	// fixing run locks the same file. A second run waits here and then checks
	// the files as the first one left them. A file that cannot be opened
	// fails the check, and the run repairs nothing.
	fd_ = open(path, O_RDONLY | O_CLOEXEC);
	if (fd_ == -1)
		return;
	while (flock(fd_, LOCK_EX) == -1) {
		if (errno != EINTR) {
			// A file system without locks: go on alone, as before locks.
			release();
			return;
		}
	}
}

void turn_lock::release()
{
	if (fd_ == -1)
		return;
	close(fd_);
	fd_ = -1;
}
