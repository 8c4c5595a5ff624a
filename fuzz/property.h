// The fuzz targets' own assertion: a failed property aborts the run, whatever
// NDEBUG says, and names itself, so that libFuzzer keeps the input that broke it.
#ifndef UART_SETUP_FUZZ_PROPERTY_H
#define UART_SETUP_FUZZ_PROPERTY_H

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "uart_setup.h"

#define FUZZ_CHECK(cond)                                                                                               \
	do {                                                                                                           \
		if (!(cond)) {                                                                                         \
			std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);               \
			std::abort();                                                                                  \
		}                                                                                                      \
	} while (0)

// The name sets a run can have: the names of every system; those with the
// tty of a board's mini UART (names of other sizes and last characters); a
// Pi 5's without the alias. The fuzz targets take one by the input's first byte.
inline uart_names fuzz_names(unsigned char choice)
{
	uart_names names = {};
	names.add(UART_DEVICE_NAME);
	if (choice % 4 != 3)
		names.add(UART_ALIAS_NAME);
	if (choice % 4 == 1)
		names.add("ttyS0");
	if (choice % 4 == 2)
		names.add("ttyS1");
	return names;
}

// The reference search for the names: a plain search for each, however
// the tool finds them.
inline bool reference_names_uart(std::string_view text, const uart_names &names)
{
	for (std::size_t i = 0; i < names.count; i++)
		if (text.find(names.name(i)) != std::string_view::npos)
			return true;
	return false;
}

#endif
