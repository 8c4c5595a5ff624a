// The rules of the firmware's config.txt: which sections apply to a boot of
// the board, what their lines turn on, where they put the kernel command
// line, and what the repair appends. No I/O here, so that it can be tested
// and fuzzed directly; check.cpp reads the files, includes and all.
#ifndef UART_SETUP_CONFIG_TXT_H
#define UART_SETUP_CONFIG_TXT_H

#include <cstddef>
#include <span>
#include <string_view>

#include "uart_setup.h"

// The model filters that a board whose device tree names this model matches.
[[nodiscard]] unsigned model_filters(std::string_view model);

// A file name that a line of config.txt gives (os_prefix, cmdline), kept in
// full: a longer one cannot be followed.
struct config_name {
	static constexpr std::size_t SIZE = 256;
	bool set;
	std::size_t size;
	char text[SIZE];

	[[nodiscard]] std::string_view view() const { return {text, size}; }
};

// What the lines of config.txt that apply to one boot say: the last of each
// setting counts.
struct firmware_settings {
	bool enable_uart_set;
	long enable_uart;
	bool uart0;            // dtparam=uart0 (the Pi 5's pins)
	bool uart0_console;    // dtparam=uart0_console (the Pi 5's console on them)
	bool uart0_overlay;    // dtoverlay=uart0-pi5
	config_name os_prefix; // put before the names of the files the firmware loads
	config_name cmdline;   // the kernel command line's file
};

// The boots that config.txt is read for at once: the next one, and one that
// the tryboot flag would start (an update on trial), for which [tryboot]
// applies too.
enum config_boot : unsigned { NEXT_BOOT, TRIAL_BOOT, CONFIG_BOOTS };
inline constexpr unsigned ALL_BOOTS = (1U << CONFIG_BOOTS) - 1;

// Where the lines read stand for one boot, and what they have said for it.
struct boot_sections {
	// Since the last [all]: a [none] came; a model filter that does not match
	// stands; a filter that the tool cannot judge came ([gpio4=1], [EDID=...]);
	// [tryboot] came, and this is not the boot it starts.
	bool never;
	bool other_model;
	bool unjudged;
	bool other_boot;
	firmware_settings settings;
};

// Reads config.txt line by line, one section after another, for each boot.
struct config_reader {
	unsigned filters; // the board's
	// A line that applies could not be read: a name too long to keep.
	bool failed;
	boot_sections boots[CONFIG_BOOTS];
};

void config_start(config_reader &reader, unsigned filters);

// True while the lines read belong to a section that applies to that boot.
[[nodiscard]] bool config_applies(const config_reader &reader, config_boot boot);

// Feeds one line of config.txt (its newline and a carriage return before it
// may stand at its end), read for the boots whose bits boots holds (an
// included file is read for those under whose sections it stands). For an
// include line, the file's name, and in include_for the boots for which it
// applies; otherwise empty.
[[nodiscard]] std::string_view config_feed(config_reader &reader, std::string_view line, unsigned boots,
					   unsigned &include_for);

// True when, by these settings, the next boot turns on the pins' UART of the
// port: the mini UART needs enable_uart=1, a PL011 only no enable_uart=0, the
// Pi 5's needs uart0 turned on.
[[nodiscard]] bool port_turned_on(const uart_port &port, const firmware_settings &settings);

// True on a Pi 5 when the firmware puts its console, and so serial0, on the
// pins: otherwise serial0 is the debug header and names nothing of them.
[[nodiscard]] bool console_on_pins(const firmware_settings &settings);

// The line that the repair appends, after "[all]\n", to turn the port on.
[[nodiscard]] std::string_view turn_on_line(const uart_port &port);

// The kernel command line's file by these settings, relative to the boot
// partition: os_prefix then cmdline (cmdline.txt by default). without_prefix
// gets the name alone, which the firmware takes where the prefixed file is
// not there. False when they do not fit.
[[nodiscard]] bool cmdline_names(const firmware_settings &settings, std::span<char> prefixed,
				 std::span<char> without_prefix);

#endif
