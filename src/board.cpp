#include "board.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "config_txt.h"
#include "stream.h"
#include "text.h"

namespace {

constexpr std::string_view RASPBERRY_PI = "Raspberry Pi";
constexpr std::string_view PI5_SOC = "brcm,bcm2712";
constexpr std::string_view PL011 = "arm,pl011"; // RP1's is "arm,pl011-axi"
constexpr std::string_view MINI_UART = "brcm,bcm2835-aux-uart";
constexpr std::string_view SERIAL_ALIAS = "serial";
constexpr std::string_view GPIO_PREFIX = "gpio";
constexpr char PL011_TTY[] = "ttyAMA0";
constexpr char MINI_UART_TTY[] = "ttyS";

constexpr unsigned TX_PIN = 14;
constexpr unsigned RX_PIN = 15;

// Room for a property's value: a model, a node's path, a list of phandles.
constexpr std::size_t VALUE_SIZE = 256;
// The serialN aliases looked at, and the phandles of their pin groups.
constexpr std::size_t MAX_UARTS = 8;
constexpr std::size_t MAX_GROUPS = 8;
constexpr unsigned MAX_ALIAS_NUMBER = 99;
constexpr unsigned DECIMAL = 10;

// True for an entry that may be a node: a directory, not . or ..
[[nodiscard]] bool is_node(const dirent *entry)
{
	return (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && entry->d_name[0] != '.';
}

// Reads a property, at a path relative to the directory at, into value:
// its length, or -1 when there is none, or it does not fit.
[[nodiscard]] long read_property(int at, const char *path, std::span<char> value)
{
	int fd = openat(at, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
	if (fd == -1)
		return -1;
	std::size_t len = 0;
	for (;;) {
		ssize_t got = read(fd, value.data() + len, value.size() - len);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			// A property read to its end: closing it can lose nothing.
			(void)close(fd);
			return got == 0 ? static_cast<long>(len) : -1;
		}
		len += static_cast<std::size_t>(got);
		if (len == value.size()) {
			(void)close(fd);
			return -1;
		}
	}
}

// The text of a string property, without its terminator.
[[nodiscard]] std::string_view first_string(std::string_view value)
{
	std::size_t end = value.find('\0');
	return end == std::string_view::npos ? value : std::string_view(value.data(), end);
}

// True when one of the strings of a string-list property begins with want.
[[nodiscard]] bool lists(std::string_view value, std::string_view want)
{
	while (!value.empty()) {
		std::string_view one = first_string(value);
		if (one.starts_with(want))
			return true;
		value.remove_prefix(std::min(value.size(), one.size() + 1));
	}
	return false;
}

// A property's cells are 32-bit, big-endian.
constexpr std::size_t CELL_SIZE = 4;
constexpr unsigned BITS_PER_BYTE = 8;

[[nodiscard]] std::uint32_t cell(std::string_view value, std::size_t i)
{
	std::uint32_t number = 0;
	for (std::size_t b = 0; b < CELL_SIZE; b++)
		number = number << BITS_PER_BYTE | static_cast<unsigned char>(value[CELL_SIZE * i + b]);
	return number;
}

// A node's path as the aliases give it ("/soc/serial@7e215040"), relative to
// the tree's root: false for one that could leave the tree.
[[nodiscard]] bool relative_node_path(std::string_view path, std::span<char> out)
{
	if (!path.starts_with('/'))
		return false;
	path.remove_prefix(1);
	std::string_view rest = path;
	while (!rest.empty()) {
		std::size_t slash = rest.find('/');
		std::string_view part(rest.data(), slash == std::string_view::npos ? rest.size() : slash);
		if (part.empty() || part == "." || part == "..")
			return false;
		rest.remove_prefix(std::min(rest.size(), part.size() + 1));
	}
	return !path.empty() && join(out, {path});
}

// A UART that a serialN alias names.
struct uart_node {
	char path[VALUE_SIZE];
	unsigned alias;
	pins_uart kind;
	bool enabled;
	std::uint32_t groups[MAX_GROUPS]; // its pinctrl-0
	bool seen[MAX_GROUPS];            // ... each found among the pin groups
	std::size_t group_count;
	bool on_pins;
};

// Reads the UART that the alias names; false when it is none the tool knows.
[[nodiscard]] bool read_uart(int root, std::string_view alias_value, unsigned alias, uart_node &uart)
{
	if (!relative_node_path(first_string(alias_value), uart.path))
		return false;
	uart.alias = alias;
	uart.on_pins = false;
	char path[2 * VALUE_SIZE];
	char value[VALUE_SIZE];
	if (!join(path, {uart.path, "/compatible"}))
		return false;
	long len = read_property(root, path, value);
	if (len < 0)
		return false;
	std::string_view compatible(value, static_cast<std::size_t>(len));
	if (lists(compatible, PL011))
		uart.kind = pins_uart::pl011;
	else if (lists(compatible, MINI_UART))
		uart.kind = pins_uart::mini_uart;
	else
		return false;

	// A node without a status is enabled.
	uart.enabled = true;
	if (!join(path, {uart.path, "/status"}))
		return false;
	len = read_property(root, path, value);
	if (len >= 0) {
		std::string_view status = first_string(std::string_view(value, static_cast<std::size_t>(len)));
		uart.enabled = status == "okay" || status == "ok";
	}

	uart.group_count = 0;
	if (!join(path, {uart.path, "/pinctrl-0"}))
		return false;
	len = read_property(root, path, value);
	for (std::size_t i = 0; len > 0 && i < static_cast<std::size_t>(len) / CELL_SIZE && i < MAX_GROUPS; i++) {
		uart.seen[uart.group_count] = false;
		uart.groups[uart.group_count++] = cell(std::string_view(value, static_cast<std::size_t>(len)), i);
	}
	return true;
}

// The GPIO numbers that a pin group's own properties name: brcm,pins cells
// on the BCM283x, "gpioN" strings in pins on the RP1. Sets the bits of 14
// and 15 in found.
void note_pins(int group, unsigned &found)
{
	char value[VALUE_SIZE];
	long len = read_property(group, "brcm,pins", value);
	for (std::size_t i = 0; len > 0 && i < static_cast<std::size_t>(len) / CELL_SIZE; i++) {
		std::uint32_t pin = cell(std::string_view(value, static_cast<std::size_t>(len)), i);
		if (pin == TX_PIN || pin == RX_PIN)
			found |= 1U << (pin - TX_PIN);
	}
	len = read_property(group, "pins", value);
	std::string_view pins(value, len > 0 ? static_cast<std::size_t>(len) : 0);
	while (!pins.empty()) {
		std::string_view one = first_string(pins);
		pins.remove_prefix(std::min(pins.size(), one.size() + 1));
		if (!one.starts_with(GPIO_PREFIX))
			continue;
		one.remove_prefix(GPIO_PREFIX.size());
		if (one == "14")
			found |= 1U;
		else if (one == "15")
			found |= 2U;
	}
}

// True when the pin group in the directory at holds GPIO 14 and 15, in its
// own properties or in those of its children (on the RP1, a child a pin).
[[nodiscard]] bool group_on_pins(int at, const char *name)
{
	int fd = -1;
	dir_ptr group = open_dir(at, name, O_NOFOLLOW, &fd);
	if (!group)
		return false;
	unsigned found = 0;
	note_pins(fd, found);
	while (const dirent *entry = readdir(group.get())) {
		if (!is_node(entry))
			continue;
		int child_fd = -1;
		dir_ptr child = open_dir(fd, entry->d_name, O_NOFOLLOW, &child_fd);
		if (child)
			note_pins(child_fd, found);
	}
	return found == 3U;
}

// Marks each UART whose pinctrl-0 names the phandle.
void mark_on_pins(std::span<uart_node> uarts, std::uint32_t phandle)
{
	for (uart_node &uart : uarts)
		for (std::size_t i = 0; i < uart.group_count; i++)
			if (uart.groups[i] == phandle)
				uart.on_pins = true;
}

// True when a UART's pinctrl-0 names the phandle, which is then seen (a
// phandle names one node of the tree): unseen counts those not yet seen.
[[nodiscard]] bool wanted(std::span<uart_node> uarts, std::uint32_t phandle, std::size_t &unseen)
{
	bool named = false;
	for (uart_node &uart : uarts)
		for (std::size_t i = 0; i < uart.group_count; i++)
			if (uart.groups[i] == phandle) {
				if (!uart.seen[i])
					unseen--;
				uart.seen[i] = true;
				named = true;
			}
	return named;
}

// The groups that the UARTs name: once all have been found, the rest of the
// tree's pin groups need not be read.
[[nodiscard]] std::size_t groups_named(std::span<const uart_node> uarts)
{
	return std::accumulate(uarts.begin(), uarts.end(), std::size_t{0},
			       [](std::size_t sum, const uart_node &uart) { return sum + uart.group_count; });
}

// The pin groups of the gpio controller in the directory at: each that a
// UART's pinctrl-0 names, and that holds GPIO 14 and 15, marks that UART.
void search_controller(int at, const char *name, std::span<uart_node> uarts, std::size_t &unseen)
{
	int fd = -1;
	dir_ptr controller = open_dir(at, name, O_NOFOLLOW, &fd);
	if (!controller)
		return;
	while (unseen > 0) {
		const dirent *group = readdir(controller.get());
		if (group == nullptr)
			return;
		if (!is_node(group))
			continue;
		char path[VALUE_SIZE];
		char value[2 * CELL_SIZE];
		if (!join(path, {group->d_name, "/phandle"}) ||
		    read_property(fd, path, value) != static_cast<long>(CELL_SIZE))
			continue;
		std::uint32_t phandle = cell(std::string_view(value, CELL_SIZE), 0);
		if (wanted(uarts, phandle, unseen) && group_on_pins(fd, group->d_name))
			mark_on_pins(uarts, phandle);
	}
}

// A node that may be a gpio controller, by its name (gpio@7e200000 on the
// BCM283x, gpio@d0000 on the RP1; pinctrl@... on other SoCs): of the dozens
// of nodes beside a UART, only these are asked for the property.
[[nodiscard]] bool names_controller(std::string_view name)
{
	return name.starts_with("gpio") || name.starts_with("pinctrl");
}

// The pin groups are children of the gpio controllers beside the UARTs (on
// the BCM283x /soc/gpio@7e200000, on the RP1 its gpio@d0000): each directory
// that holds a UART is searched once.
void find_pins(int root, std::span<uart_node> uarts)
{
	std::size_t unseen = groups_named(uarts);
	for (std::size_t i = 0; i < uarts.size(); i++) {
		std::string_view parent = parent_dir(uarts[i].path);
		bool searched = false;
		for (std::size_t j = 0; j < i; j++)
			searched = searched || parent_dir(uarts[j].path) == parent;
		char parent_path[VALUE_SIZE];
		if (searched || !join(parent_path, {parent}))
			continue;
		int fd = -1;
		dir_ptr siblings = open_dir(root, parent_path, O_NOFOLLOW, &fd);
		if (!siblings)
			continue;
		const dirent *entry;
		struct stat st;
		while (unseen > 0 && (entry = readdir(siblings.get())) != nullptr) {
			char controller_path[VALUE_SIZE];
			if (is_node(entry) && names_controller(entry->d_name) &&
			    join(controller_path, {entry->d_name, "/gpio-controller"}) &&
			    fstatat(fd, controller_path, &st, 0) == 0)
				search_controller(fd, entry->d_name, uarts, unseen);
		}
	}
}

// The number N of a serialN alias, or -1.
[[nodiscard]] int alias_number(std::string_view name)
{
	if (!name.starts_with(SERIAL_ALIAS) || name.size() == SERIAL_ALIAS.size() ||
	    name.size() > SERIAL_ALIAS.size() + 2)
		return -1;
	name.remove_prefix(SERIAL_ALIAS.size());
	unsigned number = 0;
	for (char c : name) {
		if (c < '0' || c > '9')
			return -1;
		number = DECIMAL * number + static_cast<unsigned>(c - '0');
	}
	return number <= MAX_ALIAS_NUMBER ? static_cast<int>(number) : -1;
}

} // namespace

void learn_port(const char *tree, uart_port &port)
{
	port = {};
	fd_owner root(openat(AT_FDCWD, tree, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
	int root_fd = root.get();
	if (root_fd == -1)
		return;
	char value[VALUE_SIZE];
	long len = read_property(root_fd, "model", value);
	if (len < 0)
		return;
	std::string_view model = first_string(std::string_view(value, static_cast<std::size_t>(len)));
	if (!model.starts_with(RASPBERRY_PI))
		return;
	port.filters = model_filters(model);
	len = read_property(root_fd, "compatible", value);
	port.pi5 = len > 0 && lists(std::string_view(value, static_cast<std::size_t>(len)), PI5_SOC);

	// The UARTs are those that the serialN aliases name.
	uart_node uarts[MAX_UARTS];
	std::size_t count = 0;
	int aliases_fd = -1;
	dir_ptr aliases = open_dir(root_fd, "aliases", O_NOFOLLOW, &aliases_fd);
	if (!aliases)
		return;
	while (const dirent *entry = readdir(aliases.get())) {
		int number = alias_number(entry->d_name);
		if (number < 0 || count == MAX_UARTS)
			continue;
		len = read_property(aliases_fd, entry->d_name, value);
		if (len > 0 && read_uart(root_fd, std::string_view(value, static_cast<std::size_t>(len)),
					 static_cast<unsigned>(number), uarts[count]))
			count++;
	}
	find_pins(root_fd, std::span(uarts, count));

	// Where two UARTs are set up for the pins (an overlay moved one there and
	// disabled the other), the enabled one drives them; then the lower alias.
	const uart_node *chosen = nullptr;
	for (std::size_t i = 0; i < count; i++) {
		const uart_node &uart = uarts[i];
		if (!uart.on_pins)
			continue;
		if (chosen == nullptr || (uart.enabled && !chosen->enabled) ||
		    (uart.enabled == chosen->enabled && uart.alias < chosen->alias))
			chosen = &uart;
	}
	if (chosen == nullptr)
		return;
	port.kind = chosen->kind;
	// The PL011 is ttyAMA0; the 8250 driver numbers the mini UART by its alias.
	char number[2];
	std::size_t digits = 0;
	if (chosen->alias >= DECIMAL)
		number[digits++] = static_cast<char>('0' + chosen->alias / DECIMAL);
	number[digits++] = static_cast<char>('0' + chosen->alias % DECIMAL);
	port.known = chosen->kind == pins_uart::pl011
			     ? join(port.tty, {PL011_TTY})
			     : join(port.tty, {MINI_UART_TTY, std::string_view(number, digits)});
}
