// The streams of the boot files and the directories the tool reads: their
// owners, which close them; the bounded line reader, piece by piece; and the
// end of a file the tool writes, which must reach the disk whole.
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

// Reads one piece with the standard line reader: at most buf.size() - 1
// characters, the newline kept when it fits, the text terminated. Returns the
// piece's length, counting any NUL bytes in it; 0 at the end of the stream or
// on a read error, which ferror() tells apart.
[[nodiscard]] std::size_t read_piece(std::FILE *in, std::span<char> buf);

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

// As open_boot_file, the descriptor alone: -1 and errno when it cannot be
// opened, or is no regular file.
[[nodiscard]] int open_boot_fd(const char *path);

// The pieces of a file as read_piece gives them (a line with its newline,
// or the next PIECE_SIZE bytes of a longer one, NUL bytes and all), read
// from its descriptor through a buffer of the reader's own: no stream, and
// no copy, for a file read whole at every check.
class piece_reader {
      public:
	static constexpr std::size_t PIECE_SIZE = 1023;

	// Where a test takes the bytes from instead of a descriptor, as
	// fopencookie's stream does: read as read(2) reads, -1 and errno on a
	// failure, so that a read can fail part way through a file.
	struct source {
		ssize_t (*read)(void *cookie, char *buf, std::size_t size);
		void *cookie;
	};

	// cppcheck-suppress uninitMemberVar ; the buffer is read only where read() has filled it
	explicit piece_reader(int fd) : fd_(fd) {}
	// cppcheck-suppress uninitMemberVar ; as above
	explicit piece_reader(source from) : source_(from) {}
	// The next piece, valid until the next call; empty at the end of the
	// file or on a read error, which failed() tells apart.
	[[nodiscard]] std::string_view next();
	[[nodiscard]] bool failed() const { return failed_; }

      private:
	// Reads more after what is left; false at the end or on an error.
	[[nodiscard]] bool fill();

	int fd_ = -1;
	source source_ = {nullptr, nullptr};
	bool failed_ = false;
	bool ended_ = false;
	std::size_t start_ = 0;
	std::size_t end_ = 0;
	char buf_[4 * (PIECE_SIZE + 1)];
};

// Writes all of text; a short write is a failure.
[[nodiscard]] bool write_all(std::FILE *out, std::string_view text);

// Flushes, fsyncs and closes a file the tool has written: true when all of it
// worked, so that the file's bytes are on the disk. The stream is closed in
// any case.
[[nodiscard]] bool close_written(file_ptr &out);

#endif
