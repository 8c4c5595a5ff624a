// The check of each boot file, on an open stream.
#ifndef UART_SETUP_CHECK_H
#define UART_SETUP_CHECK_H

#include <cstddef>
#include <cstdio>
#include <span>

#include "uart_setup.h"

// The kernel command line: only its first piece counts.
[[nodiscard]] check_state check_cmdline_stream(std::FILE *in);

// The init table is read in blocks this large, whole lines or not: the judge
// carries a line from one block to the next.
inline constexpr std::size_t TABLE_BLOCK_SIZE = std::size_t{64} * 1024;

// The init table: its lines, judged whole, up to the first active one or the
// end of the stream.
[[nodiscard]] check_state check_inittab_stream(std::FILE *in);

// The same, reading into the given block; any size of at least one works.
[[nodiscard]] check_state check_inittab_blocks(std::FILE *in, std::span<char> block);

#endif
