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

TEST(ReadPiece, AReadErrorIsNoEnd)
{
	temp_dir dir("uart_setup_stream_test");
	// A directory opens, and every read of it fails.
	file_ptr in(std::fopen(dir.path.c_str(), "r"));
	ASSERT_TRUE(in);
	char buf[LINE_BUFFER_SIZE];
	EXPECT_EQ(read_piece(in.get(), buf), 0U);
	EXPECT_TRUE(std::ferror(in.get()));
}

} // namespace
