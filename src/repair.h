// The stream-level steps of the two repairs.
#ifndef UART_SETUP_REPAIR_H
#define UART_SETUP_REPAIR_H

#include <cstdio>

// Copies the init table from in to out, with one '#' put before each active
// line and every other byte kept. A line is judged whole, so for a line that
// does not fit the line buffer the rest of it is read ahead and in is
// repositioned to its start: in must be seekable. Returns 1, or 0 when a read,
// a seek or a write failed.
int copy_table(std::FILE *in, std::FILE *out);

#endif
