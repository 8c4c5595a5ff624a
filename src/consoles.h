// The rules of Debian's /etc/default/raspi-firmware, which its kernel hook
// reads with sh before it writes the command line: the value that sh leaves
// in CONSOLES, which consoles that puts on the pins, and the list freed of
// them. No I/O here, so that it can be tested and fuzzed directly; the check
// and the repair read the file through the same model of its lines.
#ifndef UART_SETUP_CONSOLES_H
#define UART_SETUP_CONSOLES_H

#include <cstddef>
#include <span>
#include <string_view>

#include "uart_setup.h"

// The file is read whole, this large at most.
inline constexpr std::size_t CONSOLES_FILE_SIZE = std::size_t{64} * 1024;

// What the file does to CONSOLES, as the tool can tell it.
struct consoles_setting {
	// The last plain assignment: [export ]CONSOLES=V on a line of its own,
	// V one word, "..." or '...' closed on that line, with none of
	// $ ` \ ; & | < > in it. None means "auto".
	bool assigned;
	std::string_view value; // quotes taken off
	std::size_t at;         // the value's place in the text, quotes included
	std::size_t end;
	// A line that sets or reads CONSOLES any other way (two commands on a
	// line, a quote running on, an expansion): nothing can be told, and why.
	const char *unjudged;
};

// The setting that the text of the whole file makes.
[[nodiscard]] consoles_setting read_consoles(std::string_view text);

// True when CONSOLES, so set, puts a console on the pins: "auto" does on
// every Pi that has a serial port, and so does a word that holds a name; an
// empty or blank list writes no console= at all, and the kernel then takes
// the device tree's, which on Debian's trees is the pins.
[[nodiscard]] bool consoles_claim(std::string_view value, const uart_names &names);

// The list less "auto" and the words that hold a name, one blank between
// the rest; "tty0" when none is left, so that a console stays off the pins.
// Written to out, terminated: its length, or 0 when it does not fit.
[[nodiscard]] std::size_t consoles_freed(std::string_view value, const uart_names &names, std::span<char> out);

#endif
