// The check of each boot file, on an open stream.
#ifndef UART_SETUP_CHECK_H
#define UART_SETUP_CHECK_H

#include <cstdio>

#include "uart_setup.h"

// The kernel command line: only its first piece counts.
check_state check_cmdline_stream(std::FILE *in);

// The init table: every line, judged whole, to the end of the stream.
check_state check_inittab_stream(std::FILE *in);

#endif
