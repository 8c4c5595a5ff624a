#include "text.h"

#include <algorithm>
#include <cstring>

std::size_t find_uart(std::string_view text, std::size_t from)
{
	// The name's capital 'A' is rare in boot files, where its 't' is common:
	// looking for that letter first keeps the search at the speed of memchr.
	constexpr std::size_t anchor = UART_DEVICE_NAME.find('A');
	std::size_t at = from + anchor;
	for (;;) {
		at = text.find('A', at);
		if (at == std::string_view::npos)
			return std::string_view::npos;
		std::size_t start = at - anchor;
		if (text.size() - start >= UART_DEVICE_NAME.size() &&
		    std::memcmp(text.data() + start, UART_DEVICE_NAME.data(), UART_DEVICE_NAME.size()) == 0)
			return start;
		at++;
	}
}

bool names_uart(std::string_view text)
{
	return find_uart(text, 0) != std::string_view::npos;
}

void search_start(uart_search &search)
{
	search.tail_len = 0;
	search.found = false;
}

void search_feed(uart_search &search, std::string_view piece)
{
	constexpr std::size_t keep = sizeof search.tail;

	if (search.found || piece.empty())
		return;

	// A match that begins in the tail ends within the piece's first characters.
	if (search.tail_len > 0) {
		char seam[2 * keep];
		std::size_t head = std::min(piece.size(), keep);
		std::memcpy(seam, search.tail, search.tail_len);
		std::memcpy(seam + search.tail_len, piece.data(), head);
		if (names_uart(std::string_view(seam, search.tail_len + head))) {
			search.found = true;
			return;
		}
	}
	if (names_uart(piece)) {
		search.found = true;
		return;
	}

	if (piece.size() >= keep) {
		std::memcpy(search.tail, piece.data() + piece.size() - keep, keep);
		search.tail_len = keep;
		return;
	}
	std::size_t total = search.tail_len + piece.size();
	std::size_t drop = total > keep ? total - keep : 0;
	std::memmove(search.tail, search.tail + drop, search.tail_len - drop);
	std::memcpy(search.tail + search.tail_len - drop, piece.data(), piece.size());
	search.tail_len = total - drop;
}

void table_line_start(table_line &line)
{
	line.started = false;
	line.first = '\0';
	search_start(line.search);
}

void table_line_feed(table_line &line, std::string_view piece)
{
	if (piece.empty())
		return;
	if (!line.started) {
		line.started = true;
		line.first = piece.front();
	}
	search_feed(line.search, piece);
}

bool table_line_active(const table_line &line)
{
	return line.started && line.first != '#' && line.search.found;
}

bool is_active_line(std::string_view line)
{
	return !line.empty() && line.front() != '#' && names_uart(line);
}

std::size_t remove_uart_words(char *text, std::size_t len)
{
	// Each pass removes at least the seven characters of a match, so this ends.
	for (;;) {
		std::size_t match = find_uart(std::string_view(text, len), 0);
		if (match == std::string_view::npos)
			return len;

		std::size_t start = match;
		while (start > 0 && !is_separator(text[start]))
			start--;
		if (is_separator(text[start]))
			start++;

		std::size_t end = match;
		while (end < len && !is_separator(text[end]))
			end++;

		// The separator that ended the word moves down with the rest.
		std::memmove(text + start, text + end, len - end);
		len -= end - start;
	}
}
