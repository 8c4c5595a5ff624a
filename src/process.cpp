#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <limits.h>
#include <spawn.h>
#include <string_view>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"

namespace {

// The status by which a shell tells that a process ended by a signal.
constexpr int SIGNAL_STATUS_BASE = 128;

// The signals by which a run is ended from outside.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

constexpr char SHELL[] = "/bin/sh";

volatile std::sig_atomic_t noted;
bool holding;
// The actions the run was started with, put back once the steps are done.
struct sigaction started_with[std::size(ENDING_SIGNALS)];

void note(int sig)
{
	if (noted == 0)
		noted = sig;
}

bool ends_a_run(int sig)
{
	return std::ranges::any_of(ENDING_SIGNALS, [sig](int ending) { return ending == sig; });
}

void set_action(int sig, void (*handler)(int))
{
	struct sigaction action = {};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	// Reads and writes go on after the handler: the step finishes.
	action.sa_flags = SA_RESTART;
	sigaction(sig, &action, nullptr);
}

// Waits for the command, through interrupted waits, then for whatever it
// left running: a shell ended by a hang-up may leave its mv behind, and the
// step's clean-up must not look at the files before that mv is done. The
// tool is their subreaper, so they come back to it as its children.
[[nodiscard]] bool wait_for(pid_t pid, int &status)
{
	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			return false;
	int left;
	while (waitpid(-1, &left, 0) != -1 || errno == EINTR) {
	}
	return true;
}

} // namespace

command_result run_command(const char *command)
{
	// As system() does, the tool ignores Ctrl-C and Ctrl-\ while a command
	// runs, outside the held steps, so that they kill only the command and
	// the tool learns of them from its status. While the signals are held,
	// the handler notes them instead. The command gets the default action
	// of each signal the tool does not ignore (exec resets a handled one).
	struct sigaction old_int = {};
	struct sigaction old_quit = {};
	sigaction(SIGINT, nullptr, &old_int);
	sigaction(SIGQUIT, nullptr, &old_quit);
	sigset_t defaults;
	sigemptyset(&defaults);
	if (old_int.sa_handler != SIG_IGN)
		sigaddset(&defaults, SIGINT);
	if (old_quit.sa_handler != SIG_IGN)
		sigaddset(&defaults, SIGQUIT);
	if (!holding) {
		set_action(SIGINT, SIG_IGN);
		set_action(SIGQUIT, SIG_IGN);
	}
	// The command's orphans are the tool's to wait for (set on each call:
	// a forked process does not inherit it).
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

	char shell[] = "sh";
	char flag[] = "-c";
	char *argv[] = {shell, flag, const_cast<char *>(command), nullptr};
	pid_t pid = 0;
	int status = 0;
	bool ran = posix_spawn(&pid, SHELL, nullptr, &attr, argv, environ) == 0 && wait_for(pid, status);
	posix_spawnattr_destroy(&attr);
	if (!holding) {
		sigaction(SIGINT, &old_int, nullptr);
		sigaction(SIGQUIT, &old_quit, nullptr);
	}

	if (!ran)
		return {false, 0};
	if (WIFSIGNALED(status) && ends_a_run(WTERMSIG(status)))
		return {false, WTERMSIG(status)};
	return {WIFEXITED(status) && WEXITSTATUS(status) == 0, 0};
}

void hold_signals()
{
	for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++) {
		sigaction(ENDING_SIGNALS[i], nullptr, &started_with[i]);
		// A signal the caller ignores (nohup's hang-up) stays ignored.
		if (started_with[i].sa_handler != SIG_IGN)
			set_action(ENDING_SIGNALS[i], note);
	}
	holding = true;
}

void release_signals()
{
	for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++)
		sigaction(ENDING_SIGNALS[i], &started_with[i], nullptr);
	holding = false;
}

int noted_signal()
{
	return noted;
}

void end_by_signal(int sig)
{
	std::fflush(stdout);
	set_action(sig, SIG_DFL);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, sig);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	std::raise(sig);
	// Only reached if the signal could not end the process.
	std::_Exit(SIGNAL_STATUS_BASE + sig);
}

turn_lock::turn_lock(const char *path, bool quiet)
{
	// A second run waits here and then checks the files as the first one
	// left them. A directory that cannot be opened leaves the files to the
	// check, which fails on them.
	char dir[PATH_MAX];
	if (!join(dir, {parent_dir(path)}))
		return;
	fd_ = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd_ == -1)
		return;
	if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
		return;
	if (errno == EWOULDBLOCK && !quiet)
		std::fputs("Waiting for another uart_setup run to finish\n", stderr);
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
