// The fuzz targets' own assertion: a failed property aborts the run, whatever
// NDEBUG says, and names itself, so that libFuzzer keeps the input that broke it.
#ifndef UART_SETUP_FUZZ_PROPERTY_H
#define UART_SETUP_FUZZ_PROPERTY_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                               \
	do {                                                                                                           \
		if (!(cond)) {                                                                                         \
			std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);               \
			std::abort();                                                                                  \
		}                                                                                                      \
	} while (0)

#endif
