// Reading a boot file piece by piece, as the tool's line buffer holds it.
#ifndef UART_SETUP_PIECES_H
#define UART_SETUP_PIECES_H

#include <cstddef>
#include <cstdio>

// Reads one piece with the standard line reader: at most size - 1 characters,
// the newline kept when it fits, the text terminated. Returns the piece's
// length, counting any NUL bytes in it; 0 at the end of the stream or on a
// read error, which ferror() tells apart.
std::size_t read_piece(std::FILE *in, char *buf, int size);

#endif
