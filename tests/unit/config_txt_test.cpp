// config.txt's rules as text: the board's model filters, which sections
// apply to a boot, what their lines turn on, and where they put the kernel
// command line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config_txt.h"

namespace {

// Compares the whole mask, so an extra bit fails a row as much as a missing one. A board can carry
// the bits of several filters: "Zero 2 W" must give FILTER_PI02, FILTER_PI0W and FILTER_PI0
// together. A near relation must not add its own: the 4S expects no FILTER_CM4, and the Compute
// Module 3 Plus no FILTER_PI3_PLUS. A model that matches nothing gives 0.
TEST(ModelFilters, AsTheFirmwareWritesTheModel)
{
	struct {
		const char *model;
		unsigned filters;
	} cases[] = {
		{"Raspberry Pi Model B Rev 2", FILTER_PI1},
		{"Raspberry Pi 2 Model B Rev 1.1", FILTER_PI2},
		{"Raspberry Pi 3 Model B Rev 1.2", FILTER_PI3},
		{"Raspberry Pi 3 Model B Plus Rev 1.3", FILTER_PI3 | FILTER_PI3_PLUS},
		{"Raspberry Pi 3 Model A Plus Rev 1.0", FILTER_PI3 | FILTER_PI3_PLUS},
		{"Raspberry Pi 4 Model B Rev 1.4", FILTER_PI4},
		{"Raspberry Pi 400 Rev 1.0", FILTER_PI400 | FILTER_PI4},
		{"Raspberry Pi 5 Model B Rev 1.0", FILTER_PI5},
		{"Raspberry Pi 500 Rev 1.0", FILTER_PI500 | FILTER_PI5},
		{"Raspberry Pi Zero Rev 1.3", FILTER_PI0},
		{"Raspberry Pi Zero W Rev 1.1", FILTER_PI0W | FILTER_PI0},
		{"Raspberry Pi Zero 2 W Rev 1.0", FILTER_PI02 | FILTER_PI0W | FILTER_PI0},
		{"Raspberry Pi Compute Module Rev 1.0", FILTER_CM1 | FILTER_PI1},
		{"Raspberry Pi Compute Module 3 Plus Rev 1.0", FILTER_CM3 | FILTER_PI3},
		{"Raspberry Pi Compute Module 4 Rev 1.0", FILTER_CM4 | FILTER_PI4},
		{"Raspberry Pi Compute Module 4S Rev 1.0", FILTER_CM4S | FILTER_PI4},
		{"Raspberry Pi Compute Module 5 Rev 1.0", FILTER_CM5 | FILTER_PI5},
		{"Raspberry Pi 9 of the future", 0},
	};
	for (const auto &c : cases) {
		// Puts the model in the failure message, since all rows share one EXPECT line; a failing
		// row does not stop those after it.
		SCOPED_TRACE(c.model);
		EXPECT_EQ(model_filters(c.model), c.filters);
	}
}

// A board whose tree says which UART its pins carry.
uart_port board(pins_uart kind, unsigned filters)
{
	// Zeroes the fields not set below, so pi5 stays false; the Pi 5's test sets it for itself.
	uart_port port = {};
	port.known = true;
	port.kind = kind;
	port.filters = filters;
	return port;
}

// Feeds the lines, as the reader gets them, and says whether the port's UART
// is turned on, and whether a Pi 5's console is on the pins.
struct fed {
	// What port_turned_on says of the port once the last line is read.
	bool on;
	// Apart from on: a line may move the console without turning on the pins' UART, or the other
	// way round.
	bool console;
	// The names to include that count for the boot asked for, in the order of their lines.
	std::vector<std::string> includes;
};

// One reader takes all the lines in order, so a section header or a setting holds for the lines
// after it. The reader gathers the settings of both boots in the same pass (ALL_BOOTS); tryboot
// just picks which boot's results are returned.
fed feed(const uart_port &port, const std::vector<std::string> &lines, bool tryboot = false)
{
	config_reader reader;
	// The port's own filters decide which model sections apply: with FILTER_PI4, the lines under
	// [pi3] are passed over.
	config_start(reader, port.filters);
	config_boot boot = tryboot ? TRIAL_BOOT : NEXT_BOOT;
	fed result;
	for (const auto &line : lines) {
		// Starts at 0 for each line, so that a line without an include cannot take over the mask
		// of an earlier one.
		unsigned include_for = 0;
		std::string_view include = config_feed(reader, line, ALL_BOOTS, include_for);
		// The mask has one bit for each boot, at the position of its config_boot value. An include
		// that holds for the other boot alone is dropped here. The name is copied into a string of
		// its own, as the view owns no bytes.
		if ((include_for & (1U << boot)) != 0)
			result.includes.emplace_back(include);
	}
	// Judged after the last line and not on the way, since a later line may undo an earlier one.
	result.on = port_turned_on(port, reader.boots[boot].settings);
	result.console = console_on_pins(reader.boots[boot].settings);
	return result;
}

// Two answers a row, as they move apart on this board: enable_uart=1 puts the console on the pins
// but leaves uart0 off, dtparam=uart0 does the reverse, and uart0_console does both.
TEST(ConfigFeed, ThePi5sUart0)
{
	uart_port pi5 = board(pins_uart::pl011, FILTER_PI5);
	// Without this the port would count as a plain PL011, which is on when no line speaks of it;
	// here the row with no lines expects off.
	pi5.pi5 = true;
	struct {
		const char *name;
		std::vector<std::string> lines;
		bool on;
		bool console;
	} cases[] = {
		{"nothing", {}, false, false},
		{"a PL011's default does not hold", {"enable_uart=1\n"}, false, true},
		{"dtparam=uart0", {"dtparam=uart0\n"}, true, false},
		{"=on", {"dtparam=uart0=on\n"}, true, false},
		{"=true", {"dtparam=uart0=true\n"}, true, false},
		{"=off after =on", {"dtparam=uart0=on\n", "dtparam=uart0=off\n"}, false, false},
		{"in a list", {"dtparam=audio=on,uart0,spi=on\n"}, true, false},
		{"another parameter's value", {"dtparam=uart0x=on\n"}, false, false},
		{"the console", {"dtparam=uart0_console\n"}, true, true},
		{"the console, off", {"dtparam=uart0_console=off\n"}, false, false},
		{"the overlay", {"dtoverlay=uart0-pi5\n"}, true, false},
		{"the overlay with a parameter", {"dtoverlay=uart0-pi5,ctsrts\n"}, true, false},
		{"another overlay", {"dtoverlay=uart2-pi5\n"}, false, false},
		{"another board's section", {"[pi4]\n", "dtparam=uart0\n"}, false, false},
		{"its own section", {"[pi4]\n", "[pi5]\n", "dtparam=uart0\n"}, true, false},
		{"a value with a blank after it", {"dtparam=uart0=on # the pins\n"}, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fed result = feed(pi5, c.lines);
		EXPECT_EQ(result.on, c.on);
		EXPECT_EQ(result.console, c.console);
	}
	// The "=on" row above feeds this same line back and expects the port on, so what the tool
	// writes and what it reads agree.
	EXPECT_EQ(turn_on_line(pi5), "dtparam=uart0=on\n");
}

// The vectors are compared whole: one name, without the blanks or the carriage return around it.
// The word must stand alone, so "included=1" gives no name.
TEST(ConfigFeed, IncludesOnlyWhereTheSectionApplies)
{
	const uart_port pi4 = board(pins_uart::mini_uart, FILTER_PI4);
	EXPECT_EQ(feed(pi4, {"include extra.txt\n"}).includes, std::vector<std::string>{"extra.txt"});
	EXPECT_EQ(feed(pi4, {"include  extra.txt \r\n"}).includes, std::vector<std::string>{"extra.txt"});
	EXPECT_TRUE(feed(pi4, {"[pi3]\n", "include extra.txt\n"}).includes.empty());
	EXPECT_TRUE(feed(pi4, {"#include extra.txt\n"}).includes.empty());
	EXPECT_TRUE(feed(pi4, {"included=1\n"}).includes.empty());
	EXPECT_EQ(turn_on_line(pi4), "enable_uart=1\n");
}

// The mini UART of a Pi 4 is on only where enable_uart=1 applies; a PL011
// unless enable_uart=0 does. Each row's lines, in order.
TEST(ConfigFeed, SectionsFiltersAndEnableUart)
{
	const uart_port pi4 = board(pins_uart::mini_uart, FILTER_PI4);
	const uart_port pi1 = board(pins_uart::pl011, FILTER_PI1);
	struct {
		const char *name;
		// A reference, so pi4 and pi1 must be declared before the table and outlive it.
		const uart_port &port;
		std::vector<std::string> lines;
		// With [pi4] after [pi3] the model filter is replaced and the setting counts; with [pi4]
		// after [EDID=X] it does not, as only [all] lifts a filter that cannot be judged. For
		// "1x", strtol reads the 1 and stops at the x, so the value is 1 and the port is on.
		bool on;
	} cases[] = {
		{"nothing: the mini UART is off", pi4, {}, false},
		{"nothing: a PL011 is on", pi1, {}, true},
		{"enable_uart=1", pi4, {"enable_uart=1\n"}, true},
		{"blanks around", pi4, {"  enable_uart = 1 \r\n"}, true},
		{"a comment after the value", pi4, {"enable_uart=1 # the pins\n"}, true},
		{"the last one counts", pi4, {"enable_uart=1\n", "enable_uart=0\n"}, false},
		{"2 is not 1", pi4, {"enable_uart=2\n"}, false},
		{"read as strtol does", pi4, {"enable_uart=1x\n"}, true},
		{"a bare name is no setting", pi4, {"enable_uart=1\n", "enable_uart\n"}, true},
		{"commented", pi4, {"#enable_uart=1\n"}, false},
		{"commented after blanks", pi4, {"  # enable_uart=1\n"}, false},
		{"a PL011 turned off", pi1, {"enable_uart=0\n"}, false},
		{"a PL011 with 1", pi1, {"enable_uart=1\n"}, true},
		{"under [all]", pi4, {"[all]\n", "enable_uart=1\n"}, true},
		{"under its own model", pi4, {"[pi4]\n", "enable_uart=1\n"}, true},
		{"under another model", pi4, {"[pi3]\n", "enable_uart=1\n"}, false},
		{"a model filter replaces the one before", pi4, {"[pi3]\n", "[pi4]\n", "enable_uart=1\n"}, true},
		{"... both ways", pi4, {"[pi4]\n", "[pi3]\n", "enable_uart=1\n"}, false},
		{"[none]", pi4, {"[none]\n", "enable_uart=1\n"}, false},
		{"[none], then [all]", pi4, {"[none]\n", "[all]\n", "enable_uart=1\n"}, true},
		{"a filter the tool cannot judge", pi4, {"[gpio4=1]\n", "enable_uart=1\n"}, false},
		{"[all] ends an unjudged filter", pi4, {"[gpio4=1]\n", "[all]\n", "enable_uart=1\n"}, true},
		{"a model filter does not end one", pi4, {"[EDID=X]\n", "[pi4]\n", "enable_uart=1\n"}, false},
		{"a serial number", pi4, {"[0x12345678]\n", "enable_uart=1\n"}, false},
		{"[tryboot] is not the next boot", pi4, {"[tryboot]\n", "enable_uart=1\n"}, false},
		{"[tryboot], then [all]", pi4, {"[tryboot]\n", "[all]\n", "enable_uart=1\n"}, true},
		{"a section without its ']' is no section", pi4, {"[pi3\n", "enable_uart=1\n"}, true},
		{"a section after blanks", pi4, {"  [pi3]\n", "enable_uart=1\n"}, false},
		{"the section's own lines only",
		 pi4,
		 {"[pi3]\n", "enable_uart=0\n", "[pi4]\n", "enable_uart=1\n"},
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Leaves tryboot at its default, so each row is judged for the next boot; that is why the
		// lines under [tryboot] do not count here.
		EXPECT_EQ(feed(c.port, c.lines).on, c.on);
	}
}

// The boot that the tryboot flag starts reads [tryboot]'s lines too.
TEST(ConfigFeed, TheTrialBootReadsTryboot)
{
	// The second check shows that a model filter still holds within [tryboot]: on a Pi 4, [pi3]
	// shuts the line out. The third shows that the trial boot also keeps what was set before its
	// section.
	const uart_port pi4 = board(pins_uart::mini_uart, FILTER_PI4);
	EXPECT_TRUE(feed(pi4, {"[tryboot]\n", "enable_uart=1\n"}, true).on);
	EXPECT_FALSE(feed(pi4, {"[tryboot]\n", "[pi3]\n", "enable_uart=1\n"}, true).on);
	EXPECT_TRUE(feed(pi4, {"enable_uart=1\n", "[tryboot]\n", "[all]\n"}, true).on);
}

// The kernel command line's file: os_prefix, then cmdline, for each boot.
TEST(ConfigFeed, TheCommandLinesFile)
{
	struct {
		const char *name;
		std::vector<std::string> lines;
		// The names expected for the two boots. In Ubuntu's row, current/ is set under [all] for
		// both, new/ then replaces it for the trial boot alone, and the last [all] sets cmdline
		// for both: current/cmdline.txt and new/cmdline.txt.
		const char *next;
		const char *trial;
	} cases[] = {
		{"nothing", {}, "cmdline.txt", "cmdline.txt"},
		{"a directory", {"os_prefix=current/\n"}, "current/cmdline.txt", "current/cmdline.txt"},
		{"part of a name", {"os_prefix=test-\n"}, "test-cmdline.txt", "test-cmdline.txt"},
		{"cmdline=", {"cmdline=mine.txt\n"}, "mine.txt", "mine.txt"},
		{"both", {"cmdline=cmd.txt\n", "os_prefix=b/\n"}, "b/cmd.txt", "b/cmd.txt"},
		{"the last counts", {"os_prefix=a/\n", "os_prefix=b/\n"}, "b/cmdline.txt", "b/cmdline.txt"},
		{"an empty prefix", {"os_prefix=a/\n", "os_prefix=\n"}, "cmdline.txt", "cmdline.txt"},
		{"a leading slash", {"os_prefix=/a/\n"}, "a/cmdline.txt", "a/cmdline.txt"},
		{"a value ends at a blank", {"os_prefix=a/ # the current one\n"}, "a/cmdline.txt", "a/cmdline.txt"},
		{"Ubuntu's A/B boot",
		 {"[all]\n", "os_prefix=current/\n", "\n", "[tryboot]\n", "os_prefix=new/\n", "\n", "[all]\n",
		  "arm_64bit=1\n", "kernel=vmlinuz\n", "cmdline=cmdline.txt\n", "initramfs initrd.img followkernel\n"},
		 "current/cmdline.txt",
		 "new/cmdline.txt"},
		{"another model's prefix", {"[pi3]\n", "os_prefix=pi3/\n"}, "cmdline.txt", "cmdline.txt"},
		{"its own model's", {"[pi4]\n", "os_prefix=pi4/\n"}, "pi4/cmdline.txt", "pi4/cmdline.txt"},
		{"an unjudged filter's", {"[gpio4=1]\n", "cmdline=other.txt\n"}, "cmdline.txt", "cmdline.txt"},
		{"commented", {"#os_prefix=a/\n"}, "cmdline.txt", "cmdline.txt"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Not feed(), since both boots are checked from one pass over the lines. A new reader for
		// each row keeps the prefix of one row out of the next.
		config_reader reader;
		config_start(reader, FILTER_PI4);
		unsigned include_for = 0;
		for (const auto &line : c.lines)
			EXPECT_TRUE(config_feed(reader, line, ALL_BOOTS, include_for).empty());
		for (config_boot boot : {NEXT_BOOT, TRIAL_BOOT}) {
			// The call fills two names; the one with the prefix is compared. The prefix is joined
			// as it stands, with no slash put in: "test-" gives test-cmdline.txt.
			char prefixed[512];
			char alone[256];
			// Ends the test on failure, as the buffers are not initialized and could not be
			// compared.
			ASSERT_TRUE(cmdline_names(reader.boots[boot].settings, prefixed, alone));
			EXPECT_EQ(std::string(prefixed), boot == TRIAL_BOOT ? c.trial : c.next);
		}
		EXPECT_FALSE(reader.failed);
	}
	// A name too long to keep whole cannot be followed.
	config_reader reader;
	config_start(reader, FILTER_PI4);
	unsigned include_for = 0;
	// The prefix is 301 characters, 300 and the slash. The return value is empty as for any line
	// without an include, so a caller learns of the failure from reader.failed alone.
	EXPECT_TRUE(config_feed(reader, "os_prefix=" + std::string(300, 'a') + "/\n", ALL_BOOTS, include_for).empty());
	EXPECT_TRUE(reader.failed);
}

} // namespace
