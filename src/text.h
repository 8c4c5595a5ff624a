// The pure text logic of the tool: which text names the UART, which table line
// is active, which command line is only a pointer to another, which getty unit
// claims the UART, and the removal of the words that name the UART. No I/O
// here, so that it can be tested and fuzzed directly. Every text is handled by
// its length: a NUL byte is an ordinary character.
#ifndef UART_SETUP_TEXT_H
#define UART_SETUP_TEXT_H

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <span>
#include <string_view>

#include "uart_setup.h"

// The position of the first of the names that starts at or after from
// (case-sensitive), or std::string_view::npos.
[[nodiscard]] std::size_t find_uart(std::string_view text, std::size_t from, const uart_names &names);

// True when one of the names occurs anywhere in the text.
[[nodiscard]] bool names_uart(std::string_view text, const uart_names &names);

// The judge of the init table's lines, which the check and the repair both
// use. A line is active when its first character is not '#' and it holds a
// name of the UART anywhere: the line is judged whole, in however many pieces
// it comes. The judge keeps the line's first character and its last few
// characters only, so its memory does not grow with the line.
struct table_judge {
	const uart_names *names;
	bool in_line;   // the current line has begun
	bool commented; // ... and its first character is '#'
	std::size_t tail_len;
	char tail[uart_names::MAX_SIZE - 1]; // the current line's last characters
};

void judge_start(table_judge &judge, const uart_names &names);

// Feeds the judge the table's next bytes, which go on from those fed before.
// True as soon as a line is found active: the judge stops there, and what
// follows in text is left unjudged.
[[nodiscard]] bool judge_feed(table_judge &judge, std::string_view text);

// True once the line under way can no longer be found active: it is commented.
[[nodiscard]] bool judge_line_inactive(const table_judge &judge);

// The kernel command line is split at blanks and tabs only: a carriage return
// or a newline is part of the last word.
constexpr bool is_separator(char c)
{
	return c == ' ' || c == '\t';
}

// Removes, in place, every word of text that holds one of the names, and
// returns the new length. Separators are never merged, trimmed or added: the
// separators around a removed word stay.
[[nodiscard]] std::size_t remove_uart_words(std::span<char> text, const uart_names &names);

// The first line of a command line, as the repair writes it: less its words
// that hold a name, and a line left with no character at all written as an
// empty line, which the check reads as free (an empty file it would not).
[[nodiscard]] std::size_t free_first_line(std::span<char> text, const uart_names &names);

// True when the first line of a command line file is the pointer that
// Raspberry Pi OS leaves at the old place once the line has moved.
[[nodiscard]] bool is_pointer_line(std::string_view first_line);

// True when a unit named so, enabled, starts a getty on the UART: a
// serial-getty@, serial-getty<SPEED>@ or getty@ service whose instance holds
// one of the names.
[[nodiscard]] bool unit_claims_uart(std::string_view unit, const uart_names &names);

// True when the name is made only of characters that mean nothing to the
// shell, so that it can stand as it is in a command line.
[[nodiscard]] bool is_plain_unit_name(std::string_view unit);

// Puts the parts one after the other into out, terminated: false, with out
// left empty, when they do not fit. Inline, since it builds the path of every
// file the check opens: a constant part is then copied without a call.
[[nodiscard]] inline bool join(std::span<char> out, std::initializer_list<std::string_view> parts)
{
	std::size_t len = std::accumulate(parts.begin(), parts.end(), std::size_t{0},
					  [](std::size_t sum, std::string_view part) { return sum + part.size(); });
	if (out.empty())
		return false;
	if (len >= out.size()) {
		out[0] = '\0';
		return false;
	}
	std::size_t at = 0;
	for (std::string_view part : parts) {
		// An empty part may have no bytes at all to copy from.
		if (part.empty())
			continue;
		std::memcpy(out.data() + at, part.data(), part.size());
		at += part.size();
	}
	out[at] = '\0';
	return true;
}

// The part of text from at, len characters long at most, cut to the text:
// the tool cuts its texts so, never with substr, whose range check would bring
// the C++ runtime's exceptions into a binary built without them.
[[nodiscard]] constexpr std::string_view slice(std::string_view text, std::size_t at,
					       std::size_t len = std::string_view::npos)
{
	at = at < text.size() ? at : text.size();
	std::size_t left = text.size() - at;
	return {text.data() + at, len < left ? len : left};
}

// The directory part of a path: "/boot" for "/boot/cmdline.txt".
[[nodiscard]] std::string_view parent_dir(std::string_view path);

#endif
