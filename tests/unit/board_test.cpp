// The board from its device tree: the fixtures made from the DTBs of
// Debian's kernels (tests/devicetree), and small trees made here for what
// no real tree shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// A property's cells, 32-bit and big-endian, as the kernel shows them.
std::string cells(std::initializer_list<unsigned> values)
{
	std::string bytes;
	for (unsigned value : values)
		for (int shift = 24; shift >= 0; shift -= 8)
			bytes += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xffU);
	return bytes;
}

// A string-list property: each string with its terminator.
std::string strings(std::initializer_list<std::string_view> values)
{
	std::string bytes;
	for (std::string_view value : values)
		(bytes += value) += '\0';
	return bytes;
}

const std::string PI3_MODEL = "Raspberry Pi 3 Model B Rev 1.2";
const std::string PL011_COMPATIBLE = strings({"arm,pl011", "arm,primecell"});
const std::string MINI_COMPATIBLE = strings({"brcm,bcm2835-aux-uart"});
constexpr const char *NO_STATUS = nullptr;

// A UART node under /soc and the alias that names it (its path, unless the
// row gives another).
struct uart_row {
	const char *alias;
	const char *node;
	std::string compatible;
	const char *status;
	std::string pinctrl;
	const char *alias_path = nullptr;
};

// A pin group of the gpio controller: its phandle, and the property that
// names its pins (brcm,pins cells on the BCM283x, pins strings on the RP1).
struct group_row {
	unsigned phandle;
	const char *property;
	std::string pins;
};

// A Raspberry Pi 3's tree: the model, the SoC, the gpio controller under
// /soc by the name given, its pin groups, the UARTs and their aliases.
void build(const small_tree &tree, const std::string &model, const std::string &controller,
	   const std::vector<uart_row> &uarts, const std::vector<group_row> &groups)
{
	tree.put("model", model);
	tree.put("compatible", strings({"raspberrypi,3-model-b", "brcm,bcm2837"}));
	tree.put("soc/" + controller + "/gpio-controller", "");
	for (const group_row &group : groups) {
		std::string dir = "soc/" + controller + "/group" + std::to_string(group.phandle);
		tree.put(dir + "/phandle", cells({group.phandle}));
		tree.put(dir + "/" + group.property, group.pins);
	}
	for (const uart_row &uart : uarts) {
		std::string node = std::string("soc/") + uart.node;
		tree.put(node + "/compatible", uart.compatible);
		if (uart.status != NO_STATUS)
			tree.put(node + "/status", strings({uart.status}));
		tree.put(node + "/pinctrl-0", uart.pinctrl);
		std::string path = uart.alias_path != nullptr ? uart.alias_path : "/" + node;
		tree.put(std::string("aliases/") + uart.alias, strings({path}));
	}
}

// The pin groups of the rows below: 1 on GPIO 32 and 33 (the Bluetooth
// module's, on a Pi 3), 2 on the pins.
const group_row OFF_PINS = {1, "brcm,pins", cells({32, 33})};
const group_row ON_PINS = {2, "brcm,pins", cells({14, 15})};

// The tree of LearnPort.SmallTrees' first row: the PL011 on the Bluetooth
// module, the mini UART on the pins.
const std::vector<uart_row> PI3_UARTS = {
	{"serial0", "pl011", PL011_COMPATIBLE, "okay", cells({1})},
	{"serial1", "mini", MINI_COMPATIBLE, "okay", cells({2})},
};

uart_row pl011(const char *alias, const char *status, const std::string &pinctrl)
{
	return {alias, "pl011", PL011_COMPATIBLE, status, pinctrl};
}

uart_row mini(const char *alias, const char *status, const std::string &pinctrl)
{
	return {alias, "mini", MINI_COMPATIBLE, status, pinctrl};
}

