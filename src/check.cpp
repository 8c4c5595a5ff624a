// The check of both boot files. It only reads, and prints nothing.
#include "check.h"

#include <string_view>

#include "pieces.h"
#include "text.h"

check_state check_cmdline_stream(std::FILE *in)
{
	char line[LINE_BUFFER_SIZE];

	std::size_t len = read_piece(in, line, sizeof line);
	if (len == 0)
		return STATE_ERROR;
	return names_uart(std::string_view(line, len)) ? STATE_NEEDS_FIX : STATE_OK;
}

namespace {

// Judges the whole lines of text, which begins at a line's start and ends
// with a newline: true when one of them claims the UART.
bool lines_claim_uart(std::string_view text)
{
	std::size_t from = 0;
	for (;;) {
		std::size_t match = find_uart(text, from);
		if (match == std::string_view::npos)
			return false;
		std::size_t start = text.rfind('\n', match);
		start = start == std::string_view::npos ? 0 : start + 1;
		std::size_t end = text.find('\n', match) + 1;
		if (is_active_line(std::string_view(text.data() + start, end - start)))
			return true;
		// A commented line: go on after its end.
		from = end;
	}
}

} // namespace

check_state check_inittab_blocks(std::FILE *in, char *block, std::size_t size)
{
	// A table line is judged whole, so the blocks read need not be lines:
	// a line that runs over the end of a block goes to the line judge, which
	// carries its first character and the end of its text to the next block.
	bool read_any = false;
	bool claimed = false;
	table_line line;
	std::size_t len;

	table_line_start(line);
	while (!claimed && (len = std::fread(block, 1, size, in)) > 0) {
		read_any = true;
		std::string_view rest(block, len);

		// The end of the line that the block before left open.
		if (line.started) {
			std::size_t nl = rest.find('\n');
			if (nl == std::string_view::npos) {
				table_line_feed(line, rest);
				continue;
			}
			table_line_feed(line, std::string_view(rest.data(), nl + 1));
			claimed = table_line_active(line);
			table_line_start(line);
			rest.remove_prefix(nl + 1);
		}

		std::size_t last = rest.rfind('\n');
		std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
		claimed = claimed || lines_claim_uart(std::string_view(rest.data(), whole));
		// The start of a line that the next block goes on with.
		table_line_feed(line, std::string_view(rest.data() + whole, rest.size() - whole));
	}
	// A read error after the first block ends the table like its end.
	claimed = claimed || table_line_active(line);

	if (!read_any)
		return STATE_ERROR;
	return claimed ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_inittab_stream(std::FILE *in)
{
	char block[TABLE_BLOCK_SIZE];
	return check_inittab_blocks(in, block, sizeof block);
}

void check_uart_available(check_state &cmdline_state, check_state &inittab_state)
{
	std::FILE *in = std::fopen(CMDLINE_PATH, "r");
	if (in == nullptr) {
		cmdline_state = STATE_ERROR;
	} else {
		cmdline_state = check_cmdline_stream(in);
		std::fclose(in);
	}

	// A failure on the command line never keeps the table from being checked.
	in = std::fopen(INITTAB_PATH, "r");
	if (in == nullptr) {
		inittab_state = STATE_ERROR;
		return;
	}
	inittab_state = check_inittab_stream(in);
	std::fclose(in);
}
