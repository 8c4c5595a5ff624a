// The streams of the boot files and the directories the tool reads: their
// owners, which close them; and the bounded line reader, piece by piece, the
// one way every boot file is read line by line.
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

// As open_boot_file, the descriptor alone, with flags besides (O_NOFOLLOW):
// -1 and errno when it cannot be opened, or is no regular file.
[[nodiscard]] int open_boot_fd(const char *path, int flags);

// Writes all of text; a short write is a failure.
[[nodiscard]] bool write_all(std::FILE *out, std::string_view text);

// Copies the rest of in to out as it is: false when a read or a write failed.
[[nodiscard]] bool copy_stream(std::FILE *in, std::FILE *out);

#endif
