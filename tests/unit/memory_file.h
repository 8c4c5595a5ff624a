// Bytes in memory, read as a stream or as a descriptor's reads, for the
// tests of the readers.
#ifndef UART_SETUP_MEMORY_FILE_H
#define UART_SETUP_MEMORY_FILE_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "stream.h"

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

// The same bytes as fopencookie's source: at most step bytes a read, as a
// pipe or a slow device may hand them out, then the end, or EIO when
// fail_at_end (a failing SD card).
struct memory_reads {
	std::string bytes;
	bool fail_at_end = false;
	std::size_t step = std::numeric_limits<std::size_t>::max();
	std::size_t served = 0;

	static ssize_t read(void *cookie, char *buf, std::size_t size)
	{
		auto *self = static_cast<memory_reads *>(cookie);
		if (self->served == self->bytes.size() && self->fail_at_end) {
			errno = EIO;
			return -1;
		}
		std::size_t n = std::min({size, self->step, self->bytes.size() - self->served});
		self->bytes.copy(buf, n, self->served);
		self->served += n;
		return static_cast<ssize_t>(n);
	}
	// A read stream over them, which the caller closes.
	std::FILE *stream() { return fopencookie(this, "r", {read, nullptr, nullptr, nullptr}); }
};

#endif
