// Debian's /etc/default/raspi-firmware as sh leaves CONSOLES: which lines
// the tool can follow, what the value claims, and what the repair writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "consoles.h"
#include "memory_file.h"
#include "repair.h"

using namespace std::string_literals;

namespace {

// The two findings are independent: with "CONSOLES=tty0" and then "echo $CONSOLES", the value is
// read and the file is still unjudged. So a caller must look at unjudged even when a value was
// found.
TEST(ReadConsoles, PlainAssignmentsAndTheRest)
{
	struct {
		const char *name;
		std::string text;
		bool assigned;
		const char *value;
		// Whether a reason is expected at all; the reason itself is not compared.
		bool unjudged;
	} cases[] = {
		{"none: auto", "#CMA=64M\n#CONSOLES=\"auto\"\n", false, "", false},
		{"empty file", "", false, "", false},
		{"double quotes", "CONSOLES=\"tty0 ttyS1,115200\"\n", true, "tty0 ttyS1,115200", false},
		{"single quotes", "CONSOLES='auto'\n", true, "auto", false},
		{"one word", "CONSOLES=tty0\n", true, "tty0", false},
		{"export", "export CONSOLES=\"ttyS1,115200\"\n", true, "ttyS1,115200", false},
		{"blanks before", "  CONSOLES=tty0\n", true, "tty0", false},
		{"a comment after", "CONSOLES=auto # the default\n", true, "auto", false},
		{"no final newline", "CONSOLES=tty1", true, "tty1", false},
		{"a carriage return", "CONSOLES=\"tty1\"\r\n", true, "tty1", false},
		{"empty", "CONSOLES=\"\"\n", true, "", false},
		{"empty, no quotes", "CONSOLES=\n", true, "", false},
		{"the last one counts", "CONSOLES=tty0\nCONSOLES=\"ttyS1,115200\"\n", true, "ttyS1,115200", false},
		{"another name", "MY_CONSOLES=ttyS1\n", false, "", false},
		{"a comment naming it", "# CONSOLES=\"ttyS1\" for the pins\n", false, "", false},
		{"two on a line", "CONSOLES=\"tty0\";CONSOLES=\"ttyS1,115200\"\n", false, "", true},
		{"another command first", "CMA=64M; CONSOLES=tty0\n", false, "", true},
		{"two on a line, no quotes", "CONSOLES=tty0;CONSOLES=ttyS1,115200\n", false, "", true},
		{"a quote running on", "CONSOLES=\"tty0\nttyS1,115200\"\n", false, "", true},
		{"an expansion", "CONSOLES=\"$DEFAULT ttyS1\"\n", false, "", true},
		{"a command's output", "CONSOLES=`cat /etc/consoles`\n", false, "", true},
		{"a backslash", "CONSOLES=tty0\\ ttyS1\n", false, "", true},
		{"a word after the value", "CONSOLES=tty0 ttyS1\n", false, "", true},
		{"a '#' right after the quote", "CONSOLES=\"tty0\"#x\n", false, "", true},
		{"read elsewhere", "CONSOLES=tty0\necho $CONSOLES\n", true, "tty0", true},
		{"inside another quote that runs on", "X=\"a\nCONSOLES=ttyS1\"\n", false, "", true},
		{"a line of its own inside another quote", "X=\"a\nCONSOLES=ttyS1\n\"\n", false, "", true},
		{"a quote that runs on elsewhere", "X=\"a\nb\"\nCONSOLES=tty0\n", true, "tty0", false},
		{"a line continued", "CMA=64M \\\nCONSOLES=ttyS1\n", false, "", true},
		{"a quote never closed", "CONSOLES=tty0\nX=\"a\n", true, "tty0", true},
		{"a '#' inside quotes is no comment", "X=\"#\" CONSOLES=ttyS1\n", false, "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		consoles_setting setting = read_consoles(c.text);
		EXPECT_EQ(setting.assigned, c.assigned);
		// Without an assignment there is no value or place to check.
		if (c.assigned) {
			EXPECT_EQ(setting.value, c.value);
			// The place of the value, quotes included, holds it.
			std::string_view placed = std::string_view(c.text).substr(setting.at, setting.end - setting.at);
			// Searched for rather than compared, since the range from at up to, but not including,
			// end takes in the quotes: for 'auto' it is six characters, the value four. The repair
			// needs the quotes in the range, as it writes its own.
			EXPECT_NE(placed.find(c.value), std::string_view::npos);
		}
		EXPECT_EQ(setting.unjudged != nullptr, c.unjudged);
	}
}

// The freed value keeps the words that name no UART of the pins, joined by single blanks:
// "ttyS1,115200", two blanks, tty1, a tab and tty2 give "tty1 tty2". When nothing is left, tty0
// stands in, so that the value does not become empty, which would itself claim the pins.
TEST(Consoles, ClaimedAndFreed)
{
	uart_names names = CLASSIC_UART_NAMES;
	// Added to a copy of the classic names. It makes the ttyS1 rows claim the pins, while ttyS0,
	// which is not in the list, stays in the value with its speed.
	names.add("ttyS1");
	struct {
		const char *value;
		bool claims;
		const char *freed;
	} cases[] = {
		{"auto", true, "tty0"},
		{" auto ", true, "tty0"},
		{"tty0", false, "tty0"},
		{"tty0 ttyS1,115200", true, "tty0"},
		{"ttyS1,115200", true, "tty0"},
		{"ttyS1,115200  tty1\ttty2", true, "tty1 tty2"},
		{"ttyAMA0,115200 serial0", true, "tty0"},
		{"ttyS0,115200", false, "ttyS0,115200"},
		// No console= word at all: the device tree's console, the pins.
		{"", true, "tty0"},
		{"  ", true, "tty0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(consoles_claim(c.value, names), c.claims);
		char out[64];
		std::size_t len = consoles_freed(c.value, names, out);
		// Taken by the length returned, so the test does not count on a terminating NUL.
		EXPECT_EQ(std::string_view(out, len), c.freed);
	}
	// The result would need nine characters. A buffer too small gives 0, not a shortened list that
	// could name another console.
	char small[4];
	EXPECT_EQ(consoles_freed("tty1 tty2", names, small), 0U);
}

// The repair's edit, through the same model of the lines.
TEST(Consoles, TheFileFreed)
{
	uart_names names = CLASSIC_UART_NAMES;
	names.add("ttyS1");
	struct {
		const char *name;
		std::string before;
		std::string after;
		// Set for a file whose lines cannot be followed: the copy then returns false and refused
		// tells why, so its output is not compared.
		bool refused;
	} cases[] = {
		{"auto by default", "#CMA=64M\n", "#CMA=64M\nCONSOLES=\"tty0\"\n", false},
		{"no final newline", "CMA=64M", "CMA=64M\nCONSOLES=\"tty0\"\n", false},
		{"empty file", "", "CONSOLES=\"tty0\"\n", false},
		{"the last line set", "CONSOLES=tty1\nCONSOLES='auto' # x\n", "CONSOLES=tty1\nCONSOLES=\"tty0\" # x\n",
		 false},
		{"the pins' word goes", "export CONSOLES=\"tty0 ttyS1,115200\"\n", "export CONSOLES=\"tty0\"\n", false},
		{"empty becomes tty0", "CONSOLES=\"\"\n", "CONSOLES=\"tty0\"\n", false},
		{"CR kept", "CONSOLES=ttyS1\r\nX=1\r\n", "CONSOLES=\"tty0\"\r\nX=1\r\n", false},
		{"cannot be followed", "CONSOLES=\"tty0\";CONSOLES=ttyS1\n", "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		memory_file in(c.before);
		file_ptr out(std::tmpfile());
		bool refused = false;
		// The row with two assignments on one line must come back refused, and the others written;
		// the two flags are opposites throughout this table.
		bool written = copy_consoles_freed(in.f, out.get(), names, refused);
		EXPECT_EQ(refused, c.refused);
		EXPECT_EQ(written, !c.refused);
		if (c.refused)
			continue;
		// The stream was just written, and C asks for a repositioning before it may be read; this
		// also goes back to the first byte.
		std::rewind(out.get());
		std::string bytes;
		// An int, so that EOF stays apart from a byte of value 255.
		int ch;
		while ((ch = std::fgetc(out.get())) != EOF)
			bytes += static_cast<char>(ch);
		EXPECT_EQ(bytes, c.after);
	}
}

} // namespace
