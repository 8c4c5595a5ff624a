// The streams of the boot files and the directories the tool reads: their
// owners, which close them; and the piece reader, the one way every boot
// file is read line by line.
#ifndef UART_SETUP_STREAM_H
#define UART_SETUP_STREAM_H

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <span>
#include <string_view>
#include <unistd.h>

struct file_closer {
	void operator()(std::FILE *f) const { std::fclose(f); }
};

// Closes its stream when it goes out of scope; it allocates nothing.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};

using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Opens a directory for reading its entries, at a path relative to the
// directory at (AT_FDCWD for an absolute one), with flags besides those that
// opendir uses (O_NOFOLLOW for the device tree); errno as openat's. Its
// descriptor, for the *at calls below it, goes to *fd when asked for.
[[nodiscard]] dir_ptr open_dir(int at, const char *path, int flags = 0, int *fd = nullptr);

// Opens a boot file for reading, following a link: only a regular file, so
// that a FIFO, a device or a directory there cannot block or feed the tool
// forever; errno is EINVAL for one of those, ENOENT for nothing there.
[[nodiscard]] file_ptr open_boot_file(const char *path);

// The pieces of a stream, read from its start, as the tool cuts every boot
// file it reads line by line: a line with its newline, or the next
// PIECE_SIZE bytes of a longer one (the last of which may be the newline
// alone), NUL bytes and all; the last line without its newline. Read in
// blocks into the reader's own buffer: a piece is found there with one
// search, as short lines make most of a board's config.txt.
class piece_reader {
      public:
	static constexpr std::size_t PIECE_SIZE = 1023;

	// From a stream, or straight from a descriptor, with no stream's
	// allocations, for a file read whole at every check.
	// cppcheck-suppress uninitMemberVar ; the buffer is read only where fill() has filled it
	explicit piece_reader(std::FILE *in) : in_(in) {}
	// cppcheck-suppress uninitMemberVar ; as above
	explicit piece_reader(int fd) : fd_(fd) {}
	piece_reader(const piece_reader &) = delete;
	piece_reader &operator=(const piece_reader &) = delete;

	// The next piece, valid until the next call; empty at the end of the
	// stream or on a read error, which failed() tells apart. A read that
	// fails gives no piece, even of a line begun.
	[[nodiscard]] std::string_view next();
	[[nodiscard]] bool failed() const { return failed_; }
	// The next byte, not taken, or EOF.
	[[nodiscard]] int peek();
	// Where the next piece begins in the stream, and back there.
	[[nodiscard]] long tell() const { return base_ + static_cast<long>(start_); }
	[[nodiscard]] bool seek(long at);
	// Writes what is not read yet, as it is: false when a read or a write failed.
	[[nodiscard]] bool copy_rest(std::FILE *out);

      private:
	// Reads more after what is left; false at the end or on an error.
	[[nodiscard]] bool fill();

	std::FILE *in_ = nullptr;
	int fd_ = -1;
	bool failed_ = false;
	bool ended_ = false;
	long base_ = 0; // where the buffer's first byte stands in the stream
	std::size_t start_ = 0;
	std::size_t end_ = 0;
	char buf_[4 * (PIECE_SIZE + 1)];
};

// Closes its descriptor when it goes out of scope.
class fd_owner {
      public:
	explicit fd_owner(int fd) : fd_(fd) {}
	fd_owner(const fd_owner &) = delete;
	fd_owner &operator=(const fd_owner &) = delete;
	~fd_owner()
	{
		if (fd_ != -1)
			close(fd_);
	}
	[[nodiscard]] int get() const { return fd_; }

      private:
	int fd_;
};

// As open_boot_file, the descriptor alone, with flags besides (O_NOFOLLOW):
// -1 and errno when it cannot be opened, or is no regular file.
[[nodiscard]] int open_boot_fd(const char *path, int flags);

// Writes all of text; a short write is a failure.
[[nodiscard]] bool write_all(std::FILE *out, std::string_view text);

#endif
