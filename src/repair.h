// The stream-level steps of the two repairs.
#ifndef UART_SETUP_REPAIR_H
#define UART_SETUP_REPAIR_H

#include <cstdio>

// Copies the init table from in to out, with one '#' put before each active
// line and every other byte kept. A line is judged whole, so for a line whose
// verdict lies past the line buffer the rest of it is read ahead, up to the
// verdict, and in is repositioned: in must then be seekable. False when a
// read, a seek or a write failed.
[[nodiscard]] bool copy_table(std::FILE *in, std::FILE *out);

#endif
