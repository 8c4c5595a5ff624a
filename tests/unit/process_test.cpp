// The commands run through the shell: which statuses count as success, which
// signals as the end of the run; the end of the process by the interrupt's signal; and the
// lock by which fixing runs take turns.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "process.h"
#include "temp_dir.h"

namespace {

// Runs body in a child, since an interrupt, once seen, stays for the process.
// Returns the child's wait status.
template <typename F> int in_child(F body)
{
	pid_t pid = fork();
	if (pid == 0) {
		body();
		_exit(0);
	}
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

TEST(RunCommand, Table)
{
	struct {
		const char *command;
		bool ok;
		int interrupt;
	} cases[] = {
		{"true\n", true, 0},
		{"exit 1", false, 0},
		{"exit 130", false, 0}, // a status is no signal
		{"kill -INT $$", false, SIGINT},
		{"kill -QUIT $$", false, SIGQUIT},
		{"kill -TERM $$", false, SIGTERM},
		{"kill -HUP $$", false, SIGHUP},
		{"kill -PIPE $$", false, SIGPIPE},
		{"kill -KILL $$", false, 0},
		{"kill -USR1 $$", false, 0},
		{"sh -c 'kill -INT $$'; true", true, 0}, // only the shell's own end counts
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		command_result result = run_command(c.command);
		EXPECT_EQ(result.ok, c.ok);
		EXPECT_EQ(result.signal, c.interrupt);
	}
}

TEST(RunCommand, WaitsForWhatTheShellLeftRunning)
{
	// A shell ended by a hang-up leaves its command behind: the step is over
	// only when that command is, whether the kernel lets the tool be the
	// subreaper of its commands or not (qemu-user refuses it).
	temp_dir dir("uart_setup_orphan");
	ASSERT_FALSE(dir.path.empty());
	std::string done = dir.path + "/done";
	std::string command = "(sleep 0.3; touch '" + done + "') & kill -HUP $$";
	int status = in_child([&] {
		if (!hold_signals(false))
			_exit(2);
		command_result result = run_command(command.c_str());
		_exit(result.signal == SIGHUP && access(done.c_str(), F_OK) == 0 ? 0 : 1);
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunCommand, WhileHeldASignalToTheToolsGroupReachesTheToolAlone)
{
	// As a hang-up or Ctrl-C reaches the terminal's foreground group: the
	// command runs on to its end, and the tool notes the signal.
	for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
		SCOPED_TRACE(sig);
		int status = in_child([sig] {
			if (setpgid(0, 0) != 0 || !hold_signals(false))
				_exit(2);
			std::string command = "kill -" + std::to_string(sig) + " -" + std::to_string(getpgrp()) +
					      " && [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]";
			command_result result = run_command(command.c_str());
			_exit(result.ok && result.signal == 0 && noted_signal() == sig ? 0 : 1);
		});
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0);
	}
}

TEST(RunCommand, WhileHeldTheCommandReadsNothingOfTheToolsInput)
{
	// The tool's standard input holds the reply to its reboot question, as
	// when a script pipes "y" into cfr: a command run while the signals are
	// held reads nothing of it, and the reply stays for the tool.
	int status = in_child([] {
		int input[2];
		if (pipe(input) != 0 || write(input[1], "y\n", 2) != 2 || close(input[1]) != 0 ||
		    dup2(input[0], STDIN_FILENO) != STDIN_FILENO || !hold_signals(false))
			_exit(2);
		command_result result = run_command("read -r reply; [ -z \"$reply\" ]");
		char reply[4] = {};
		bool kept = read(STDIN_FILENO, reply, sizeof reply) == 2 && reply[0] == 'y';
		_exit(result.ok && kept ? 0 : 1);
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

// True when a process of the session is stopped (state T in its stat).
bool session_stopped(pid_t session)
{
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return false;
	bool stopped = false;
	while (const dirent *entry = readdir(proc)) {
		if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
			continue;
		std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
		std::string line;
		std::getline(stat, line);
		// pid (comm) state ppid pgrp session ...
		std::size_t end = line.rfind(')');
		if (end == std::string::npos)
			continue;
		char state = 0;
		long ppid = 0;
		long group = 0;
		long sid = 0;
		if (std::sscanf(line.c_str() + end + 1, " %c %ld %ld %ld", &state, &ppid, &group, &sid) == 4 &&
		    sid == session && state == 'T')
			stopped = true;
	}
	closedir(proc);
	return stopped;
}

TEST(RunCommand, WhileHeldTheCommandMayUseATostopTerminal)
{
	// A command runs in a group of its own, in the background of the
	// terminal: on a terminal set to stop background output (stty tostop),
	// a cp that prints its error, or a command that reads the terminal,
	// would be stopped for good, and the run with it. The tool's process is
	// the terminal's foreground here, as in an ssh session.
	struct {
		const char *name;
		const char *command;
	} cases[] = {
		{"it writes", "echo written"},
		{"it reads", "read -r reply </dev/tty; echo read"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int master = posix_openpt(O_RDWR | O_NOCTTY);
		ASSERT_NE(master, -1);
		ASSERT_EQ(grantpt(master), 0);
		ASSERT_EQ(unlockpt(master), 0);
		std::string terminal = ptsname(master);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			termios settings = {};
			int tty = -1;
			if (setsid() == -1 || (tty = open(terminal.c_str(), O_RDWR)) == -1 ||
			    tcgetattr(tty, &settings) != 0)
				_exit(2);
			settings.c_lflag |= TOSTOP;
			if (tcsetattr(tty, TCSANOW, &settings) != 0 || dup2(tty, STDOUT_FILENO) == -1 ||
			    dup2(tty, STDERR_FILENO) == -1 || !hold_signals(false))
				_exit(2);
			command_result result = run_command(c.command);
			_exit(result.ok ? 0 : 1);
		}
		// Until the run ends, or a process of its session is stopped.
		std::string output;
		int status = 0;
		bool stopped = false;
		pid_t ended = 0;
		while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && !(stopped = session_stopped(pid))) {
			pollfd out = {master, POLLIN, 0};
			char buf[256];
			if (poll(&out, 1, 10) > 0 && (out.revents & POLLIN) != 0) {
				ssize_t n = read(master, buf, sizeof buf);
				if (n > 0)
					output.append(buf, static_cast<std::size_t>(n));
			}
		}
		if (stopped) {
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		close(master);
		EXPECT_FALSE(stopped) << "the command was stopped by the terminal";
		EXPECT_EQ(ended, pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
	}
}

TEST(RunCommand, DoesNotWaitForAChildTheToolInherited)
{
	// As after sh -c 'sleep 600 & exec uart_setup cf': that child is not the
	// tool's to wait for. It waits here until the test lets it go, so that a
	// step that waited for it would never end.
	int status = in_child([] {
		int gate[2];
		if (pipe(gate) != 0)
			_exit(2);
		pid_t inherited = fork();
		if (inherited == 0) {
			char byte;
			close(gate[1]);
			_exit(read(gate[0], &byte, 1) == 1 ? 0 : 3);
		}
		close(gate[0]);
		if (!hold_signals(false))
			_exit(2);
		command_result result = run_command("true");
		release_signals();
		bool freed = write(gate[1], "x", 1) == 1;
		int child = 0;
		bool ended = waitpid(inherited, &child, 0) == inherited && WIFEXITED(child) && WEXITSTATUS(child) == 0;
		_exit(result.ok && freed && ended ? 0 : 1);
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TurnLock, ASecondRunWaitsUntilTheFirstReleases)
{
	temp_dir dir("uart_setup_lock");
	ASSERT_FALSE(dir.path.empty());
	std::string path = dir.path + "/uart_setup.lock";
	int go[2];
	int ready[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(ready), 0);
	// The second run is forked before the first takes the lock, so that it
	// shares no open file with it.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		char byte;
		if (read(go[0], &byte, 1) != 1)
			_exit(1);
		turn_lock second(path.c_str(), true);
		// Reached only once the first run has released its lock.
		_exit(write(ready[1], "x", 1) == 1 ? 0 : 1);
	}
	close(go[0]);
	close(ready[1]);
	{
		turn_lock first(path.c_str(), true);
		ASSERT_EQ(write(go[1], "x", 1), 1);
		// While the first holds the turn, the second gets nowhere.
		pollfd poll_ready = {ready[0], POLLIN, 0};
		EXPECT_EQ(poll(&poll_ready, 1, 300), 0);
		first.release();
		char byte;
		EXPECT_EQ(read(ready[0], &byte, 1), 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(go[1]);
	close(ready[0]);
	// Only its owner may read or write the lock file.
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, S_IRUSR | S_IWUSR);
}

TEST(TurnLock, ALinkAtItsNameIsNotFollowed)
{
	// A link at the lock file's name, to a file that is not there: the lock
	// is not taken through it, and no file is made where it points (an empty
	// /etc/nologin would keep every user but root from logging in).
	temp_dir dir("uart_setup_lock");
	ASSERT_FALSE(dir.path.empty());
	std::string path = dir.path + "/uart_setup.lock";
	std::string target = dir.path + "/nologin";
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
	{
		turn_lock lock(path.c_str(), true);
	}
	struct stat st;
	EXPECT_NE(lstat(target.c_str(), &st), 0);
	EXPECT_EQ(lstat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(HoldSignals, TheFirstIsNotedAndTheRunGoesOn)
{
	int status = in_child([] {
		if (!hold_signals(false))
			_exit(2);
		std::raise(SIGHUP);
		std::raise(SIGTERM);
		// The commands get the default actions all the same.
		command_result killed = run_command("kill -TERM $$");
		command_result interrupted = run_command("kill -INT $$");
		_exit(noted_signal() == SIGHUP && killed.signal == SIGTERM && interrupted.signal == SIGINT ? 0 : 1);
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);

	status = in_child([] {
		if (!hold_signals(false))
			_exit(2);
		release_signals();
		std::raise(SIGTERM);
		_exit(0);
	});
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(HoldSignals, WhatTheCallerIgnoresStaysIgnored)
{
	// As under nohup: the hang-up is ignored before, while held, after, and
	// by the commands.
	int status = in_child([] {
		std::signal(SIGHUP, SIG_IGN);
		if (!hold_signals(false))
			_exit(2);
		std::raise(SIGHUP);
		command_result command = run_command("kill -HUP $$; exit 7");
		release_signals();
		std::raise(SIGHUP);
		_exit(noted_signal() == 0 && !command.ok && command.signal == 0 ? 0 : 1);
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EndBySignal, EndsTheProcessEvenWhereTheSignalWasIgnored)
{
	for (int sig : {SIGINT, SIGQUIT}) {
		SCOPED_TRACE(sig);
		int status = in_child([sig] {
			// No core file from SIGQUIT.
			struct rlimit none = {0, 0};
			setrlimit(RLIMIT_CORE, &none);
			std::signal(sig, SIG_IGN);
			end_by_signal(sig);
		});
		ASSERT_TRUE(WIFSIGNALED(status));
		EXPECT_EQ(WTERMSIG(status), sig);
	}
}

} // namespace
