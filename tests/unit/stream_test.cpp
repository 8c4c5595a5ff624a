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
#include "uart_setup.h"

using namespace std::string_literals;

namespace {

// The pieces of the bytes, in reads of at most step bytes each.
std::vector<std::string> pieces_of(const std::string &text, std::size_t step)
{
	memory_reads from{text};
	from.step = step;
	file_ptr in(from.stream());
	piece_reader reader(in.get());
	std::vector<std::string> pieces;
	for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next())
		pieces.emplace_back(piece);
	EXPECT_FALSE(reader.failed());
	return pieces;
}

// A line with its newline, or the next 1023 bytes of a longer one, NUL bytes
// and all, however the reads and the reader's blocks cut the file.
TEST(PieceReader, Table)
{
	const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
	std::string many;
	std::vector<std::string> many_lines;
	for (int i = 0; i < 700; i++) {
		many_lines.push_back(std::string(static_cast<std::size_t>(i % 37), 'x') + "\n");
		many += many_lines.back();
	}
	struct {
		const char *name;
		std::string text;
		std::vector<std::string> pieces;
	} cases[] = {
		{"two lines", "ab\ncd\n", {"ab\n", "cd\n"}},
		{"no final newline", "ab\ncd", {"ab\n", "cd"}},
		{"empty lines", "\n\n", {"\n", "\n"}},
		{"empty", "", {}},
		{"NUL inside", "a\0b\n\0\n"s, {"a\0b\n"s, "\0\n"s}},
		{"NUL last, no newline", "ab\0"s, {"ab\0"s}},
		{"1022 and newline fit", a1022 + "\n", {a1022 + "\n"}},
		{"1023 leave the newline alone", a1023 + "\nx", {a1023, "\n", "x"}},
		{"1024 in two pieces", a1024 + "\n", {a1023, "a\n"}},
		{"twice 1023, then the newline", a1023 + a1023 + "\n", {a1023, a1023, "\n"}},
		{"a line longer than the reader's buffer",
		 std::string(5000, 'b') + "\nafter\n",
		 {a1023.substr(0, 0) + std::string(1023, 'b'), std::string(1023, 'b'), std::string(1023, 'b'),
		  std::string(1023, 'b'), std::string(908, 'b') + "\n", "after\n"}},
		{"many short lines across refills", many, many_lines},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (std::size_t step : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
			SCOPED_TRACE(step);
			EXPECT_EQ(pieces_of(c.text, step), c.pieces);
		}
	}
}

TEST(PieceReader, AReadErrorGivesNoPiece)
{
	temp_dir dir("uart_setup_stream_test");
	// A directory opens, and every read of it fails.
	file_ptr in(std::fopen(dir.path.c_str(), "r"));
	ASSERT_TRUE(in);
	piece_reader reader(in.get());
	EXPECT_TRUE(reader.next().empty());
	EXPECT_TRUE(reader.failed());

	// Part of a line, then EIO, as a failing SD card gives it.
	memory_reads from{"whole line\npart of a line", true};
	file_ptr part(from.stream());
	piece_reader cut(part.get());
	EXPECT_EQ(cut.next(), "whole line\n");
	EXPECT_TRUE(cut.next().empty());
	EXPECT_TRUE(cut.failed());
}

// Back to a place told before, wherever the reader has read to since; the
// next byte; the rest as it is.
TEST(PieceReader, TellSeekPeekAndTheRest)
{
	std::string text = "first\n" + std::string(9000, 'c') + "\nlast";
	memory_file in(text);
	piece_reader reader(in.f);
	EXPECT_EQ(reader.next(), "first\n");
	long at = reader.tell();
	EXPECT_EQ(at, 6);
	EXPECT_EQ(reader.peek(), 'c');
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(reader.next().size(), 1023U);
	ASSERT_TRUE(reader.seek(at));
	EXPECT_EQ(reader.next(), std::string(1023, 'c'));
	file_ptr out(std::tmpfile());
	ASSERT_TRUE(reader.copy_rest(out.get()));
	std::rewind(out.get());
	std::string rest;
	int c;
	while ((c = std::fgetc(out.get())) != EOF)
		rest += static_cast<char>(c);
	EXPECT_EQ(rest, std::string(9000 - 1023, 'c') + "\nlast");
	EXPECT_EQ(reader.peek(), EOF);
}

} // namespace
