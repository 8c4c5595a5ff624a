// The copy of the init table: one '#' before each active line, nothing else
// changed, judged against a reference that splits the table into whole lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "property.h"
#include "repair.h"

namespace {

// A line is active when its first character is not '#' and it holds a name of the UART.
bool active(std::string_view line, const uart_names &names)
{
	return !line.empty() && line[0] != '#' && reference_names_uart(line, names);
}

// Calls f on each line of the text, its newline kept; the last line may have none.
template <typename F> void each_line(std::string_view text, F f)
{
	while (!text.empty()) {
		std::size_t nl = text.find('\n');
		std::size_t take = nl == std::string_view::npos ? text.size() : nl + 1;
		f(text.substr(0, take));
		text.remove_prefix(take);
	}
}

std::string reference(std::string_view table, const uart_names &names)
{
	std::string out;
	each_line(table, [&out, &names](std::string_view line) {
		if (active(line, names))
			out += '#';
		out += line;
	});
	return out;
}

// Opens the bytes for reading; fmemopen refuses an empty buffer.
std::FILE *open_input(std::string &bytes)
{
	if (bytes.empty())
		return std::fopen("/dev/null", "r");
	return fmemopen(bytes.data(), bytes.size(), "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string table(reinterpret_cast<const char *>(data), size);
	const uart_names names = fuzz_names(size > 0 ? data[0] : 0);
	const std::string expected = reference(table, names);

	std::FILE *in = open_input(table);
	FUZZ_CHECK(in != nullptr);
	char *buf = nullptr;
	std::size_t buf_size = 0;
	std::FILE *out = open_memstream(&buf, &buf_size);
	FUZZ_CHECK(out != nullptr);
	FUZZ_CHECK(copy_table(in, out, names));
	FUZZ_CHECK(std::fclose(out) == 0);
	std::fclose(in);
	const std::string copy(buf, buf_size);
	std::free(buf);

	FUZZ_CHECK(copy == expected);
	each_line(copy, [&names](std::string_view line) { FUZZ_CHECK(!active(line, names)); });
	bool any_active = false;
	each_line(table, [&](std::string_view line) { any_active = any_active || active(line, names); });
	if (!any_active)
		FUZZ_CHECK(copy == table);
	return 0;
}
