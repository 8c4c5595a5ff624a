/*
 * Opens boot files and directories for reading, and cuts a stream or descriptor into pieces
 * through one fixed buffer. The reader's unread bytes lie from start_ to end_, and fill adds more
 * behind them, moving base_ on by what was consumed so that offsets in the stream stay known. Once
 * the end is met, fill reads nothing until seek repositions the stream; a read error stays for
 * good.
 */
#include "stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uart_setup.h"

int open_boot_fd(const char *path, int flags)
{
	// O_NONBLOCK keeps the open of a FIFO with no writer from waiting, before fstat can reject it.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
	if (fd == -1)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		// Only opened to read: closing it can lose nothing.
		(void)close(fd);
		// Set after close, which may change errno itself.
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
		(void)close(dir_fd);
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
	base_ += static_cast<long>(start_);
	end_ -= start_;
	start_ = 0;
	// Never 0, which would pass for the end of the file: next calls with under 1023 bytes left, so
	// at least 3074 of the 4096 are free.
	std::size_t room = sizeof buf_ - end_;
	ssize_t got;
	if (in_ != nullptr) {
		got = static_cast<ssize_t>(std::fread(buf_ + end_, 1, room, in_));
		if (got == 0 && std::ferror(in_) != 0)
			got = -1;
	} else {
		do
			got = read(fd_, buf_ + end_, room);
		while (got == -1 && errno == EINTR);
	}
	if (got > 0) {
		end_ += static_cast<std::size_t>(got);
		return true;
	}
	failed_ = got < 0;
	ended_ = true;
	return false;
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
		// A line of 2000 bytes comes as 1023, then 977. The position is taken again below because
		// fill may have moved the bytes.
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

int piece_reader::peek()
{
	if (start_ == end_ && !fill())
		return EOF;
	return static_cast<unsigned char>(buf_[start_]);
}

bool piece_reader::seek(long at)
{
	// With base_ 4096 and end_ 100, offsets 4096 to 4196 need no system call.
	if (at >= base_ && at <= base_ + static_cast<long>(end_)) {
		start_ = static_cast<std::size_t>(at - base_);
		return true;
	}
	if (in_ != nullptr ? std::fseek(in_, at, SEEK_SET) != 0 : lseek(fd_, at, SEEK_SET) != at)
		return false;
	base_ = at;
	start_ = end_ = 0;
	ended_ = false;
	return true;
}

bool piece_reader::copy_rest(std::FILE *out)
{
	do {
		if (!write_all(out, std::string_view(buf_ + start_, end_ - start_)))
			return false;
		start_ = end_;
	} while (fill());
	return !failed_;
}

bool write_all(std::FILE *out, std::string_view text)
{
	return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}
