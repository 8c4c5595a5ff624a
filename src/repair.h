// The stream-level edits of the repairs: what each writes in place of its
// file, from the file's own bytes.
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

// Copies /etc/default/raspi-firmware with its last CONSOLES line (the one
// that counts) set to the list less the words that hold a name, or, when no
// line sets it, with CONSOLES="tty0" appended. in must be seekable. False
// when a read, a seek or a write failed, or that line is too long to edit.
[[nodiscard]] bool copy_consoles_freed(std::FILE *in, std::FILE *out, const uart_names &names);

#endif
