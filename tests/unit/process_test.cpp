// The commands run through the shell: which statuses count as success, which
// as an interrupt; and the end of the process by the interrupt's signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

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
		{"kill -TERM $$", false, 0},
		{"kill -KILL $$", false, 0},
		{"sh -c 'kill -INT $$'; true", true, 0}, // only the shell's own end counts
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		int status = in_child([&] {
			bool ok = run_command(c.command);
			_exit((ok ? 100 : 0) + command_interrupt());
		});
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), (c.ok ? 100 : 0) + c.interrupt);
	}
}

TEST(RunCommand, TheFirstInterruptIsKept)
{
	int status = in_child([] {
		run_unchecked("kill -QUIT $$");
		run_unchecked("kill -INT $$");
		_exit(command_interrupt());
	});
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), SIGQUIT);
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
