#include "stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uart_setup.h"

int open_boot_fd(const char *path, int flags)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

file_ptr open_boot_file(const char *path)
{
	int fd = open_boot_fd(path, 0);
	if (fd == -1)
		return nullptr;
	file_ptr in(fdopen(fd, "r"));
	if (!in)
		close(fd);
	return in;
}

dir_ptr open_dir(int at, const char *path, int flags, int *fd)
{
	int dir_fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | flags);
	if (dir_fd == -1)
		return nullptr;
	dir_ptr dir(fdopendir(dir_fd));
	if (!dir) {
		int error = errno;
		close(dir_fd);
		errno = error;
		return nullptr;
	}
	if (fd != nullptr)
		*fd = dir_fd;
	return dir;
}

std::size_t read_piece(std::FILE *in, std::span<char> buf)
{
	// fgets does not say how much it read, and a NUL byte in the line makes
	// strlen lie. Filling the buffer with newlines first tells: the first
	// newline is either the one read, followed by fgets' terminator, or the
	// first fill byte, just after that terminator.
	std::memset(buf.data(), '\n', buf.size());
	if (std::fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr)
		return 0;

	std::string_view filled(buf.data(), buf.size());
	std::size_t nl = filled.find('\n');
	if (nl == std::string_view::npos)
		return buf.size() - 1;
	if (nl + 1 < buf.size() && buf[nl + 1] == '\0')
		return nl + 1;
	return nl - 1;
}

bool write_all(std::FILE *out, std::string_view text)
{
	return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool copy_stream(std::FILE *in, std::FILE *out)
{
	char block[LINE_BUFFER_SIZE];
	std::size_t len;
	while ((len = std::fread(block, 1, sizeof block, in)) > 0)
		if (!write_all(out, std::string_view(block, len)))
			return false;
	return std::ferror(in) == 0;
}
