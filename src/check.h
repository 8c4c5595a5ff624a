// The check of each boot file, on an open stream.
#ifndef UART_SETUP_CHECK_H
#define UART_SETUP_CHECK_H

#include <cstddef>
#include <cstdio>

#include "uart_setup.h"

// The kernel command line: only its first piece counts.
check_state check_cmdline_stream(std::FILE *in);

// The init table is read in blocks this large: a block's whole lines are
// judged with one search for the name, not line by line, which keeps the
// check of a large table near the speed of the disk.
inline constexpr std::size_t TABLE_BLOCK_SIZE = std::size_t{64} * 1024;

// The init table: every line, judged whole, to the end of the stream.
check_state check_inittab_stream(std::FILE *in);

// The same, reading into the given block; any size of at least one works.
check_state check_inittab_blocks(std::FILE *in, char *block, std::size_t size);

#endif
