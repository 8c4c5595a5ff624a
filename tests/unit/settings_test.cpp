// The firmware's settings as text: the board's model filters, what config.txt's
// lines turn on, and the consoles of Debian's /etc/default/raspi-firmware.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace {

// The match is on the whole mask, so an extra bit fails a row just as a missing one does. A
// variant carries its family's bit beside its own: a Pi 400 gives FILTER_PI400 | FILTER_PI4, and a
// Zero 2 W three bits. A Compute Module 4S does not get FILTER_CM4, though its name begins the
// same way, and an unknown model gives 0.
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
		SCOPED_TRACE(c.model);
		EXPECT_EQ(model_filters(c.model), c.filters);
	}
}

// Feeds the lines, as the reader gets them, and says whether the port's UART
// is turned on, and whether a Pi 5's console is on the pins.
struct fed {
	bool on;
	bool console;
	std::vector<std::string> includes;
};

// One reader takes all the lines in order, so a section header or an earlier setting still counts
// at a later line; each call starts afresh, with nothing left from the row before.
fed feed(const uart_port &port, const std::vector<std::string> &lines)
{
	config_reader reader;
	config_start(reader, port.filters);
	fed result;
	for (const auto &line : lines) {
		// An empty view means the line includes nothing. A name is copied into a string at once,
		// so the result does not depend on the storage behind the view.
		std::string_view include = config_feed(reader, line);
		if (!include.empty())
			result.includes.emplace_back(include);
	}
	// Asked only after the last line, since a later line may undo an earlier one: uart0=on and
	// then uart0=off must end as off.
	result.on = port_turned_on(port, reader.settings);
	result.console = console_on_pins(reader.settings);
	return result;
}

// The two answers are checked apart because they can differ: enable_uart=1 gives the console but
// leaves the port off, dtparam=uart0 does the reverse, and uart0_console gives both.
TEST(ConfigFeed, ThePi5sUart0)
{
	uart_port pi5 = {};
	pi5.known = true;
	pi5.pi5 = true;
	pi5.kind = pins_uart::pl011;
	pi5.filters = FILTER_PI5;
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
	// The line offered must be one the reader accepts: the "=on" row feeds this same text and
	// finds the port on.
	EXPECT_EQ(turn_on_line(pi5), "dtparam=uart0=on\n");
}

TEST(ConfigFeed, IncludesOnlyWhereTheSectionApplies)
{
	uart_port pi4 = {};
	pi4.known = true;
	pi4.kind = pins_uart::mini_uart;
	pi4.filters = FILTER_PI4;
	EXPECT_EQ(feed(pi4, {"include extra.txt\n"}).includes, std::vector<std::string>{"extra.txt"});
	// Blanks on either side of the name and the carriage return of a DOS line ending are not part
	// of it.
	EXPECT_EQ(feed(pi4, {"include  extra.txt \r\n"}).includes, std::vector<std::string>{"extra.txt"});
	EXPECT_TRUE(feed(pi4, {"[pi3]\n", "include extra.txt\n"}).includes.empty());
	EXPECT_TRUE(feed(pi4, {"#include extra.txt\n"}).includes.empty());
	// The keyword must be a whole word; a longer one that starts with it names no file.
	EXPECT_TRUE(feed(pi4, {"included=1\n"}).includes.empty());
	EXPECT_EQ(turn_on_line(pi4), "enable_uart=1\n");
}

// The offsets span the value with its quotes, while the value itself comes without them. In the
// first row CONSOLES= takes 9 characters, and 17 of value plus 2 quotes end at 28, one past the
// closing quote.
TEST(Consoles, TheValueOfALine)
{
	struct {
		const char *line;
		bool sets;
		const char *value;
		std::size_t at;
		std::size_t end;
	} cases[] = {
		{"CONSOLES=\"tty0 ttyS1,115200\"\n", true, "tty0 ttyS1,115200", 9, 28},
		{"CONSOLES='auto'\n", true, "auto", 9, 15},
		{"CONSOLES=auto # the default\n", true, "auto", 9, 13},
		{"  CONSOLES=tty0\n", true, "tty0", 11, 15},
		{"CONSOLES=\"\"\n", true, "", 9, 11},
		{"#CONSOLES=\"auto\"\n", false, "", 0, 0},
		{"MY_CONSOLES=tty0\n", false, "", 0, 0},
		{"CONSOLES=\"unclosed\n", false, "", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string_view value;
		std::size_t at = 0;
		std::size_t end = 0;
		ASSERT_EQ(consoles_value(c.line, value, at, end), c.sets);
		// Where the line sets nothing, the value and offsets are not compared; the zeros in those
		// rows only fill the columns.
		if (!c.sets)
			continue;
		EXPECT_EQ(value, c.value);
		EXPECT_EQ(at, c.at);
		EXPECT_EQ(end, c.end);
	}
}

// What is freed is the value less the names claimed, joined by single blanks, or tty0 if none
// remain. From "ttyS1,115200  tty1\ttty2" the first goes, despite its speed, and "tty1 tty2" is
// left.
TEST(Consoles, ClaimedAndFreed)
{
	uart_names names = CLASSIC_UART_NAMES;
	// Added to this copy for the ttyS1 rows; ttyS0 is not among the names, so its row stays
	// unclaimed.
	names.add("ttyS1");
	struct {
		const char *value;
		bool claims;
		const char *freed;
	} cases[] = {
		{"auto", true, "tty0"},
		{"tty0", false, "tty0"},
		{"tty0 ttyS1,115200", true, "tty0"},
		{"ttyS1,115200", true, "tty0"},
		{"ttyS1,115200  tty1\ttty2", true, "tty1 tty2"},
		{"ttyAMA0,115200 serial0", true, "tty0"},
		{"ttyS0,115200", false, "ttyS0,115200"},
		{"", false, "tty0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(consoles_claim(c.value, names), c.claims);
		char out[64];
		std::size_t len = consoles_freed(c.value, names, out);
		// The returned length bounds the text, as the buffer starts uninitialised.
		EXPECT_EQ(std::string_view(out, len), c.freed);
	}
	char small[4];
	// Nine characters do not fit in four: the answer is 0, not a list cut short at "tty1", which
	// would look whole.
	EXPECT_EQ(consoles_freed("tty1 tty2", names, small), 0U);
}

} // namespace
