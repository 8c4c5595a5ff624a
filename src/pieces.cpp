#include "pieces.h"

#include <cstring>

std::size_t read_piece(std::FILE *in, char *buf, int size)
{
	// fgets does not say how much it read, and a NUL byte in the line makes
	// strlen lie. Filling the buffer with newlines first tells: the first
	// newline is either the one read, followed by fgets' terminator, or the
	// first fill byte, just after that terminator.
	std::memset(buf, '\n', static_cast<std::size_t>(size));
	if (std::fgets(buf, size, in) == nullptr)
		return 0;

	const char *end = buf + size;
	const char *nl = static_cast<const char *>(std::memchr(buf, '\n', static_cast<std::size_t>(size)));
	if (nl == nullptr)
		return static_cast<std::size_t>(size - 1);
	if (nl + 1 < end && nl[1] == '\0')
		return static_cast<std::size_t>(nl - buf + 1);
	return static_cast<std::size_t>(nl - buf - 1);
}
