#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status by which a shell tells that a process ended by a signal.
constexpr int SIGNAL_STATUS_BASE = 128;

// The signals by which a run is ended from outside.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
// A command in a group of its own is a background job of the terminal: if it
// read or wrote there, these would stop it, and the run with it, for good.
// Ignored while held, by the tool and so by its commands; never defaulted.
constexpr int TERMINAL_STOPS[] = {SIGTTIN, SIGTTOU};

constexpr char SHELL[] = "/bin/sh";
constexpr char NOTHING_TO_READ[] = "/dev/null";

// How often a step looks again whether its command's group has ended, when
// what the shell left behind is not the tool's to wait for.
constexpr long GROUP_POLL_NS = 5'000'000;

volatile std::sig_atomic_t noted;
bool holding;
bool quiet_signals;
// The command under way while the signals are held, for the handler's line.
const char *volatile running_command;
// The actions the run was started with, put back once the steps are done.
struct sigaction started_with[std::size(ENDING_SIGNALS)];
struct sigaction stops_started_with[std::size(TERMINAL_STOPS)];

// The names of the signals that end a run, for the line that tells of one.
const char *signal_name(int sig)
{
	switch (sig) {
	case SIGHUP:
		return "SIGHUP";
	case SIGINT:
		return "SIGINT";
	case SIGQUIT:
		return "SIGQUIT";
	case SIGTERM:
		return "SIGTERM";
	case SIGPIPE:
		return "SIGPIPE";
	default:
		return "a signal";
	}
}

// Writes text whole from the handler, with write(2) alone, which a handler
// may call, up to its end or, with to_newline, its first newline; a
// failure is not the handler's to mend.
void write_text(const char *text, bool to_newline = false)
{
	std::size_t len = 0;
	while (text[len] != '\0' && !(to_newline && text[len] == '\n'))
		len++;
	while (len > 0) {
		ssize_t put = write(STDERR_FILENO, text, len);
		if (put <= 0)
			return;
		text += put;
		len -= static_cast<std::size_t>(put);
	}
}

void note(int sig)
{
	if (noted != 0)
		return;
	noted = sig;
	// A command may hang (a systemctl waiting on systemd): the user learns
	// at once that the signal came, and what the run waits for.
	const char *command = running_command;
	if (command == nullptr || quiet_signals)
		return;
	int saved = errno;
	write_text(signal_name(sig));
	write_text(": the run stops once this command ends: ");
	write_text(command, true);
	write_text("\n");
	errno = saved;
}

bool ends_a_run(int sig)
{
	return std::ranges::any_of(ENDING_SIGNALS, [sig](int ending) { return ending == sig; });
}

[[nodiscard]] bool set_action(int sig, void (*handler)(int))
{
	struct sigaction action = {};
	action.sa_handler = handler;
	if (sigemptyset(&action.sa_mask) != 0)
		return false;
	// Reads and writes go on after the handler: the step finishes.
	action.sa_flags = SA_RESTART;
	return sigaction(sig, &action, nullptr) == 0;
}

// The spawn attributes and file actions of one command, destroyed with it.
class spawn_setup {
      public:
	spawn_setup()
	    : attr_ok_(posix_spawnattr_init(&attr) == 0), actions_ok_(posix_spawn_file_actions_init(&actions) == 0)
	{
	}
	spawn_setup(const spawn_setup &) = delete;
	spawn_setup &operator=(const spawn_setup &) = delete;
	~spawn_setup()
	{
		if (attr_ok_)
			posix_spawnattr_destroy(&attr);
		if (actions_ok_)
			posix_spawn_file_actions_destroy(&actions);
	}
	[[nodiscard]] bool ready() const { return attr_ok_ && actions_ok_; }

	posix_spawnattr_t attr;
	posix_spawn_file_actions_t actions;

      private:
	bool attr_ok_;
	bool actions_ok_;
};

// The command gets the default action of each ending signal that the tool
// does not ignore (exec resets a handled one, never an ignored one); while
// held, it leads a process group of its own and reads nothing.
[[nodiscard]] bool prepare(spawn_setup &setup, bool own_group)
{
	if (!setup.ready())
		return false;
	sigset_t defaults;
	if (sigemptyset(&defaults) != 0)
		return false;
	for (int sig : ENDING_SIGNALS) {
		struct sigaction now = {};
		if (sigaction(sig, nullptr, &now) != 0)
			return false;
		if (now.sa_handler != SIG_IGN && sigaddset(&defaults, sig) != 0)
			return false;
	}
	short flags = POSIX_SPAWN_SETSIGDEF;
	if (own_group)
		flags |= POSIX_SPAWN_SETPGROUP;
	if (posix_spawnattr_setsigdefault(&setup.attr, &defaults) != 0 ||
	    posix_spawnattr_setflags(&setup.attr, flags) != 0)
		return false;
	if (!own_group)
		return true;
	return posix_spawnattr_setpgroup(&setup.attr, 0) == 0 &&
	       posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, NOTHING_TO_READ, O_RDONLY, 0) == 0;
}

// Waits for the command, through interrupted waits.
[[nodiscard]] bool wait_for(pid_t pid, int &status)
{
	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			return false;
	return true;
}

