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

check_state check_inittab_stream(std::FILE *in)
{
	// A table line is judged whole, so the blocks read need not be lines:
	// the judge carries a line's first character and the end of its text
	// from one block to the next, and memory stays at one buffer.
	char block[LINE_BUFFER_SIZE];
	bool read_any = false;
	bool claimed = false;
	table_line line;
	std::size_t len;

	table_line_start(line);
	while (!claimed && (len = std::fread(block, 1, sizeof block, in)) > 0) {
		read_any = true;
		std::string_view rest(block, len);
		while (!rest.empty()) {
			std::size_t nl = rest.find('\n');
			std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
			table_line_feed(line, rest.substr(0, take));
			rest.remove_prefix(take);
			if (nl != std::string_view::npos) {
				claimed = claimed || table_line_active(line);
				table_line_start(line);
			}
		}
	}
	// A read error after the first block ends the table like its end.
	claimed = claimed || table_line_active(line);

	if (!read_any)
		return STATE_ERROR;
	return claimed ? STATE_NEEDS_FIX : STATE_OK;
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
