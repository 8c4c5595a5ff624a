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

struct file_closer {
	void operator()(std::FILE *f) const { std::fclose(f); }
};

// Closes its stream when it goes out of scope; it allocates nothing.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};

using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Opens a boot file for reading, following a link: only a regular file, so
// that a FIFO, a device or a directory there cannot block or feed the tool
// forever; errno is EINVAL for one of those, ENOENT for nothing there.
[[nodiscard]] file_ptr open_boot_file(const char *path);

// Reads one piece with the standard line reader: at most buf.size() - 1
// characters, the newline kept when it fits, the text terminated. Returns the
// piece's length, counting any NUL bytes in it; 0 at the end of the stream or
// on a read error, which ferror() tells apart.
[[nodiscard]] std::size_t read_piece(std::FILE *in, std::span<char> buf);

// Writes all of text; a short write is a failure.
[[nodiscard]] bool write_all(std::FILE *out, std::string_view text);

// Flushes, fsyncs and closes a file the tool has written: true when all of it
// worked, so that the file's bytes are on the disk. The stream is closed in
// any case.
[[nodiscard]] bool close_written(file_ptr &out);

#endif
