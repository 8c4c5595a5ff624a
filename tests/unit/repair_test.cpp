// The copy of the init table, on real streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "memory_file.h"
#include "repair.h"

using namespace std::string_literals;

namespace {

// Gives back the bytes of the copy and, through result, what copy_table returned, so that a test
// can check the two apart.
std::string copied(const std::string &table, bool *result)
{
	memory_file in(table);
	std::FILE *out = std::tmpfile();
	*result = copy_table(in.f, out, CLASSIC_UART_NAMES);
	std::string bytes;
	// Needed between writing and reading the same stream, and to start from its first byte.
	std::rewind(out);
	int c;
	while ((c = std::fgetc(out)) != EOF)
		bytes += static_cast<char>(c);
	std::fclose(out);
	return bytes;
}

// A line counts as commented only with '#' as its very first character, so "  #T0 ttyAMA0" gets
// another one. The name counts anywhere in an active line, even inside a longer word such as
// xttyAMA01, and the line gets one '#' however often it appears.
TEST(CopyTable, Table)
{
	// Lengths that put the name or a '#' around the 1023rd character. With a1022.substr(2), 1020
	// characters come first and the name takes 1021 to 1027, across that place. After a1023 the
	// '#' is character 1024: it must not pass for the start of a line.
	const std::string a1022(1022, 'a'), a1023(1023, 'a'), a3000(3000, 'a');
	struct {
		const char *name;
		// A std::string, since some rows hold NUL bytes. Those rows need the s suffix: a plain
		// literal would be cut at its first NUL.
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
		// Reset for each row, so a true must come from this row's copy.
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
		// Stops here when the device cannot be opened, as setvbuf and the copy need a stream.
		ASSERT_NE(out, nullptr);
		// With a buffer the short line could wait there and fail only at fclose, after copy_table
		// had returned. It must come before any other use of the stream.
		std::setvbuf(out, nullptr, _IONBF, 0);
		EXPECT_FALSE(copy_table(in.f, out, CLASSIC_UART_NAMES));
		std::fclose(out);
	}
	// A read that fails.
	{
		// Linux lets a directory be opened for reading and fails the read itself, so the error
		// comes up inside copy_table.
		std::FILE *dir = std::fopen("/", "r");
		std::FILE *out = std::tmpfile();
		EXPECT_FALSE(copy_table(dir, out, CLASSIC_UART_NAMES));
		std::fclose(dir);
		std::fclose(out);
	}
	// A long line, judged ahead past the reader's buffer, on a stream that
	// cannot go back.
	{
		// A pipe cannot seek. The name stands after 10000 characters, so the copy has to read far
		// ahead before it knows whether a '#' goes first, and then cannot return to the line's
		// start. It must report that.
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const std::string line = std::string(10000, 'a') + "ttyAMA0\n";
		// The 10008 bytes fit in a Linux pipe's default capacity, so the write does not block
		// although nobody reads yet.
		ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
		// Closed before the copy, or the reader would wait for more instead of seeing the end.
		close(fds[1]);
		std::FILE *in = fdopen(fds[0], "r");
		std::FILE *out = std::tmpfile();
		EXPECT_FALSE(copy_table(in, out, CLASSIC_UART_NAMES));
		std::fclose(in);
		std::fclose(out);
	}
}

// Runs an edit from the bytes given (or no file), and gives what it wrote.
template <typename Edit> std::string edited(const char *before, Edit edit, bool *result)
{
	std::FILE *out = std::tmpfile();
	// No file is a case of its own: the edit gets a null stream, while "" gives it an open stream
	// with nothing in it.
	if (before == nullptr) {
		*result = edit(nullptr, out);
	} else {
		// Lives until the end of this block, so the input stays open for the whole edit and is
		// closed before the output is read back.
		memory_file in(before);
		*result = edit(in.f, out);
	}
	std::string bytes;
	std::rewind(out);
	int c;
	while ((c = std::fgetc(out)) != EOF)
		bytes += static_cast<char>(c);
	std::fclose(out);
	return bytes;
}

// The added line comes under an [all] of its own, even when the file already ends in one.
// Otherwise the file's last section would decide whether it applies: after [pi3] it would do
// nothing on a Pi 4.
TEST(CopyConfigTurnedOn, Table)
{
	uart_port mini = {};
	mini.kind = pins_uart::mini_uart;
	uart_port pi5 = {};
	pi5.pi5 = true;
	pi5.kind = pins_uart::pl011;
	struct {
		const char *name;
		const char *before; // nullptr: no file
		const uart_port &port;
		// A last line without its newline gets one first: "arm_64bit=1" would otherwise run into
		// "[all]".
		std::string after;
	} cases[] = {
		{"no file", nullptr, mini, "[all]\nenable_uart=1\n"},
		{"empty", "", mini, "[all]\nenable_uart=1\n"},
		{"a last line with its newline", "arm_64bit=1\n[all]\n", mini,
		 "arm_64bit=1\n[all]\n[all]\nenable_uart=1\n"},
		{"a last line without", "arm_64bit=1", mini, "arm_64bit=1\n[all]\nenable_uart=1\n"},
		{"the Pi 5's", "[pi5]\n", pi5, "[pi5]\n[all]\ndtparam=uart0=on\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool result = false;
		std::string after = edited(
			c.before, [&](std::FILE *in, std::FILE *out) { return copy_config_turned_on(in, out, c.port); },
			&result);
		EXPECT_TRUE(result);
		EXPECT_EQ(after, c.after);
	}
}

// The last assignment is the one sh leaves in force, so it alone is rewritten, and an earlier
// CONSOLES=ttyS1 stays as it is. Without an assignment a line is added at the end; a commented one
// does not count.
TEST(CopyConsolesFreed, Table)
{
	uart_names names = CLASSIC_UART_NAMES;
	names.add("ttyS1");
	// The 1100 letters name no UART, so the value is kept and just gains double quotes. The row
	// that starts from long_quoted must come out unchanged.
	const std::string long_line = "CONSOLES=" + std::string(1100, 'a') + "\n";
	const std::string long_quoted = "CONSOLES=\"" + std::string(1100, 'a') + "\"\n";
	struct {
		const char *name;
		std::string before;
		bool result;
		std::string after;
	} cases[] = {
		{"no line: one added", "#CONSOLES=\"auto\"\n", true, "#CONSOLES=\"auto\"\nCONSOLES=\"tty0\"\n"},
		{"no line, no newline", "#x", true, "#x\nCONSOLES=\"tty0\"\n"},
		{"empty", "", true, "CONSOLES=\"tty0\"\n"},
		{"the last line alone", "CONSOLES=ttyS1\nx=1\nCONSOLES=auto\ny=2\n", true,
		 "CONSOLES=ttyS1\nx=1\nCONSOLES=\"tty0\"\ny=2\n"},
		{"what follows the value stays", "CONSOLES='ttyS1,115200 tty1' # serial\n", true,
		 "CONSOLES=\"tty1\" # serial\n"},
		// The file is read whole: a long value is a value as any other.
		{"a long line", long_line, true, long_quoted},
		{"a long quoted value", long_quoted, true, long_quoted},
		{"a long line that sets nothing", "# " + std::string(1100, 'a') + "\nCONSOLES=auto\n", true,
		 "# " + std::string(1100, 'a') + "\nCONSOLES=\"tty0\"\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool result = false;
		std::string after = edited(
			c.before.c_str(),
			[&](std::FILE *in, std::FILE *out) {
				// Required by the call but not compared here, as each row is a file that can be
				// followed.
				bool refused = false;
				return copy_consoles_freed(in, out, names, refused);
			},
			&result);
		EXPECT_EQ(result, c.result);
		if (c.result) {
			EXPECT_EQ(after, c.after);
		}
	}
}

} // namespace