TEST(LearnPort, WhichUartDrivesThePins)
{
	const std::string long_model = PI3_MODEL + std::string(300 - 1 - PI3_MODEL.size(), ' ') + '\0';
	uart_row through_parent = mini("serial0", "okay", cells({2}));
	through_parent.alias_path = "/soc/gpio/../mini";
	struct {
		const char *name;
		std::vector<uart_row> uarts;
		std::vector<group_row> groups;
		bool known;
		const char *tty;
		std::string model = strings({PI3_MODEL});
		std::string controller = "gpio";
	} cases[] = {
		// clang-format off
		{.name = "the mini UART on the pins", .uarts = PI3_UARTS, .groups = {OFF_PINS, ON_PINS},
		 .known = true, .tty = "ttyS1"},
		{.name = "a controller named gpio@...", .uarts = PI3_UARTS, .groups = {OFF_PINS, ON_PINS},
		 .known = true, .tty = "ttyS1", .controller = "gpio@7e200000"},
		// As other SoCs name theirs, and Debian's Pi 5 tree RP1's.
		{.name = "a controller named pinctrl@...", .uarts = PI3_UARTS, .groups = {OFF_PINS, ON_PINS},
		 .known = true, .tty = "ttyS1", .controller = "pinctrl@7e200000"},
		// Both on the pins and enabled: the lower alias, whichever readdir
		// lists first.
		{.name = "both enabled: the PL011 of the lower alias",
		 .uarts = {pl011("serial0", "okay", cells({2})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyAMA0"},
		{.name = "both enabled: the mini UART of the lower alias",
		 .uarts = {pl011("serial1", "okay", cells({2})), mini("serial0", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyS0"},
		{.name = "a UART without a status is enabled",
		 .uarts = {pl011("serial0", NO_STATUS, cells({2})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyAMA0"},
		{.name = "status ok is enabled",
		 .uarts = {pl011("serial0", "ok", cells({2})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyAMA0"},
		{.name = "status disabled is not",
		 .uarts = {pl011("serial0", "disabled", cells({2})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyS1"},
		// A group must hold both pins.
		{.name = "a group of GPIO 14 alone is not on the pins",
		 .uarts = {pl011("serial0", "okay", cells({3})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS, {3, "brcm,pins", cells({14})}}, .known = true, .tty = "ttyS1"},
		{.name = "a group of GPIO 15 alone is not on the pins",
		 .uarts = {pl011("serial0", "okay", cells({3})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS, {3, "brcm,pins", cells({15, 32})}}, .known = true, .tty = "ttyS1"},
		{.name = "an RP1 group's pins strings", .uarts = PI3_UARTS,
		 .groups = {OFF_PINS, {2, "pins", strings({"gpio14", "gpio15"})}}, .known = true, .tty = "ttyS1"},
		{.name = "an RP1 group of gpio14 alone is not on the pins",
		 .uarts = {pl011("serial0", "okay", cells({3})), mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS, {3, "pins", strings({"gpio14", "gpio4"})}}, .known = true, .tty = "ttyS1"},
		// The 8250 driver numbers a mini UART by its alias, of two digits too.
		{.name = "the alias serial10",
		 .uarts = {pl011("serial0", "okay", cells({1})), mini("serial10", "okay", cells({2}))},
		 .groups = {OFF_PINS, ON_PINS}, .known = true, .tty = "ttyS10"},
		{.name = "the alias serial99",
		 .uarts = {pl011("serial0", "okay", cells({1})), mini("serial99", "okay", cells({2}))},
		 .groups = {OFF_PINS, ON_PINS}, .known = true, .tty = "ttyS99"},
		// Eight groups are read from pinctrl-0, the first of them on the pins.
		{.name = "a pinctrl-0 of nine groups",
		 .uarts = {pl011("serial0", "okay", cells({1})),
			   mini("serial1", "okay", cells({2, 11, 12, 13, 14, 15, 16, 17, 18}))},
		 .groups = {OFF_PINS, ON_PINS}, .known = true, .tty = "ttyS1"},
		// A property that does not fit the buffer has no value: the model
		// cut to fit would be a Raspberry Pi's.
		{.name = "a model of 300 bytes is none", .uarts = PI3_UARTS, .groups = {OFF_PINS, ON_PINS},
		 .known = false, .tty = "", .model = long_model},
		// An alias's path must stay in the tree and name a node once: a path
		// through .. is refused, even one that would come back to a UART.
		{.name = "an alias through ..", .uarts = {through_parent, mini("serial1", "okay", cells({2}))},
		 .groups = {ON_PINS}, .known = true, .tty = "ttyS1"},
		// clang-format on
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		small_tree tree;
		ASSERT_FALSE(tree.dir.path.empty());
		build(tree, c.model, c.controller, c.uarts, c.groups);
		uart_port port;
		learn_port(tree.dir.path.c_str(), port);
		EXPECT_EQ(port.known, c.known);
		EXPECT_STREQ(port.tty, c.tty);
	}
}

// The names in a directory as readdir lists them, and so as learn_port
// reads them: a row can put what it tests where the tool comes to it last.
std::vector<std::string> listed(const std::string &dir, std::string_view prefix)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (const dirent *entry = readdir(d))
		if (std::string_view(entry->d_name).starts_with(prefix))
			names.emplace_back(entry->d_name);
	closedir(d);
	return names;
}

TEST(LearnPort, EightAliasesAreLookedAt)
{
	// Eight serialN aliases, each naming a UART; the one on the pins is the
	// alias that readdir lists last.
	small_tree tree;
	ASSERT_FALSE(tree.dir.path.empty());
	for (int n = 0; n < 8; n++)
		tree.put("aliases/serial" + std::to_string(n), "");
	std::vector<std::string> aliases = listed(tree.dir.path + "/aliases", "serial");
	ASSERT_EQ(aliases.size(), 8U);
	// The other seven name the PL011, off the pins.
	std::vector<uart_row> uarts;
	for (const std::string &alias : aliases)
		uarts.push_back(alias == aliases.back() ? mini(alias.c_str(), "okay", cells({2}))
							: pl011(alias.c_str(), "okay", cells({1})));
	build(tree, strings({PI3_MODEL}), "gpio", uarts, {OFF_PINS, ON_PINS});
	ASSERT_EQ(listed(tree.dir.path + "/aliases", "serial"), aliases);
	uart_port port;
	learn_port(tree.dir.path.c_str(), port);
	EXPECT_TRUE(port.known);
	EXPECT_EQ(std::string(port.tty), "ttyS" + aliases.back().substr(6));
}

TEST(LearnPort, APhandleMetTwice)
{
	// Two pin groups with the same phandle, which the mini UART names beside
	// the group on the pins: meeting it twice counts it found once, and the
	// search goes on to the group on the pins, which readdir lists last.
	small_tree tree;
	ASSERT_FALSE(tree.dir.path.empty());
	for (const char *name : {"group_a", "group_b", "group_c"})
		tree.put(std::string("soc/gpio/") + name + "/phandle", "");
	std::vector<std::string> groups = listed(tree.dir.path + "/soc/gpio", "group_");
	ASSERT_EQ(groups.size(), 3U);
	for (const std::string &group : groups) {
		bool last = group == groups.back();
		tree.put("soc/gpio/" + group + "/phandle", cells({last ? 2U : 1U}));
		tree.put("soc/gpio/" + group + "/brcm,pins", last ? cells({14, 15}) : cells({32, 33}));
	}
	build(tree, strings({PI3_MODEL}), "gpio", {mini("serial1", "okay", cells({1, 2}))}, {});
	ASSERT_EQ(listed(tree.dir.path + "/soc/gpio", "group_"), groups);
	uart_port port;
	learn_port(tree.dir.path.c_str(), port);
	EXPECT_TRUE(port.known);
	EXPECT_STREQ(port.tty, "ttyS1");
}

TEST(LearnPort, AModelThatCannotBeReadIsNone)
{
	// The model's read fails once it has given the start of a Raspberry Pi's
	// model (a FIFO whose writer has no more to give: EAGAIN): what was
	// read is no value.
	small_tree tree;
	ASSERT_FALSE(tree.dir.path.empty());
	build(tree, strings({PI3_MODEL}), "gpio", PI3_UARTS, {OFF_PINS, ON_PINS});
	std::string model = tree.dir.path + "/model";
	ASSERT_EQ(unlink(model.c_str()), 0);
	ASSERT_EQ(mkfifo(model.c_str(), 0600), 0);
	int writer = open(model.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_NE(writer, -1);
	std::string bytes = strings({PI3_MODEL});
	ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	uart_port port;
	learn_port(tree.dir.path.c_str(), port);
	close(writer);
	EXPECT_FALSE(port.known);
	EXPECT_EQ(port.filters, 0U);
}

TEST(LearnPort, AFileSystemWithoutEntryTypes)
{
	// Where readdir gives no entry types (DT_UNKNOWN: ext2 without its
	// filetype feature, as other file systems), every entry may be a node.
	// The tree is an ext2 image, loop-mounted in a mount namespace of a
	// child's own.
	small_tree tree;
	ASSERT_FALSE(tree.dir.path.empty());
	build(tree, strings({PI3_MODEL}), "gpio", PI3_UARTS, {OFF_PINS, ON_PINS});
	temp_dir scratch("uart_setup_ext2");
	ASSERT_FALSE(scratch.path.empty());
	std::string image = scratch.path + "/tree.ext2";
	std::string mounted = scratch.path + "/mnt";
	ASSERT_EQ(mkdir(mounted.c_str(), 0700), 0);
	std::string make = "truncate -s 2M '" + image + "' && mkfs.ext2 -q -F -O ^filetype -d '" + tree.dir.path +
			   "' '" + image + "' >/dev/null 2>&1";
	if (std::system(make.c_str()) != 0)
		return cannot_run("no ext2 image without entry types could be made (mkfs.ext2, of e2fsprogs)");
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(report[0]);
		auto say = [&](const std::string &line) {
			ssize_t written = write(report[1], line.data(), line.size());
			_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
		};
		std::string mount_it = "mount -o loop,ro '" + image + "' '" + mounted + "' 2>/dev/null";
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    std::system(mount_it.c_str()) != 0)
			say("no loop mount in a mount namespace of its own (root is needed)");
		DIR *root = opendir(mounted.c_str());
		bool typed = false;
		while (const dirent *entry = root != nullptr ? readdir(root) : nullptr)
			typed = typed || entry->d_type != DT_UNKNOWN;
		if (root == nullptr || typed)
			say("the ext2 image gives entry types");
		uart_port port;
		learn_port(mounted.c_str(), port);
		say(std::string("port ") + (port.known ? "known " : "unknown ") + port.tty);
	}
	close(report[1]);
	std::string said;
	char buf[256];
	ssize_t n;
	while ((n = read(report[0], buf, sizeof buf)) > 0)
		said.append(buf, static_cast<std::size_t>(n));
	close(report[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (!said.starts_with("port "))
		return cannot_run(said);
	EXPECT_EQ(said, "port known ttyS1");
}

TEST(LearnPort, NoTreeAtAll)
{
	uart_port port;
	learn_port("/nonexistent/devicetree/base", port);
	EXPECT_FALSE(port.known);
	EXPECT_EQ(port.filters, 0U);
}

} // namespace
