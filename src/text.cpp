#include "text.h"

#include <algorithm>
#include <cstring>

std::size_t find_uart(std::string_view text, std::size_t from)
{
	return text.find(UART_DEVICE_NAME, from);
}

bool names_uart(std::string_view text)
{
	return find_uart(text, 0) != std::string_view::npos;
}

namespace {

constexpr std::size_t TAIL_SIZE = sizeof table_judge::tail;

// A name that begins in the line's text fed before ends within the first
// characters of the next.
bool seam_names_uart(const table_judge &judge, std::string_view next)
{
	if (judge.tail_len == 0)
		return false;
	char seam[2 * TAIL_SIZE];
	std::size_t head = std::min(next.size(), TAIL_SIZE);
	std::memcpy(seam, judge.tail, judge.tail_len);
	std::memcpy(seam + judge.tail_len, next.data(), head);
	return names_uart(std::string_view(seam, judge.tail_len + head));
}

// Keeps the last characters of the line's text, tail and part together.
void keep_tail(table_judge &judge, std::string_view part)
{
	if (part.size() >= TAIL_SIZE) {
		std::memcpy(judge.tail, part.data() + part.size() - TAIL_SIZE, TAIL_SIZE);
		judge.tail_len = TAIL_SIZE;
		return;
	}
	std::size_t total = judge.tail_len + part.size();
	std::size_t drop = total > TAIL_SIZE ? total - TAIL_SIZE : 0;
	std::memmove(judge.tail, judge.tail + drop, judge.tail_len - drop);
	std::memcpy(judge.tail + judge.tail_len - drop, part.data(), part.size());
	judge.tail_len = total - drop;
}

} // namespace

void judge_start(table_judge &judge)
{
	judge.in_line = false;
	judge.commented = false;
	judge.tail_len = 0;
}

bool judge_feed(table_judge &judge, std::string_view text)
{
	while (!text.empty()) {
		if (!judge.in_line) {
			judge.in_line = true;
			judge.commented = text.front() == '#';
			judge.tail_len = 0;
		}
		// The current line's text in this piece; a name never holds a newline.
		std::size_t nl = text.find('\n');
		std::string_view part = text.substr(0, nl);
		if (!judge.commented && (seam_names_uart(judge, part) || names_uart(part)))
			return true;
		if (nl == std::string_view::npos) {
			if (!judge.commented)
				keep_tail(judge, part);
			return false;
		}
		judge.in_line = false;
		text.remove_prefix(nl + 1);
	}
	return false;
}

bool judge_line_inactive(const table_judge &judge)
{
	return judge.in_line && judge.commented;
}

std::size_t remove_uart_words(std::span<char> text)
{
	std::size_t len = text.size();
	// Each pass removes at least the seven characters of a match, so this ends.
	for (;;) {
		std::size_t match = find_uart(std::string_view(text.data(), len), 0);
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
		std::memmove(text.data() + start, text.data() + end, len - end);
		len -= end - start;
	}
}
