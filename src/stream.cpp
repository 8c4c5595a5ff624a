#include "stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_boot_fd(const char *path)
{
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

file_ptr open_boot_file(const char *path)
{
	int fd = open_boot_fd(path);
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

bool piece_reader::fill()
{
	if (ended_ || failed_)
		return false;
	// What is left of a line moves to the front, so that a piece is always
	// whole in the buffer.
	if (start_ > 0 && end_ > start_)
		std::memmove(buf_, buf_ + start_, end_ - start_);
	end_ -= start_;
	start_ = 0;
	ssize_t got;
	do
		got = source_.read != nullptr ? source_.read(source_.cookie, buf_ + end_, sizeof buf_ - end_)
					      : read(fd_, buf_ + end_, sizeof buf_ - end_);
	while (got == -1 && errno == EINTR);
	if (got <= 0) {
		failed_ = got < 0;
		ended_ = true;
		return false;
	}
	end_ += static_cast<std::size_t>(got);
	return true;
}

std::string_view piece_reader::next()
{
	for (;;) {
		std::size_t have = end_ - start_;
		std::size_t look = have < PIECE_SIZE ? have : PIECE_SIZE;
		const char *at = buf_ + start_;
		if (const void *nl = std::memchr(at, '\n', look)) {
			std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nl) - at) + 1;
			start_ += len;
			return {at, len};
		}
		if (have >= PIECE_SIZE || (!fill() && !failed_)) {
			// A piece of a longer line, or the last line, without its newline.
			at = buf_ + start_;
			std::size_t len = (end_ - start_) < PIECE_SIZE ? end_ - start_ : PIECE_SIZE;
			start_ += len;
			return {at, len};
		}
		if (failed_)
			return {};
	}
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

bool close_written(file_ptr &out)
{
	// A full file system may show only here, when the buffered text goes out.
	bool on_disk = std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
	if (std::fclose(out.release()) != 0)
		on_disk = false;
	return on_disk;
}
