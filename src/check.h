// The check of each kind of subject, on an open stream or directory.
#ifndef UART_SETUP_CHECK_H
#define UART_SETUP_CHECK_H

#include <cstddef>
#include <cstdio>
#include <span>

#include "stream.h"
#include "uart_setup.h"

// The kernel command line: only its first piece counts. pointer is set when
// the file is only the pointer left behind when the line moved (an error).
[[nodiscard]] check_state check_cmdline_stream(piece_reader &in, const uart_names &names, bool &pointer);

// The init table is read in blocks this large, whole lines or not: the judge
// carries a line from one block to the next.
inline constexpr std::size_t TABLE_BLOCK_SIZE = std::size_t{64} * 1024;

// The init table: its lines, judged whole, up to the first active one or the
// end of the stream.
[[nodiscard]] check_state check_inittab_stream(std::FILE *in, const uart_names &names);

// The same, reading into the given block; any size of at least one works.
[[nodiscard]] check_state check_inittab_blocks(std::FILE *in, const uart_names &names, std::span<char> block);

// Calls act(path) on each *.wants directory of the system's units, the
// directory that holds wants_path; act's false stops it, unless errno then
// says the directory is gone or no directory (ENOENT, ENOTDIR), which holds
// nothing. False when the units' directory could not be read to its end or
// act stopped it; a missing units' directory has none.
[[nodiscard]] bool each_wants_dir(const char *wants_path, bool (*act)(const char *wants, void *context), void *context);

// A directory entry's name, with room for the longest.
inline constexpr std::size_t UNIT_NAME_SIZE = 256;

// Finds, among the links in every *.wants directory of the system's units
// (the directory that holds wants_path), the first unit in byte order after
// `after` (after "", the first of all) that claims the UART and is not
// masked by a link to /dev/null among the units. Its name goes into unit,
// and found tells whether there was one. False when a directory could not be
// read to its end.
[[nodiscard]] bool next_claiming_unit(const char *wants_path, const uart_names &names, const char *after,
				      std::span<char, UNIT_NAME_SIZE> unit, bool &found);

// Where a file is only the pointer left at its old place: says, on
// stderr, that what it held has moved to `to`, which is not there.
void say_moved(const char *path, const char *what, const char *to);

// Reads the whole of a small file into buf: its length, or -1 (errno set;
// EFBIG when it does not fit).
[[nodiscard]] long read_whole(const char *path, std::span<char> buf);

#endif
