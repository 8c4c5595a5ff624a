// The removal of the words that name the UART, against a reference that
// splits the text into words and separators the plain way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "property.h"
#include "text.h"

namespace {

// Every maximal run of characters other than space and tab is a word; the
// words that hold the name go, every separator stays where it was.
std::string reference(std::string_view text, const uart_names &names)
{
	std::string kept;
	std::size_t i = 0;
	while (i < text.size()) {
		if (text[i] == ' ' || text[i] == '\t') {
			kept += text[i++];
			continue;
		}
		std::size_t end = i;
		while (end < text.size() && text[end] != ' ' && text[end] != '\t')
			end++;
		std::string_view word = text.substr(i, end - i);
		if (!reference_names_uart(word, names))
			kept += word;
		i = end;
	}
	return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	const uart_names names = fuzz_names(size > 0 ? data[0] : 0);

	std::string text = input;
	std::size_t len = remove_uart_words(text, names);
	FUZZ_CHECK(len <= input.size());
	const std::string result = text.substr(0, len);
	FUZZ_CHECK(!reference_names_uart(result, names));
	FUZZ_CHECK(result == reference(input, names));

	std::string again = result;
	std::size_t again_len = remove_uart_words(again, names);
	FUZZ_CHECK(again_len == len);
	FUZZ_CHECK(again == result);
	return 0;
}
