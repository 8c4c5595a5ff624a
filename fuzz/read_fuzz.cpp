// Reading both boot files from arbitrary bytes: the pieces of the line
// reader, the check of the kernel command line and the check of the table,
// each against a plain reference on the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "property.h"
#include "stream.h"
#include "uart_setup.h"

namespace {

bool names(std::string_view text)
{
	return text.find("ttyAMA0") != std::string_view::npos;
}

// A read stream over the bytes; fmemopen refuses an empty buffer.
std::FILE *open_input(std::string &bytes)
{
	std::FILE *in = bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes.data(), bytes.size(), "r");
	FUZZ_CHECK(in != nullptr);
	return in;
}

// The pieces put back together are the text; each is at most size - 1
// characters, terminated, holds a newline only as its last character, and
// ends at a newline, fills the buffer, or is the last.
void check_pieces(std::string &text, std::size_t size)
{
	std::FILE *in = open_input(text);
	std::vector<char> buf(size);
	std::string joined;
	std::size_t len;
	while ((len = read_piece(in, buf)) > 0) {
		FUZZ_CHECK(len <= size - 1);
		FUZZ_CHECK(buf[len] == '\0');
		std::string_view piece(buf.data(), len);
		FUZZ_CHECK(piece.find('\n') == std::string_view::npos || piece.find('\n') == len - 1);
		joined += piece;
		bool at_newline = piece.back() == '\n';
		bool full = len == size - 1;
		bool last = joined.size() == text.size();
		FUZZ_CHECK(at_newline || full || last);
	}
	FUZZ_CHECK(std::ferror(in) == 0);
	FUZZ_CHECK(joined == text);
	std::fclose(in);
}

// Only the first line counts, and of it at most the first 1023 characters.
check_state cmdline_reference(std::string_view text)
{
	if (text.empty())
		return STATE_ERROR;
	std::size_t nl = text.find('\n');
	std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
	if (len > LINE_BUFFER_SIZE - 1)
		len = LINE_BUFFER_SIZE - 1;
	return names(text.substr(0, len)) ? STATE_NEEDS_FIX : STATE_OK;
}

// Every line judged whole, however long.
check_state inittab_reference(std::string_view text)
{
	if (text.empty())
		return STATE_ERROR;
	while (!text.empty()) {
		std::size_t nl = text.find('\n');
		std::size_t take = nl == std::string_view::npos ? text.size() : nl + 1;
		std::string_view line = text.substr(0, take);
		if (line[0] != '#' && names(line))
			return STATE_NEEDS_FIX;
		text.remove_prefix(take);
	}
	return STATE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);

	check_pieces(text, LINE_BUFFER_SIZE);
	// A small buffer, chosen by the input, puts piece edges everywhere.
	check_pieces(text, 2 + size % 15);

	std::FILE *in = open_input(text);
	FUZZ_CHECK(check_cmdline_stream(in) == cmdline_reference(text));
	std::fclose(in);

	in = open_input(text);
	FUZZ_CHECK(check_inittab_stream(in) == inittab_reference(text));
	std::fclose(in);

	// Small blocks, chosen by the input, put block edges everywhere.
	std::vector<char> block(1 + size % 17);
	in = open_input(text);
	FUZZ_CHECK(check_inittab_blocks(in, block) == inittab_reference(text));
	std::fclose(in);
	return 0;
}
