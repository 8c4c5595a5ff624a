// The pure text logic of the tool: which text names the UART, which table line
// is active, and the removal of the words that name the UART. No I/O here, so
// that it can be tested and fuzzed directly. Every text is handled by its
// length: a NUL byte is an ordinary character.
#ifndef UART_SETUP_TEXT_H
#define UART_SETUP_TEXT_H

#include <cstddef>
#include <span>
#include <string_view>

#include "uart_setup.h"

// The position of the first "ttyAMA0" that starts at or after from
// (case-sensitive), or std::string_view::npos.
[[nodiscard]] std::size_t find_uart(std::string_view text, std::size_t from);

// True when "ttyAMA0" occurs anywhere in the text.
[[nodiscard]] bool names_uart(std::string_view text);

// The judge of the init table's lines, which the check and the repair both
// use. A line is active when its first character is not '#' and it holds
// "ttyAMA0" anywhere: the line is judged whole, in however many pieces it
// comes. The judge keeps the line's first character and its last few
// characters only, so its memory does not grow with the line.
struct table_judge {
	bool in_line;   // the current line has begun
	bool commented; // ... and its first character is '#'
	std::size_t tail_len;
	char tail[UART_DEVICE_NAME.size() - 1]; // the current line's last characters
};

// Sets the judge at the start of a line.
void judge_start(table_judge &judge);

// Feeds the judge the table's next bytes, which go on from those fed before.
// True as soon as a line is found active: the judge stops there, and what
// follows in text is left unjudged.
[[nodiscard]] bool judge_feed(table_judge &judge, std::string_view text);

// True once the line under way can no longer be found active: it is commented.
[[nodiscard]] bool judge_line_inactive(const table_judge &judge);

// Space and tab are the only separators of the kernel command line.
constexpr bool is_separator(char c)
{
	return c == ' ' || c == '\t';
}

// Removes, in place, every word of text that holds "ttyAMA0", and returns the
// new length. Separators are never merged, trimmed or added: the separators
// around a removed word stay, and a newline or carriage return is part of the
// last word.
[[nodiscard]] std::size_t remove_uart_words(std::span<char> text);

#endif
