// The pure text logic of the tool: which text names the UART, which table line
// is active, and the removal of the words that name the UART. No I/O here, so
// that it can be tested and fuzzed directly. Every text is handled by its
// length: a NUL byte is an ordinary character.
#ifndef UART_SETUP_TEXT_H
#define UART_SETUP_TEXT_H

#include <cstddef>
#include <string_view>

#include "uart_setup.h"

// The position of the first "ttyAMA0" that starts at or after from
// (case-sensitive), or std::string_view::npos.
std::size_t find_uart(std::string_view text, std::size_t from);

// True when "ttyAMA0" occurs anywhere in the text.
bool names_uart(std::string_view text);

// A search for "ttyAMA0" over text that arrives in pieces; a name split
// between two pieces is found as well. It keeps only the last characters that
// could begin a match, so its memory does not grow with the text.
struct uart_search {
	char tail[UART_DEVICE_NAME.size() - 1];
	std::size_t tail_len;
	bool found;
};
void search_start(uart_search &search);
void search_feed(uart_search &search, std::string_view piece);

// One line of the init table, judged whole however many pieces it arrives in:
// it is active when its first character is not '#' and it names the UART.
struct table_line {
	bool started;
	char first;
	uart_search search;
};
void table_line_start(table_line &line);
void table_line_feed(table_line &line, std::string_view piece);
bool table_line_active(const table_line &line);

// The same rule for a line that is at hand whole.
bool is_active_line(std::string_view line);

// Space and tab are the only separators of the kernel command line.
constexpr bool is_separator(char c)
{
	return c == ' ' || c == '\t';
}

// Removes, in place, every word of text[0..len) that holds "ttyAMA0", and
// returns the new length. Separators are never merged, trimmed or added: the
// separators around a removed word stay, and a newline or carriage return is
// part of the last word.
std::size_t remove_uart_words(char *text, std::size_t len);

#endif
