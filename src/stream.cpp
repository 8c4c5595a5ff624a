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
	// As fgets cuts the lines, but counting what it read, NUL bytes and
	// all, which fgets does not tell; a character at a time from the
	// stream's own buffer. A read error, even part way, gives nothing.
	if (buf.empty())
		return 0;
	std::size_t len = 0;
	while (len + 1 < buf.size()) {
		int c = getc_unlocked(in);
		if (c == EOF)
			break;
		buf[len++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	buf[len] = '\0';
	return std::ferror(in) != 0 ? 0 : len;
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
