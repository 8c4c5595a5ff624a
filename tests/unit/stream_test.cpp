// Reading pieces, checking and copying the boot files, on real streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "repair.h"
#include "stream.h"
#include "uart_setup.h"

using namespace std::string_literals;

namespace {

// A read stream over the given bytes; fmemopen's stream can seek, like a file.
struct memory_file {
	std::string bytes;
	std::FILE *f;
	explicit memory_file(std::string text) : bytes(std::move(text))
	{
		// fmemopen refuses a zero-sized buffer; an empty table reads from /dev/null.
		f = bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes.data(), bytes.size(), "r");
	}
	~memory_file() { std::fclose(f); }
	memory_file(const memory_file &) = delete;
	memory_file &operator=(const memory_file &) = delete;
};

std::vector<std::string> pieces_of(const std::string &text, std::size_t size)
{
	memory_file in(text);
	std::vector<std::string> pieces;
	std::vector<char> buf(size);
	std::size_t len;
	while ((len = read_piece(in.f, buf)) > 0) {
		EXPECT_EQ(buf[len], '\0') << "piece not terminated";
		pieces.emplace_back(buf.data(), len);
	}
	EXPECT_FALSE(std::ferror(in.f));
	return pieces;
}

TEST(ReadPiece, Table)
{
	const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
	struct {
		const char *name;
		std::string text;
		std::size_t size;
		std::vector<std::string> pieces;
	} cases[] = {
		{"two lines", "ab\ncd\n", 1024, {"ab\n", "cd\n"}},
		{"no final newline", "ab\ncd", 1024, {"ab\n", "cd"}},
		{"empty lines", "\n\n", 1024, {"\n", "\n"}},
		{"empty", "", 1024, {}},
		{"NUL inside", "a\0b\n\0\n"s, 1024, {"a\0b\n"s, "\0\n"s}},
		{"NUL last, no newline", "ab\0"s, 1024, {"ab\0"s}},
		{"1022 and newline fit", a1022 + "\n", 1024, {a1022 + "\n"}},
		{"1023 leave the newline alone", a1023 + "\nx", 1024, {a1023, "\n", "x"}},
		{"1024 in two pieces", a1024 + "\n", 1024, {a1023, "a\n"}},
		{"small buffer", "abcdefghij\n", 4, {"abc", "def", "ghi", "j\n"}},
		{"small buffer, newline fits exactly", "abc\n", 5, {"abc\n"}},
		{"newlines as data around a full piece", "abc\nabcd", 4, {"abc", "\n", "abc", "d"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(pieces_of(c.text, c.size), c.pieces);
	}
}

TEST(CheckStreams, CommandLineFirstPieceOnly)
{
	const std::string a1016(1016, 'a'), a1017(1017, 'a');
	struct {
		const char *name;
		std::string text;
		check_state state;
	} cases[] = {
		{"claims", "console=ttyAMA0,115200 root=/dev/mmcblk0p2\n", STATE_NEEDS_FIX},
		{"free", "console=tty1 root=/dev/mmcblk0p2\n", STATE_OK},
		{"empty", "", STATE_ERROR},
		{"empty first line", "\nconsole=ttyAMA0\n", STATE_OK},
		{"name ends at 1023", a1016 + "ttyAMA0", STATE_NEEDS_FIX},
		{"name straddles 1023", a1017 + "ttyAMA0", STATE_OK},
		{"name after a NUL", "x\0ttyAMA0\n"s, STATE_NEEDS_FIX},
		{"name on the second line only", "root=/dev/mmcblk0p2\nconsole=ttyAMA0\n", STATE_OK},
		{"no final newline", "console=ttyAMA0", STATE_NEEDS_FIX},
		{"name beyond 1023", std::string(1023, 'a') + "ttyAMA0\n", STATE_OK},
		{"a '#' means nothing", "#console=ttyAMA0\n", STATE_NEEDS_FIX},
		{"name inside a device path", "root=/dev/ttyAMA0p2\n", STATE_NEEDS_FIX},
		{"name as the start of a longer name", "console=ttyAMA01\n", STATE_NEEDS_FIX},
		{"name in another letter case", "console=TTYAMA0 console=ttyama0\n", STATE_OK},
		{"NUL and no name", "abc\0def\n"s, STATE_OK},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		memory_file in(c.text);
		EXPECT_EQ(check_cmdline_stream(in.f), c.state);
	}
}

// Free lines of exactly n bytes in all (n >= 1), the last ending in a newline.
std::string filler(std::size_t n)
{
	std::string text;
	while (text.size() + 100 < n)
		text += std::string(99, 'a') + "\n";
	text += std::string(n - text.size() - 1, 'a') + "\n";
	return text;
}

TEST(CheckStreams, TableLinesJudgedWhole)
{
	const std::string a1023(1023, 'a'), a5000(5000, 'a'), a200k(200000, 'a');
	const std::size_t block = TABLE_BLOCK_SIZE;
	struct {
		const char *name;
		std::string text;
		check_state state;
	} cases[] = {
		{"active", "id:2:initdefault:\nT0:23:respawn:/sbin/getty ttyAMA0\n", STATE_NEEDS_FIX},
		{"commented", "#T0:23:respawn:/sbin/getty ttyAMA0\n", STATE_OK},
		{"empty", "", STATE_ERROR},
		{"newline alone", "\n", STATE_OK},
		{"commented, name far out", "#" + a5000 + "ttyAMA0\n", STATE_OK},
		{"active, name far out", "x" + a5000 + "ttyAMA0\n", STATE_NEEDS_FIX},
		{"active, name across a piece edge", a1023.substr(3) + "ttyAMA0\n", STATE_NEEDS_FIX},
		{"name split by a line end", "tty\nAMA0\n", STATE_OK},
		{"last line active, no newline", "#x\nttyAMA0", STATE_NEEDS_FIX},
		{"'#' after a long line", a5000 + "\n#ttyAMA0\n", STATE_OK},
		{"NUL before the name", "T0\0ttyAMA0\n"s, STATE_NEEDS_FIX},
		{"commented lines before an active one", "#ttyAMA0\n#x ttyAMA0\nid\nT0 ttyAMA0\n", STATE_NEEDS_FIX},
		{"commented lines only", "#ttyAMA0\n#x ttyAMA0 ttyAMA0\n\n", STATE_OK},
		{"line opens before a block edge", filler(block - 3) + "T0 ttyAMA0\n", STATE_NEEDS_FIX},
		{"commented line opens before a block edge", filler(block - 3) + "#T0 ttyAMA0\n", STATE_OK},
		{"line opens at a block edge", filler(block) + "ttyAMA0\n", STATE_NEEDS_FIX},
		{"commented line opens at a block edge", filler(block) + "#ttyAMA0\n", STATE_OK},
		{"name ends at a block edge", filler(block - 10) + "abcttyAMA0xyz\n", STATE_NEEDS_FIX},
		{"name straddles a block edge", filler(block - 5) + "abttyAMA0\n", STATE_NEEDS_FIX},
		{"commented, name straddles a block edge", filler(block - 5) + "#bttyAMA0\n", STATE_OK},
		{"line over three blocks", "x" + a200k + "ttyAMA0\n", STATE_NEEDS_FIX},
		{"commented line over three blocks", "#" + a200k + "ttyAMA0\nid\n", STATE_OK},
		{"active line in the third block", filler(2 * block + 7) + "T0 ttyAMA0", STATE_NEEDS_FIX},
		{"blank before the '#'", "  #T0:23:respawn:/sbin/getty ttyAMA0\n", STATE_NEEDS_FIX},
		{"tab before the '#'", "\t#T0:23:respawn:/sbin/getty ttyAMA0\n", STATE_NEEDS_FIX},
		{"name only in a comment after the entry", "1:2345:respawn:/sbin/getty tty1 # not ttyAMA0\n",
		 STATE_NEEDS_FIX},
		{"name inside another word", "T1:23:respawn:/sbin/getty xttyAMA01\n", STATE_NEEDS_FIX},
		{"name in another letter case", "T0:23:respawn:/sbin/getty TTYAMA0\n", STATE_OK},
		{"active line first, then comments", "T0:23:respawn:/sbin/getty ttyAMA0\n#x\n# ttyAMA0\n",
		 STATE_NEEDS_FIX},
		{"active, name straddles 1023", std::string(1017, 'a') + "ttyAMA0\n", STATE_NEEDS_FIX},
		{"active, '#' at 1024 then the name", a1023 + "#ttyAMA0\n", STATE_NEEDS_FIX},
		{"name one character after a block edge", "#" + std::string(block - 9, 'a') + "\nT0:23:rxttyAMA0\n",
		 STATE_NEEDS_FIX},
		{"commented, name one character after a block edge",
		 "#" + std::string(block - 9, 'a') + "\n#0:23:rxttyAMA0\n", STATE_OK},
		{"active first line, then a line longer than a block", "T0 ttyAMA0\n#" + std::string(70000, 'a') + "\n",
		 STATE_NEEDS_FIX},
	};
	// Small blocks put a block edge at every place of the short rows.
	const std::size_t sizes[] = {1, 2, 3, 7, 8, 64, 1024};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		{
			memory_file in(c.text);
			EXPECT_EQ(check_inittab_stream(in.f), c.state);
		}
		if (c.text.size() > 10000)
			continue;
		for (std::size_t size : sizes) {
			SCOPED_TRACE(size);
			memory_file in(c.text);
			std::vector<char> buf(size);
			EXPECT_EQ(check_inittab_blocks(in.f, buf), c.state);
		}
	}
}

TEST(CheckStreams, ReadErrorsAreErrors)
{
	// Opening a directory for reading succeeds; reading it fails.
	std::FILE *dir = std::fopen("/", "r");
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(check_cmdline_stream(dir), STATE_ERROR);
	std::rewind(dir);
	EXPECT_EQ(check_inittab_stream(dir), STATE_ERROR);
	std::fclose(dir);
}

// A table of one endless line: its start, then 'a' for ever. Counts what it
// hands out, so that a test can tell how far a reader went.
struct endless_line {
	std::string start;
	std::size_t served;
};

ssize_t read_endless(void *cookie, char *buf, std::size_t size)
{
	auto *line = static_cast<endless_line *>(cookie);
	for (std::size_t i = 0; i < size; i++) {
		std::size_t at = line->served + i;
		buf[i] = at < line->start.size() ? line->start[at] : 'a';
	}
	line->served += size;
	return static_cast<ssize_t>(size);
}

TEST(CheckStreams, StopsAtTheVerdictInsideALine)
{
	// The name comes in the line's first kilobyte: the rest is never read.
	endless_line line{"T0:23:respawn:/sbin/getty -L ttyAMA0 ", 0};
	std::FILE *in = fopencookie(&line, "r", {read_endless, nullptr, nullptr, nullptr});
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(check_inittab_stream(in), STATE_NEEDS_FIX);
	EXPECT_LE(line.served, 2 * TABLE_BLOCK_SIZE);
	std::fclose(in);
}

TEST(CloseWritten, TellsWhetherTheBytesWentOut)
{
	file_ptr out(std::tmpfile());
	ASSERT_TRUE(out);
	EXPECT_TRUE(write_all(out.get(), "T0 ttyAMA0\n"));
	EXPECT_TRUE(close_written(out));
	EXPECT_FALSE(out);

	// /dev/full takes the buffered bytes only when they are flushed.
	file_ptr full(std::fopen("/dev/full", "w"));
	ASSERT_TRUE(full);
	EXPECT_TRUE(write_all(full.get(), "T0 ttyAMA0\n"));
	EXPECT_FALSE(close_written(full));
	EXPECT_FALSE(full);
}

std::string copied(const std::string &table, bool *result)
{
	memory_file in(table);
	std::FILE *out = std::tmpfile();
	*result = copy_table(in.f, out);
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
		EXPECT_FALSE(copy_table(in.f, out));
		std::fclose(out);
	}
	// A read that fails.
	{
		std::FILE *dir = std::fopen("/", "r");
		std::FILE *out = std::tmpfile();
		EXPECT_FALSE(copy_table(dir, out));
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
		EXPECT_FALSE(copy_table(in, out));
		std::fclose(in);
		std::fclose(out);
	}
}

} // namespace
