// The copy of the init table, on real streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "memory_file.h"
#include "repair.h"

using namespace std::string_literals;

namespace {

std::string copied(const std::string &table, bool *result)
{
	memory_file in(table);
	std::FILE *out = std::tmpfile();
	*result = copy_table(in.f, out, CLASSIC_UART_NAMES);
	std::string bytes;
	std::rewind(out);
	int c;
	while ((c = std::fgetc(out)) != EOF)
		bytes += static_cast<char>(c);
	std::fclose(out);
	return bytes;
}

TEST(CopyTable, Table)
{
	const std::string a1022(1022, 'a'), a1023(1023, 'a'), a3000(3000, 'a');
	struct {
		const char *name;
		std::string before;
		std::string after;
	} cases[] = {
		{"getty line", "T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n",
		 "#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n"},
		{"commented line unchanged", "#T0:23:respawn:/sbin/getty -L ttyAMA0\n",
		 "#T0:23:respawn:/sbin/getty -L ttyAMA0\n"},
		{"blank before the '#'", "  #T0 ttyAMA0\n", "#  #T0 ttyAMA0\n"},
		{"no name", "id:2:initdefault:\n", "id:2:initdefault:\n"},
		{"last line without newline", "x\nT0 ttyAMA0", "x\n#T0 ttyAMA0"},
		{"last free line without newline", "x\nT0 tty1", "x\nT0 tty1"},
		{"CR kept", "T0 ttyAMA0\r\nid\r\n", "#T0 ttyAMA0\r\nid\r\n"},
		{"name twice gets one '#'", "T0 ttyAMA0 ttyAMA0\n", "#T0 ttyAMA0 ttyAMA0\n"},
		{"empty", "", ""},
		{"NUL kept, line judged past it", "T0\0ttyAMA0\nx\0y\n"s, "#T0\0ttyAMA0\nx\0y\n"s},
		{"name past the first piece", a1022 + "ttyAMA0\n", "#" + a1022 + "ttyAMA0\n"},
		{"1023 then newline", a1022 + "T\n", a1022 + "T\n"},
		{"1023 then newline, active", "ttyAMA0" + a1022.substr(6) + "\n", "#ttyAMA0" + a1022.substr(6) + "\n"},
		{"long active line, one '#' at its start", "x" + a3000 + "ttyAMA0\nid\n",
		 "#x" + a3000 + "ttyAMA0\nid\n"},
		{"long commented line untouched", "#" + a3000 + "ttyAMA0\n", "#" + a3000 + "ttyAMA0\n"},
		{"'#' at character 1024 of an active line", a1023 + "#ttyAMA0\n", "#" + a1023 + "#ttyAMA0\n"},
		{"name across the 1023rd character", a1022.substr(2) + "ttyAMA0\n",
		 "#" + a1022.substr(2) + "ttyAMA0\n"},
		{"long last line, no newline", "y\n" + a3000 + "ttyAMA0", "y\n#" + a3000 + "ttyAMA0"},
		{"long free line between active ones", "ttyAMA0\n" + a3000 + "\nttyAMA0\n",
		 "#ttyAMA0\n" + a3000 + "\n#ttyAMA0\n"},
		{"blank before the '#', then a commented line", "  #T0 ttyAMA0\n#T1 ttyAMA0\n",
		 "#  #T0 ttyAMA0\n#T1 ttyAMA0\n"},
		{"name after a later '#'", "1:2345:respawn:/sbin/getty tty1 # ttyAMA0\n",
		 "#1:2345:respawn:/sbin/getty tty1 # ttyAMA0\n"},
		{"several active lines, each one '#'", "T0 ttyAMA0 ttyAMA0\nid\nT1 xttyAMA01\n",
		 "#T0 ttyAMA0 ttyAMA0\nid\n#T1 xttyAMA01\n"},
		{"CR and NUL kept", "id\0x\r\nT0\0ttyAMA0\r\n"s, "id\0x\r\n#T0\0ttyAMA0\r\n"s},
		{"long commented line, then an active one", "#" + a3000 + "ttyAMA0\nT0 ttyAMA0\n",
		 "#" + a3000 + "ttyAMA0\n#T0 ttyAMA0\n"},
		{"1022 and a newline, then an active line", a1022 + "\nT0 ttyAMA0\n", a1022 + "\n#T0 ttyAMA0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool result = false;
		EXPECT_EQ(copied(c.before, &result), c.after);
		EXPECT_TRUE(result);
	}
}

TEST(CopyTable, FailuresAreReported)
{
	// A write that fails at once: an unbuffered stream on /dev/full.
	{
		memory_file in("T0 ttyAMA0\n");
		std::FILE *out = std::fopen("/dev/full", "w");
		ASSERT_NE(out, nullptr);
		std::setvbuf(out, nullptr, _IONBF, 0);
		EXPECT_FALSE(copy_table(in.f, out, CLASSIC_UART_NAMES));
		std::fclose(out);
	}
	// A read that fails.
	{
		std::FILE *dir = std::fopen("/", "r");
		std::FILE *out = std::tmpfile();
		EXPECT_FALSE(copy_table(dir, out, CLASSIC_UART_NAMES));
		std::fclose(dir);
		std::fclose(out);
	}
	// A long line, judged ahead, on a stream that cannot go back.
	{
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const std::string line = std::string(2000, 'a') + "ttyAMA0\n";
		ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
		close(fds[1]);
		std::FILE *in = fdopen(fds[0], "r");
		std::FILE *out = std::tmpfile();
		EXPECT_FALSE(copy_table(in, out, CLASSIC_UART_NAMES));
		std::fclose(in);
		std::fclose(out);
	}
}

} // namespace
