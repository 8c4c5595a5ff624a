#include "consoles.h"

#include <cstring>

#include "text.h"

namespace {

constexpr std::string_view ASSIGN = "CONSOLES=";
constexpr std::string_view NAME = "CONSOLES";
constexpr std::string_view EXPORT = "export";
constexpr std::string_view AUTO = "auto";
constexpr std::string_view FIRST_SCREEN = "tty0";
// What sh would read as more than a plain value.
constexpr std::string_view SPECIAL = "$`\\;&|<>";

bool is_blank(char c)
{
	// A carriage return of a file written elsewhere ends a value too.
	return c == ' ' || c == '\t' || c == '\r';
}

bool is_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skip_blanks(std::string_view line, std::size_t at)
{
	while (at < line.size() && is_blank(line[at]))
		at++;
	return at;
}

// The value of a plain assignment of CONSOLES on this line (its newline
// left out); false for any other line.
bool plain_assignment(std::string_view line, std::string_view &value, std::size_t &at, std::size_t &end)
{
	std::size_t i = skip_blanks(line, 0);
	std::string_view rest = slice(line, i);
	if (rest.starts_with(EXPORT) && rest.size() > EXPORT.size() && is_blank(rest[EXPORT.size()])) {
		i = skip_blanks(line, i + EXPORT.size());
		rest = slice(line, i);
	}
	if (!rest.starts_with(ASSIGN))
		return false;
	at = i + ASSIGN.size();
	if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
		std::size_t close = line.find(line[at], at + 1);
		if (close == std::string_view::npos)
			return false;
		value = slice(line, at + 1, close - at - 1);
		end = close + 1;
	} else {
		end = at;
		while (end < line.size() && !is_blank(line[end]))
			end++;
		value = slice(line, at, end - at);
		if (value.find_first_of("\"'()") != std::string_view::npos)
			return false;
	}
	if (value.find_first_of(SPECIAL) != std::string_view::npos)
		return false;
	// Only blanks may follow, then a comment: a '#' right after the value
	// would be part of it.
	std::size_t after = skip_blanks(line, end);
	return after == line.size() || (after > end && line[after] == '#');
}

// The state that sh's reading of a line leaves for the next: inside a quote
// that runs on, or after a backslash that joins the lines.
struct sh_state {
	char quote;
	bool continued;
};

bool mentions_at(std::string_view line, std::size_t i)
{
	return slice(line, i).starts_with(NAME) && (i == 0 || !is_name_char(line[i - 1])) &&
	       (i + NAME.size() == line.size() || !is_name_char(line[i + NAME.size()]));
}

// Reads character i of a line inside a quote: true when it names CONSOLES;
// i moves past an escaped character.
bool quoted_char(sh_state &state, std::string_view line, std::size_t &i)
{
	char c = line[i];
	if (c == state.quote) {
		state.quote = 0;
		return false;
	}
	if (state.quote == '"' && c == '\\') {
		i++;
		return false;
	}
	return mentions_at(line, i);
}

// Reads one line (its newline included) as sh does, for its quotes and
// comments: true when it names CONSOLES outside a comment.
bool scan_line(sh_state &state, std::string_view line)
{
	bool mentions = false;
	bool word_start = !state.continued;
	state.continued = false;
	for (std::size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (state.quote != 0) {
			mentions = quoted_char(state, line, i) || mentions;
			continue;
		}
		if (c == '#' && word_start)
			break;
		if (c == '\\') {
			state.continued = i + 2 == line.size() && line[i + 1] == '\n';
			i++;
			word_start = false;
			continue;
		}
		if (c == '\'' || c == '"') {
			state.quote = c;
			word_start = false;
			continue;
		}
		mentions = mentions || mentions_at(line, i);
		word_start = is_blank(c) || std::strchr(";&|()<>\n", c) != nullptr;
	}
	return mentions;
}

} // namespace

consoles_setting read_consoles(std::string_view text)
{
	consoles_setting setting = {};
	sh_state state = {};
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t nl = text.find('\n', start);
		std::size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
		std::string_view line = slice(text, start, stop - start);
		std::string_view bare = line.ends_with('\n') ? slice(line, 0, line.size() - 1) : line;
		std::string_view value;
		std::size_t at = 0;
		std::size_t end = 0;
		if (state.quote == 0 && !state.continued && plain_assignment(bare, value, at, end)) {
			setting.assigned = true;
			setting.value = value;
			setting.at = start + at;
			setting.end = start + end;
		} else if (scan_line(state, line) && setting.unjudged == nullptr) {
			setting.unjudged = state.quote != 0 || state.continued
						   ? "a quoted value or a line that runs on to the next"
						   : "more than CONSOLES=VALUE on a line of its own";
		}
		start = stop;
	}
	// A quote never closed holds whatever follows it.
	if (state.quote != 0 && setting.unjudged == nullptr)
		setting.unjudged = "a quote that is never closed";
	return setting;
}

bool consoles_claim(std::string_view value, const uart_names &names)
{
	std::size_t first = value.find_first_not_of(" \t");
	if (first == std::string_view::npos)
		return true;
	std::size_t last = value.find_last_not_of(" \t");
	return slice(value, first, last - first + 1) == AUTO || names_uart(value, names);
}

std::size_t consoles_freed(std::string_view value, const uart_names &names, std::span<char> out)
{
	std::size_t len = 0;
	auto put = [&](std::string_view word) {
		std::size_t need = (len > 0 ? 1 : 0) + word.size();
		if (len + need >= out.size())
			return false;
		if (len > 0)
			out[len++] = ' ';
		std::memcpy(out.data() + len, word.data(), word.size());
		len += word.size();
		return true;
	};
	while (!value.empty()) {
		while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
			value.remove_prefix(1);
		std::size_t size = 0;
		while (size < value.size() && value[size] != ' ' && value[size] != '\t')
			size++;
		std::string_view word(value.data(), size);
		value.remove_prefix(size);
		if (word.empty() || word == AUTO || names_uart(word, names))
			continue;
		if (!put(word))
			return 0;
	}
	if (len == 0 && !put(FIRST_SCREEN))
		return 0;
	out[len] = '\0';
	return len;
}
