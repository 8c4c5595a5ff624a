// The pure text logic of the firmware's settings: which of config.txt's
// sections apply to the board, what its lines turn on, and the consoles that
// Debian's /etc/default/raspi-firmware asks for. No I/O here, so that it can
// be tested and fuzzed directly.
#ifndef UART_SETUP_SETTINGS_H
#define UART_SETUP_SETTINGS_H

#include <cstddef>
#include <span>
#include <string_view>

#include "uart_setup.h"

// The model filters that a board whose device tree names this model matches.
[[nodiscard]] unsigned model_filters(std::string_view model);

// What config.txt's lines that apply to the board say of the pins' UART: the
// last of each setting counts.
struct firmware_settings {
	bool enable_uart_set;
	long enable_uart;
	bool uart0;         // dtparam=uart0 (the Pi 5's pins)
	bool uart0_console; // dtparam=uart0_console (the Pi 5's console on them)
	bool uart0_overlay; // dtoverlay=uart0-pi5
};

// Reads config.txt line by line, one section after another.
struct config_reader {
	unsigned filters; // the board's
	// Since the last [all]: a [none] came; a model filter that does not match
	// stands; a filter that the tool cannot judge came ([gpio4=1], [EDID=...]).
	bool never;
	bool other_model;
	bool unjudged;
	firmware_settings settings;
};

void config_start(config_reader &reader, unsigned filters);

// True while the lines read belong to a section that applies to the board.
[[nodiscard]] bool config_applies(const config_reader &reader);

// Feeds one line of config.txt (its newline and a carriage return before it
// may stand at its end). For an include line, in a section that applies, the
// file's name, which the caller reads in place; otherwise empty.
[[nodiscard]] std::string_view config_feed(config_reader &reader, std::string_view line);

// True when, by these settings, the next boot turns on the pins' UART of the
// port: the mini UART needs enable_uart=1, a PL011 only no enable_uart=0, the
// Pi 5's needs uart0 turned on.
[[nodiscard]] bool port_turned_on(const uart_port &port, const firmware_settings &settings);

// True on a Pi 5 when the firmware puts its console, and so serial0, on the
// pins: otherwise serial0 is the debug header and names nothing of them.
[[nodiscard]] bool console_on_pins(const firmware_settings &settings);

// The line that the repair appends, after "[all]\n", to turn the port on.
[[nodiscard]] std::string_view turn_on_line(const uart_port &port);

// The value of a line of /etc/default/raspi-firmware that sets CONSOLES
// (CONSOLES=auto, CONSOLES="tty0 ttyS1,115200"), quotes taken off; false for
// any other line. at and end: where the value, quotes included, begins and
// ends in the line.
[[nodiscard]] bool consoles_value(std::string_view line, std::string_view &value, std::size_t &at, std::size_t &end);

// True when CONSOLES, so set, puts a console on the pins: "auto" does on
// every Pi that has a serial port, and so does a word that holds a name.
[[nodiscard]] bool consoles_claim(std::string_view value, const uart_names &names);

// The list less the words that hold a name, one blank between the rest;
// "auto", and a list left empty, become "tty0", so that a console stays off
// the pins. Written to out, terminated: its length, or 0 when it does not fit.
[[nodiscard]] std::size_t consoles_freed(std::string_view value, const uart_names &names, std::span<char> out);

#endif
