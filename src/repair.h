// The repairs' edits: what each writes in place of its file, from the file's
// own bytes, on streams.
#ifndef UART_SETUP_REPAIR_H
#define UART_SETUP_REPAIR_H

#include <cstdio>

#include "uart_setup.h"

// Copies the init table from in to out, with one '#' put before each active
// line and every other byte kept. A line is judged whole, so for a line whose
// verdict lies past the line buffer the rest of it is read ahead, up to the
// verdict, and in is repositioned: in must then be seekable. False when a
// read, a seek or a write failed.
[[nodiscard]] bool copy_table(std::FILE *in, std::FILE *out, const uart_names &names);

// Copies config.txt and appends the lines that turn the port's UART on in
// every section: "[all]\n" and the setting, after a newline when the file
// does not end with one. in may be null: no file yet.
[[nodiscard]] bool copy_config_turned_on(std::FILE *in, std::FILE *out, const uart_port &port);

// Copies /etc/default/raspi-firmware with its last assignment of CONSOLES
// (the one that counts) set to the list less the words that hold a name, or,
// when none sets it, with CONSOLES="tty0" appended. False when a read or a
// write failed; refused when the file is too large, or sets CONSOLES in a way
// that cannot be followed.
[[nodiscard]] bool copy_consoles_freed(std::FILE *in, std::FILE *out, const uart_names &names, bool &refused);

// Writes the first line of a command line's file (or of the words for one)
// less its words that hold a name, and, with keep_rest, every later byte as
// it is. False when a read or a write failed; refused when the first line
// is empty or too long to edit.
[[nodiscard]] bool copy_first_line_freed(std::FILE *in, std::FILE *out, const uart_names &names, bool keep_rest,
					 bool &refused);

// The line that says a file was not replaced because another process
// changed it, or holds it open for writing, on standard error.
void say_not_replaced(const char *path, repair_end end);

#endif
