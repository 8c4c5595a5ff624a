// The board from its device tree: the fixtures made from the DTBs of
// Debian's kernels (tests/devicetree), and small trees made here for what
// no real tree shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "temp_dir.h"

namespace {

// Where every test must run (CI=true, or UART_SETUP_REQUIRE_E2E=1, as under
// tests/run_all.sh), a test that cannot run fails, saying why; run by hand,
// it is skipped, never passed.
void cannot_run(const std::string &why)
{
	const char *ci = std::getenv("CI");
	const char *require = std::getenv("UART_SETUP_REQUIRE_E2E");
	if ((ci != nullptr && std::string_view(ci) == "true") ||
	    (require != nullptr && std::string_view(require) == "1"))
		ADD_FAILURE() << why << ": cannot run here, and this run requires every test";
	else
		GTEST_SKIP() << why;
}

std::string trees_dir()
{
	const char *dir = std::getenv("UART_SETUP_TREES");
	return dir != nullptr && *dir != '\0' ? dir : UART_SETUP_TREES;
}

TEST(LearnPort, EveryBoardsTree)
{
	const std::string trees = trees_dir();
	struct stat st;
	if (stat(trees.c_str(), &st) != 0)
		return cannot_run("no device trees in " + trees + " (bash tests/devicetree/trees.sh build-devicetree)");
	struct {
		const char *tree;
		bool known;
		pins_uart kind;
		const char *tty;
		bool pi5;
		unsigned filters;
	} cases[] = {
		{"pi1-b", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI1},
		{"pi1-a-plus-rpi", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI1},
		{"pi0", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI0},
		{"cm1", true, pins_uart::pl011, "ttyAMA0", false, FILTER_CM1 | FILTER_PI1},
		{"pi2-b-rpi", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI2},
		{"cm3", true, pins_uart::pl011, "ttyAMA0", false, FILTER_CM3 | FILTER_PI3},
		{"pi0w", true, pins_uart::mini_uart, "ttyS1", false, FILTER_PI0W | FILTER_PI0},
		{"pi0w-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI0W | FILTER_PI0},
		{"pi02w-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI02 | FILTER_PI0W | FILTER_PI0},
		{"pi3-b", true, pins_uart::mini_uart, "ttyS1", false, FILTER_PI3},
		{"pi3-b-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI3},
		{"pi3-b-rpi-disable-bt", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI3},
		{"pi3-b-rpi-miniuart-bt", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI3},
		{"pi3-b-plus", true, pins_uart::mini_uart, "ttyS1", false, FILTER_PI3 | FILTER_PI3_PLUS},
		{"pi3-a-plus-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI3 | FILTER_PI3_PLUS},
		{"pi4-b", true, pins_uart::mini_uart, "ttyS1", false, FILTER_PI4},
		{"pi4-b-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI4},
		{"pi4-b-rpi-disable-bt", true, pins_uart::pl011, "ttyAMA0", false, FILTER_PI4},
		{"pi400-rpi", true, pins_uart::mini_uart, "ttyS0", false, FILTER_PI400 | FILTER_PI4},
		{"cm4", true, pins_uart::mini_uart, "ttyS1", false, FILTER_CM4 | FILTER_PI4},
		{"cm4-rpi-miniuart-bt", true, pins_uart::pl011, "ttyAMA0", false, FILTER_CM4 | FILTER_PI4},
		// Debian's Pi 5 tree has no RP1 UART: the pins cannot be told.
		{"pi5-b", false, pins_uart::unknown, "", true, FILTER_PI5},
		{"pi5-b-rpi", true, pins_uart::pl011, "ttyAMA0", true, FILTER_PI5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tree);
		uart_port port;
		learn_port((trees + "/" + c.tree).c_str(), port);
		EXPECT_EQ(port.known, c.known);
		EXPECT_EQ(port.kind, c.kind);
		EXPECT_STREQ(port.tty, c.tty);
		EXPECT_EQ(port.pi5, c.pi5);
		EXPECT_EQ(port.filters, c.filters);
	}
}

// A tree of a few nodes, as the kernel lays it out: a file per property.
struct small_tree {
	temp_dir dir{"uart_setup_tree"};

	void put(const std::string &path, const std::string &bytes) const
	{
		std::string full = dir.path + "/" + path;
		std::string parent = full.substr(0, full.rfind('/'));
		std::system(("mkdir -p '" + parent + "'").c_str());
		std::ofstream(full, std::ios::binary) << bytes;
	}
	// A UART node at /soc/NAME with its pin group under /soc/gpio.
	void uart(const std::string &name, const std::string &compatible, const std::string &status,
		  unsigned char phandle, const std::string &pins) const
	{
		put("soc/" + name + "/compatible", compatible + '\0');
		if (!status.empty())
			put("soc/" + name + "/status", status + '\0');
		put("soc/" + name + "/pinctrl-0", std::string("\0\0\0", 3) + static_cast<char>(phandle));
		put("soc/gpio/group" + std::to_string(phandle) + "/phandle",
		    std::string("\0\0\0", 3) + static_cast<char>(phandle));
		put("soc/gpio/group" + std::to_string(phandle) + "/brcm,pins", pins);
	}
};

const std::string PINS_14_15("\0\0\0\x0e\0\0\0\x0f", 8);
const std::string PINS_32_33("\0\0\0\x20\0\0\0\x21", 8);

TEST(LearnPort, SmallTrees)
{
	struct {
		const char *name;
		std::string model;
		bool disabled_first; // the UART of the lower alias on the pins too, but disabled
		bool gpio_controller;
		std::string serial0; // the alias's value
		bool known;
		const char *tty;
	} cases[] = {
		{"the mini UART on the pins", "Raspberry Pi 3 Model B Rev 1.2", false, true, "/soc/mini", true,
		 "ttyS1"},
		{"not a Raspberry Pi", "Some Other Board", false, true, "/soc/mini", false, ""},
		{"two on the pins: the enabled one drives them", "Raspberry Pi 3 Model B Rev 1.2", true, true,
		 "/soc/pl011", true, "ttyS1"},
		{"no gpio controller beside the UARTs", "Raspberry Pi 3 Model B Rev 1.2", false, false, "/soc/mini",
		 false, ""},
		{"an alias that would leave the tree", "Raspberry Pi 3 Model B Rev 1.2", false, true, "/soc/../../mini",
		 true, "ttyS1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		small_tree tree;
		ASSERT_FALSE(tree.dir.path.empty());
		tree.put("model", c.model + '\0');
		tree.put("compatible", std::string("raspberrypi,3-model-b\0brcm,bcm2837\0", 35));
		tree.uart("pl011", "arm,pl011", c.disabled_first ? "disabled" : "okay", 1,
			  c.disabled_first ? PINS_14_15 : PINS_32_33);
		tree.uart("mini", "brcm,bcm2835-aux-uart", "okay", 2, PINS_14_15);
		if (c.gpio_controller)
			tree.put("soc/gpio/gpio-controller", "");
		// serial0 is the PL011's unless the row's alias is a path to check.
		tree.put("aliases/serial0", (c.serial0 == "/soc/mini" ? std::string("/soc/pl011") : c.serial0) + '\0');
		tree.put("aliases/serial1", std::string("/soc/mini") + '\0');
		uart_port port;
		learn_port(tree.dir.path.c_str(), port);
		EXPECT_EQ(port.known, c.known);
		EXPECT_STREQ(port.tty, c.tty);
	}
}

TEST(LearnPort, NoTreeAtAll)
{
	uart_port port;
	learn_port("/nonexistent/devicetree/base", port);
	EXPECT_FALSE(port.known);
	EXPECT_EQ(port.filters, 0U);
}

} // namespace
