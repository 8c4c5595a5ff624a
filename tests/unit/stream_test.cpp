// The line reader's pieces and the end of a written file, on real streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "memory_file.h"
#include "stream.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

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

// The pieces the descriptor's reader gives for a file of these bytes.
std::vector<std::string> reader_pieces(const std::string &text, bool &failed)
{
	temp_dir dir("uart_setup_stream_test");
	std::string path = dir.path + "/file";
	std::FILE *out = std::fopen(path.c_str(), "w");
	EXPECT_NE(out, nullptr);
	EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
	std::fclose(out);
	fd_owner fd(open(path.c_str(), O_RDONLY));
	piece_reader in(fd.get());
	std::vector<std::string> pieces;
	for (std::string_view piece = in.next(); !piece.empty(); piece = in.next())
		pieces.emplace_back(piece);
	failed = in.failed();
	return pieces;
}

// The reader from the descriptor cuts a file as the stream's line reader
// does with its buffer of a line's size, through its own buffer's refills:
// lines that cross them, long lines, NUL bytes, no final newline.
TEST(PieceReader, AsTheStreamReaderCutsThem)
{
	const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
	std::string many;
	for (int i = 0; i < 700; i++)
		many += std::string(static_cast<std::size_t>(i % 37), 'x') + "\n";
	std::string nuls(3000, '\0');
	nuls += "\nend";
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
		{"two lines", "ab\ncd\n"},
		{"no final newline", "ab\ncd"},
		{"empty", ""},
		{"newline alone", "\n"},
		{"NUL inside", "a\0b\n\0\n"s},
		{"1022 and newline fit", a1022 + "\n"},
		{"1023 leave the newline alone", a1023 + "\nx"},
		{"1024 in two pieces", a1024 + "\n"},
		{"twice 1023, then the newline", a1023 + a1023 + "\n"},
		{"a line longer than the reader's buffer", std::string(5000, 'b') + "\nafter\n"},
		{"many short lines across refills", many},
		{"NUL bytes across refills", nuls},
		{"a long line after short ones", many + std::string(4100, 'c')},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool failed = true;
		EXPECT_EQ(reader_pieces(c.text, failed), pieces_of(c.text, piece_reader::PIECE_SIZE + 1));
		EXPECT_FALSE(failed);
	}
}

TEST(PieceReader, AReadErrorIsNoEnd)
{
	temp_dir dir("uart_setup_stream_test");
	// A directory opens, and every read of it fails.
	fd_owner fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
	piece_reader in(fd.get());
	EXPECT_TRUE(in.next().empty());
	EXPECT_TRUE(in.failed());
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

} // namespace
