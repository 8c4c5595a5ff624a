// The pure text logic: the UART search, the judge of the table's lines, the
// removal of the words that name the UART, the pointer line, the getty units
// and the paths put together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

using namespace std::string_literals;

constexpr std::size_t npos = std::string_view::npos;

namespace {

struct search_case {
	const char *name;
	std::string text;
	bool named;
};

TEST(NamesUart, Table)
{
	// One row per case: clang-format would set rows this short in columns.
	// clang-format off
	const search_case cases[] = {
		{"plain", "console=ttyAMA0,115200", true},
		{"at the start", "ttyAMA0", true},
		{"inside a longer word", "xttyAMA01", true},
		{"after a NUL", "abc\0ttyAMA0"s, true},
		{"split by a NUL", "ttyA\0MA0"s, false},
		{"other letter case", "TTYAMA0 ttyama0 ttyAma0", false},
		{"one character short", "ttyAMA", false},
		{"empty", "", false},
		{"the alias", "console=serial0,115200", true},
		{"the alias inside a word", "xserial01", true},
		{"the alias beside the name", "serial0ttyAMA0", true},
		{"the alias as the debugger's", "kgdboc=serial0", true},
		{"the alias in capitals", "SERIAL0 Serial0", false},
		{"the alias one character short", "serial", false},
		{"the other serial alias", "serial1", false},
		{"halves of both names", "ttyAial0 serAMA0", false},
		{"the last character alone", "0000000", false},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(names_uart(c.text, CLASSIC_UART_NAMES), c.named);
	}
}

TEST(FindUart, FirstMatchFromAPosition)
{
	struct {
		const char *name;
		std::string text;
		std::size_t from;
		std::size_t at;
	} cases[] = {
		{"at the start", "ttyAMA0", 0, 0},
		{"after capitals", "AAAA A ttyAMA0", 0, 7},
		{"an extra t before", "tttyAMA0", 0, 1},
		{"a false start first", "ttyAMAttyAMA0", 0, 6},
		{"A near the start", "AMA0 ttyAMA0", 0, 5},
		{"cut off at the end", "xx ttyAMA", 0, npos},
		{"second match from past the first", "ttyAMA0 ttyAMA0", 1, 8},
		{"from the match itself", "x ttyAMA0", 2, 2},
		{"from past the end", "ttyAMA0", 9, npos},
		{"NUL inside", "tty\0AMA0 \0ttyAMA0"s, 0, 10},
		{"the alias first", "a serial0 ttyAMA0", 0, 2},
		{"the name first", "ttyAMA0 serial0", 0, 0},
		{"the alias past the name", "ttyAMA0 serial0", 1, 8},
		{"the alias after its own false start", "serialserial0", 0, 6},
		{"zeros before the name", "00000ttyAMA0", 0, 5},
		{"the alias ends the text", "xx serial0", 0, 3},
		{"from inside the alias", "serial0", 1, npos},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(find_uart(c.text, c.from, CLASSIC_UART_NAMES), c.at);
	}
}

// Feeds the judge a table in the given pieces, each piece as the table goes
// on: true when it finds a line active.
bool judged_active(const std::vector<std::string> &pieces, const uart_names &names = CLASSIC_UART_NAMES)
{
	table_judge judge;
	judge_start(judge, names);
	for (const auto &p : pieces)
		if (judge_feed(judge, p))
			return true;
	return false;
}

TEST(TableJudge, LinesJudgedWhole)
{
	const search_case cases[] = {
		{"getty line", "T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n", true},
		{"commented", "#T0:23:respawn:/sbin/getty -L ttyAMA0 115200 vt100\n", false},
		{"blank before the '#'", "  #T0:23:respawn:/sbin/getty -L ttyAMA0\n", true},
		{"tab before the '#'", "\t#T0 ttyAMA0\n", true},
		{"name after a later '#'", "1:2345:respawn:/sbin/getty tty1 # ttyAMA0\n", true},
		{"no name", "id:2:initdefault:\n", false},
		{"newline alone", "\n", false},
		{"empty", "", false},
		{"NUL first", "\0ttyAMA0\n"s, true},
		{"commented, NUL before the name", "#\0ttyAMA0\n"s, false},
		{"last line, no newline", "id\nT0 ttyAMA0", true},
		{"name split by a line end", "tty\nAMA0\n", false},
		{"'#' opens the next line", "x\n#ttyAMA0\n", false},
		{"commented lines, then an active one", "#ttyAMA0\n#x ttyAMA0\nid\nT0 ttyAMA0\n", true},
		{"commented lines only", "#ttyAMA0\n#x ttyAMA0 ttyAMA0\n\n", false},
		{"empty lines, then the name", "\n\nttyAMA0\n", true},
		{"name split with a NUL", "tty\0AMA0\n"s, false},
		{"near miss", "ttyAMA1 ttyAM A0\n", false},
		{"the alias", "T0:23:respawn:/sbin/getty -L serial0 115200 vt100\n", true},
		{"the alias commented", "#T0:23:respawn:/sbin/getty -L serial0 115200 vt100\n", false},
		{"the alias split by a line end", "ser\nial0\n", false},
		{"halves of both names", "ttyAial0 serAMA0\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(judged_active({c.text}), c.named);
		// Cut in two at every place, and byte by byte: the same verdict.
		for (std::size_t cut = 0; cut <= c.text.size(); cut++) {
			SCOPED_TRACE(cut);
			EXPECT_EQ(judged_active({c.text.substr(0, cut), c.text.substr(cut)}), c.named);
		}
		std::vector<std::string> bytes;
		for (char ch : c.text)
			bytes.emplace_back(1, ch);
		EXPECT_EQ(judged_active(bytes), c.named);
	}
}

// With the pins' tty among the names (of another size: each name is then
// searched for by itself), the names found in commented lines are passed by,
// whichever comes first, and the verdict is the same at every cut.
TEST(TableJudge, ThePinsNameBesideTheClassicOnes)
{
	uart_names names = CLASSIC_UART_NAMES;
	names.add("ttyS0");
	const search_case cases[] = {
		{"the pins' tty", "T0:23:respawn:/sbin/getty -L ttyS0 115200 vt100\n", true},
		{"the pins' tty commented", "#T0:23:respawn:/sbin/getty -L ttyS0 115200 vt100\n", false},
		{"every name commented, then the tty", "#ttyAMA0\n#serial0 ttyS0\n#ttyS0\nid\nT0 ttyS0\n", true},
		{"the tty commented, then the device", "#ttyS0\n#ttyS0\nT0 ttyAMA0\n", true},
		{"the device commented, the tty after it commented too", "#ttyAMA0 ttyS0\n#x serial0\n", false},
		{"the tty on a line after many commented ones",
		 "#ttyAMA0\n#ttyAMA0\n#ttyAMA0\n#ttyAMA0\n#ttyAMA0\n#serial0\nx\ny ttyS0", true},
		{"a near miss", "ttyS1 ttyS serial1\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(judged_active({c.text}, names), c.named);
		for (std::size_t cut = 0; cut <= c.text.size(); cut++) {
			SCOPED_TRACE(cut);
			EXPECT_EQ(judged_active({c.text.substr(0, cut), c.text.substr(cut)}, names), c.named);
		}
	}
}

// A text fed in the given cuts must be judged as the same text fed at once.
struct pieces_case {
	const char *name;
	std::vector<std::string> pieces;
	bool active;
};

TEST(TableJudge, JudgedWholeAcrossPieces)
{
	const std::string a1023(1023, 'a');
	const pieces_case cases[] = {
		{"one piece", {"T0 ttyAMA0\n"}, true},
		{"name in the second piece", {a1023, "ttyAMA0\n"}, true},
		{"commented, name in the second piece", {"#" + a1023.substr(1), "ttyAMA0\n"}, false},
		{"'#' opens the second piece", {a1023, "#ttyAMA0\n"}, true},
		{"name split 1 + 6", {"xxt", "tyAMA0"}, true},
		{"name split 6 + 1", {"ttyAMA", "0"}, true},
		{"name split over five pieces", {"t", "ty", "A", "MA", "0\n"}, true},
		{"split, commented", {"#t", "tyAMA0"}, false},
		{"near miss over pieces", {"ttyAM", "A", "1"}, false},
		{"tail longer than a piece", {"abcdefghttyA", "M", "A", "0"}, true},
		{"empty pieces between", {"tty", "", "AMA0"}, true},
		{"empty line", {}, false},
		{"name split with a NUL", {"tty\0"s, "AMA0"}, false},
		{"a line's end comes between", {"xxtty", "\nAMA0"}, false},
		{"a commented line's tail does not carry", {"#tty", "AMA\n", "0 \n"}, false},
		{"the last line's tail does not carry", {"ttyAMA\n", "0"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string whole;
		for (const auto &p : c.pieces)
			whole += p;
		EXPECT_EQ(judged_active(c.pieces), c.active);
		EXPECT_EQ(judged_active({whole}), c.active);
	}
}

TEST(TableJudge, StopsAtTheFirstActiveLine)
{
	table_judge judge;
	judge_start(judge, CLASSIC_UART_NAMES);
	EXPECT_FALSE(judge_feed(judge, "#T0 ttyAMA0\nid:2:initdefault:\nx"));
	EXPECT_FALSE(judge_line_inactive(judge));
	EXPECT_TRUE(judge_feed(judge, "T0 ttyAMA0 and the rest"));

	// A commented line is known inactive from its first character on.
	judge_start(judge, CLASSIC_UART_NAMES);
	EXPECT_FALSE(judge_feed(judge, "x\n#"));
	EXPECT_TRUE(judge_line_inactive(judge));
	EXPECT_FALSE(judge_feed(judge, "ttyAMA0\n"));
	EXPECT_FALSE(judge_line_inactive(judge));
}

struct removal_case {
	const char *name;
	std::string before;
	std::string after;
};

TEST(RemoveUartWords, Table)
{
	const removal_case cases[] = {
		{"first word and a later one",
		 "console=ttyAMA0,115200 kgdboc=ttyAMA0,115200 console=tty1 root=/dev/mmcblk0p2 rootwait\n",
		 "  console=tty1 root=/dev/mmcblk0p2 rootwait\n"},
		{"middle word", "console=tty1 console=ttyAMA0,115200 root=/dev/mmcblk0p2\n",
		 "console=tty1  root=/dev/mmcblk0p2\n"},
		{"last word takes the newline", "root=/dev/mmcblk0p2 rootwait console=ttyAMA0,115200\n",
		 "root=/dev/mmcblk0p2 rootwait "},
		{"no match", "console=tty1 root=/dev/mmcblk0p2\n", "console=tty1 root=/dev/mmcblk0p2\n"},
		{"the only word", "console=ttyAMA0,115200\n", ""},
		{"two words and nothing else", "console=ttyAMA0,115200 kgdboc=ttyAMA0,115200\n", " "},
		{"line begins with a separator", " console=ttyAMA0 root=x\n", "  root=x\n"},
		{"tab separated middle word", "a\tb=ttyAMA0\tc\n", "a\t\tc\n"},
		{"space before, tab after", "a b=ttyAMA0\tc\n", "a \tc\n"},
		{"word holds the name twice", "x=ttyAMA0,ttyAMA0 y\n", " y\n"},
		{"inside a device path", "root=/dev/ttyAMA0p2 rootwait\n", " rootwait\n"},
		{"followed by digits", "a console=ttyAMA01\n", "a "},
		{"other letter case", "console=TTYAMA0 x\n", "console=TTYAMA0 x\n"},
		{"CR goes with the last word", "a console=ttyAMA0\r\n", "a "},
		{"CR stays when the last word stays", "console=ttyAMA0 a\r\n", " a\r\n"},
		{"vertical tab is no separator", "a\vconsole=ttyAMA0 b\n", " b\n"},
		{"form feed is no separator", "a console=ttyAMA0\fb c\n", "a  c\n"},
		{"NUL belongs to the word", "a x\0ttyAMA0 b\n"s, "a  b\n"},
		{"NUL in a word that stays", "a\0b ttyAMA0\n"s, "a\0b "s},
		{"empty first line", "\n", "\n"},
		{"empty text", "", ""},
		{"separators only", " \t \n", " \t \n"},
		{"name alone", "ttyAMA0", ""},
		{"line begins with a tab", "\tconsole=ttyAMA0 root=x\n", "\t root=x\n"},
		{"Raspberry Pi OS",
		 "console=serial0,115200 console=tty1 root=PARTUUID=0a1b2c3d-02 rootfstype=ext4 rootwait\n",
		 " console=tty1 root=PARTUUID=0a1b2c3d-02 rootfstype=ext4 rootwait\n"},
		{"the alias and the name", "console=serial0,115200 kgdboc=ttyAMA0 root=x\n", "  root=x\n"},
		{"the alias for the debugger", "console=tty1 kgdboc=serial0,115200 rootwait\n",
		 "console=tty1  rootwait\n"},
		{"the other serial port stays", "console=serial1,115200 console=ttyS0\n",
		 "console=serial1,115200 console=ttyS0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string text = c.before;
		std::size_t len = remove_uart_words(text, CLASSIC_UART_NAMES);
		EXPECT_EQ(text.substr(0, len), c.after);
	}
}

TEST(PointerLine, Table)
{
	struct {
		const char *line;
		bool pointer;
	} cases[] = {
		{"DO NOT EDIT THIS FILE\n", true},
		{"DO NOT EDIT THIS FILE", true},
		{"DO NOT EDIT THIS FILE\r\n", true},
		{"DO NOT EDIT THIS FILE\r", true}, // a carriage return alone ends it
		{"DO NOT EDIT THIS FILE\r\r\n", false},
		{"DO NOT EDIT THIS FILE \n", false},
		{" DO NOT EDIT THIS FILE\n", false},
		{"DO NOT EDIT THIS FILE console=serial0\n", false},
		{"DO NOT EDIT THIS\n", false},
		{"Do not edit this file\n", false},
		{"\n", false},
		{"", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(is_pointer_line(c.line), c.pointer);
	}
}

TEST(UnitClaimsUart, Table)
{
	struct {
		const char *unit;
		bool claims;
		bool plain;
	} cases[] = {
		{"serial-getty@ttyAMA0.service", true, true},
		{"serial-getty@serial0.service", true, true},
		{"getty@ttyAMA0.service", true, true},
		{"getty@serial0.service", true, true},
		{"serial-getty@ttyS0.service", false, true},
		{"getty@tty1.service", false, true},
		{"serial-getty@ttyAMA10.service", false, true},
		{"serial-getty@ttyAMA1.service", false, true},
		{"serial-getty@.service", false, true},
		{"serial-getty@ttyAMA0.socket", false, true},
		{"serial-getty@ttyAMA0.service.bak", false, true},
		{"other@ttyAMA0.service", false, true},
		{"ttyAMA0.service", false, true},
		{"console-getty.service", false, true},
		{"serial-getty@ttyAMA0;reboot.service", true, false},
		{"getty@ttyAMA0 x.service", true, false},
		{"serial-getty@ttyAMA0\\x2d.service", true, false},
		{"getty@$(reboot)ttyAMA0.service", true, false},
		{".", false, true},
		{"..", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.unit);
		EXPECT_EQ(unit_claims_uart(c.unit, CLASSIC_UART_NAMES), c.claims);
		EXPECT_EQ(is_plain_unit_name(c.unit), c.plain);
	}
	EXPECT_FALSE(is_plain_unit_name(""));
}

TEST(UnitClaimsUart, ThePinsTtyAndASerialGettysSpeed)
{
	uart_names names = CLASSIC_UART_NAMES;
	names.add("ttyS0");
	struct {
		const char *unit;
		bool claims;
	} cases[] = {
		{"serial-getty@ttyS0.service", true},       {"serial-getty115200@ttyS0.service", true},
		{"serial-getty9600@ttyAMA0.service", true}, {"serial-getty115200@ttyS1.service", false},
		{"serial-gettyx@ttyS0.service", false},     {"serial-getty115200x@ttyS0.service", false},
		{"getty115200@ttyS0.service", false},       {"getty@ttyS0.service", true},
		{"serial-getty@ttyS01.service", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.unit);
		EXPECT_EQ(unit_claims_uart(c.unit, names), c.claims);
	}
}

TEST(FindUart, NamesOfOtherSizes)
{
	// With the mini UART's tty beside the device's and the alias, a name
	// of another size and last character: the first to start counts.
	uart_names names = CLASSIC_UART_NAMES;
	names.add("ttyS1");
	const auto npos = std::string_view::npos;
	struct {
		const char *name;
		std::string text;
		std::size_t at;
	} cases[] = {
		{"the tty alone", "console=ttyS1,115200", 8},
		{"the tty before the device", "ttyS1 ttyAMA0", 0},
		{"the device before the tty", "ttyAMA0 ttyS1", 0},
		{"the alias before the tty", "serial0 ttyS1", 0},
		{"a near miss", "ttyS2 ttyS", npos},
		{"inside a longer name", "ttyS10", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(find_uart(c.text, 0, names), c.at);
	}
	// The words that hold any of them go.
	std::string line = "console=tty0 console=ttyS1,115200 root=/dev/mmcblk0p2";
	std::size_t len = remove_uart_words(line, names);
	EXPECT_EQ(line.substr(0, len), "console=tty0  root=/dev/mmcblk0p2");
	// Only the names a set was given count.
	uart_names alone = {};
	alone.add(UART_DEVICE_NAME);
	EXPECT_FALSE(names_uart("console=serial0,115200", alone));
	EXPECT_FALSE(alone.add("a name too long"));
}

TEST(Join, FitsOrLeavesNothing)
{
	char out[8];
	EXPECT_TRUE(join(out, {"/etc", "/x"}));
	EXPECT_STREQ(out, "/etc/x");
	EXPECT_TRUE(join(out, {"1234567"}));
	EXPECT_STREQ(out, "1234567");
	EXPECT_FALSE(join(out, {"1234", "5678"}));
	EXPECT_STREQ(out, "");
	EXPECT_TRUE(join(out, {}));
	EXPECT_STREQ(out, "");
}

TEST(ParentDir, Table)
{
	struct {
		const char *path;
		const char *dir;
	} cases[] = {
		{"/boot/cmdline.txt", "/boot"},
		{"/boot/firmware/cmdline.txt", "/boot/firmware"},
		{"/etc/systemd/system/getty.target.wants", "/etc/systemd/system"},
		{"/x", "/"},
		{"x", "."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_EQ(parent_dir(c.path), c.dir);
	}
}

} // namespace
