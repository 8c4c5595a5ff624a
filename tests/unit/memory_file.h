// A read stream over bytes in memory, for the tests of the readers.
#ifndef UART_SETUP_MEMORY_FILE_H
#define UART_SETUP_MEMORY_FILE_H

#include <cstdio>
#include <string>
#include <utility>

// A read stream over the given bytes; fmemopen's stream can seek, like a file.
struct memory_file {
	std::string bytes;
	std::FILE *f;
	explicit memory_file(std::string text) : bytes(std::move(text))
	{
		// fmemopen refuses a zero-sized buffer; an empty table reads from /dev/null.
		f = bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes.data(), bytes.size(), "r");
	}
	~memory_file() { std::fclose(f); }
	memory_file(const memory_file &) = delete;
	memory_file &operator=(const memory_file &) = delete;
};

#endif
