// The check of both boot files. It only reads, and prints nothing.
#include "check.h"

#include <string_view>

#include "stream.h"
#include "text.h"

check_state check_cmdline_stream(std::FILE *in)
{
	char line[LINE_BUFFER_SIZE];

	std::size_t len = read_piece(in, line);
	if (len == 0)
		return STATE_ERROR;
	return names_uart(std::string_view(line, len)) ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_inittab_blocks(std::FILE *in, std::span<char> block)
{
	std::size_t len = std::fread(block.data(), 1, block.size(), in);
	if (len == 0)
		return STATE_ERROR;

	// The verdict is known at the first active line: the rest is not read.
	table_judge judge;
	judge_start(judge);
	do {
		if (judge_feed(judge, std::string_view(block.data(), len)))
			return STATE_NEEDS_FIX;
	} while ((len = std::fread(block.data(), 1, block.size(), in)) > 0);
	// A read error after the first block ends the table like its end.
	return STATE_OK;
}

check_state check_inittab_stream(std::FILE *in)
{
	char block[TABLE_BLOCK_SIZE];
	return check_inittab_blocks(in, block);
}

namespace {

check_state check_file(const char *path, check_state (*check)(std::FILE *))
{
	file_ptr in(std::fopen(path, "r"));
	if (!in)
		return STATE_ERROR;
	return check(in.get());
}

} // namespace

void check_uart_available(check_state &cmdline_state, check_state &inittab_state)
{
	// A failure on the command line never keeps the table from being checked.
	cmdline_state = check_file(CMDLINE_PATH, check_cmdline_stream);
	inittab_state = check_file(INITTAB_PATH, check_inittab_stream);
}
