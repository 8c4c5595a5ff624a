// The fuzz targets' own assertion: a failed property aborts the run, whatever
// NDEBUG says, and names itself, so that libFuzzer keeps the input that broke it.
#ifndef UART_SETUP_FUZZ_PROPERTY_H
#define UART_SETUP_FUZZ_PROPERTY_H

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                                               \
	do {                                                                                                           \
		if (!(cond)) {                                                                                         \
			std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);               \
			std::abort();                                                                                  \
		}                                                                                                      \
	} while (0)

// The reference search for the UART's names: two plain searches, however
// the tool finds them.
inline bool reference_names_uart(std::string_view text)
{
	return text.find("ttyAMA0") != std::string_view::npos || text.find("serial0") != std::string_view::npos;
}

#endif
