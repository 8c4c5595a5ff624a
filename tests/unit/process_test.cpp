// The commands run through the shell: which statuses count as success, which
// signals as the end of the run; the end of the process by the interrupt's signal; and the
// lock by which fixing runs take turns.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
