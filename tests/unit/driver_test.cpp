// The driver with a command line that the kernel no longer hands over: no
// words at all, not even the program's name.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "uart_setup.h"

namespace {

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream all;
	all << in.rdbuf();
	return all.str();
}

TEST(Driver, NoWordsAtAllShowsTheUsageUnderTheToolsName)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(fds[1], STDERR_FILENO);
		close(fds[0]);
		char *argv[] = {nullptr};
		_exit(real_main(0, argv) == 2 ? 99 : 98); // usage() must not return
	}
	close(fds[1]);
	std::string err;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		err.append(buf, static_cast<std::size_t>(n));
	close(fds[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 2);
	EXPECT_EQ(err, slurp(UART_SETUP_FIXTURES "/usage.txt"));
}

} // namespace