// Waits until nothing is left of the command's process group: a shell ended
// by a signal may leave its mv behind, and the step's clean-up must not look
// at the files before that mv is done. Where the tool is their subreaper,
// they come back to it as its children; where the kernel refuses that
// (qemu-user does), they go to another, and the tool watches the group
// empty. Only the command's group: a child the tool inherited at its exec
// is none of its business.
void wait_for_group(pid_t group, bool reaper)
{
	int left;
	if (reaper)
		while (waitpid(-group, &left, 0) != -1 || errno == EINTR) {
		}
	const timespec pause = {0, GROUP_POLL_NS};
	while (kill(-group, 0) == 0 || errno == EPERM)
		(void)nanosleep(&pause, nullptr);
}

} // namespace

command_result run_command(const char *command)
{
	// As system() does, the tool ignores Ctrl-C and Ctrl-\ while a command
	// runs, outside the held steps, so that they kill only the command and
	// the tool learns of them from its status. While the signals are held,
	// the handler notes them instead, and they do not reach the command.
	// The command's actions are taken from the tool's before it ignores any.
	spawn_setup setup;
	if (!prepare(setup, holding))
		return {false, 0, -1};
	struct sigaction old_int = {};
	struct sigaction old_quit = {};
	if (!holding) {
		if (sigaction(SIGINT, nullptr, &old_int) != 0 || sigaction(SIGQUIT, nullptr, &old_quit) != 0)
			return {false, 0, -1};
		if (!set_action(SIGINT, SIG_IGN) || !set_action(SIGQUIT, SIG_IGN)) {
			(void)sigaction(SIGINT, &old_int, nullptr);
			return {false, 0, -1};
		}
	}
	// The command's orphans are the tool's to wait for (set on each call:
	// a forked process does not inherit it). Refused, the wait watches the group.
	bool reaper = holding && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
	char shell[] = "sh";
	char flag[] = "-c";
	char *argv[] = {shell, flag, const_cast<char *>(command), nullptr};
	pid_t pid = 0;
	int status = 0;
	running_command = holding ? command : nullptr;
	bool ran = posix_spawn(&pid, SHELL, &setup.actions, &setup.attr, argv, environ) == 0 && wait_for(pid, status);
	if (ran && holding)
		wait_for_group(pid, reaper);
	running_command = nullptr;
	// The actions set before are put back; they were set, so this works.
	if (!holding) {
		(void)sigaction(SIGINT, &old_int, nullptr);
		(void)sigaction(SIGQUIT, &old_quit, nullptr);
	}

	if (!ran)
		return {false, 0, -1};
	if (WIFSIGNALED(status) && ends_a_run(WTERMSIG(status)))
		return {false, WTERMSIG(status), -1};
	if (!WIFEXITED(status))
		return {false, 0, -1};
	return {WEXITSTATUS(status) == 0, 0, WEXITSTATUS(status)};
}

bool hold_signals(bool quiet)
{
	quiet_signals = quiet;
	for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++)
		if (sigaction(ENDING_SIGNALS[i], nullptr, &started_with[i]) != 0)
			return false;
	for (std::size_t i = 0; i < std::size(TERMINAL_STOPS); i++)
		if (sigaction(TERMINAL_STOPS[i], nullptr, &stops_started_with[i]) != 0)
			return false;
	holding = true;
	bool held = true;
	for (std::size_t i = 0; held && i < std::size(ENDING_SIGNALS); i++)
		// A signal the caller ignores (nohup's hang-up) stays ignored.
		if (started_with[i].sa_handler != SIG_IGN)
			held = set_action(ENDING_SIGNALS[i], note);
	for (int sig : TERMINAL_STOPS)
		held = held && set_action(sig, SIG_IGN);
	if (!held)
		release_signals();
	return held;
}

void release_signals()
{
	// The actions the run started with, read by sigaction itself: putting
	// them back cannot fail for a want of rights or of a valid signal.
	for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); i++)
		(void)sigaction(ENDING_SIGNALS[i], &started_with[i], nullptr);
	for (std::size_t i = 0; i < std::size(TERMINAL_STOPS); i++)
		(void)sigaction(TERMINAL_STOPS[i], &stops_started_with[i], nullptr);
	holding = false;
}

int noted_signal()
{
	return noted;
}

void end_by_signal(int sig)
{
	std::fflush(stdout);
	sigset_t only;
	// Where the signal cannot end the process (the action cannot be set, or
	// the tool is the init of a namespace, which ignores it), the status says
	// it as a shell would.
	if (set_action(sig, SIG_DFL) && sigemptyset(&only) == 0 && sigaddset(&only, sig) == 0 &&
	    sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0)
		(void)std::raise(sig);
	std::_Exit(SIGNAL_STATUS_BASE + sig);
}

turn_lock::turn_lock(const char *lock_path, bool quiet)
{
	// A second run waits here and then checks the files as the first one
	// left them. A lock file that cannot be opened (a run without root's
	// rights, whose repairs fail in any case) leaves the run to go on alone.
	fd_ = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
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
	// The lock goes with the descriptor, whatever close says.
	(void)close(fd_);
	fd_ = -1;
}
