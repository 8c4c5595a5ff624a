#include "config_txt.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "text.h"

namespace {

// The models as the firmware writes them into the device tree ("Raspberry
// Pi 4 Model B Rev 1.4"), by the start that tells them apart: the longer
// start first, where one begins another.
struct model_row {
	std::string_view start;
	unsigned filters;
};
constexpr model_row MODELS[] = {
	{"Raspberry Pi Model", FILTER_PI1},
	{"Raspberry Pi 2", FILTER_PI2},
	{"Raspberry Pi 3 Model B Plus", FILTER_PI3 | FILTER_PI3_PLUS},
	{"Raspberry Pi 3 Model A Plus", FILTER_PI3 | FILTER_PI3_PLUS},
	{"Raspberry Pi 3", FILTER_PI3},
	{"Raspberry Pi 400", FILTER_PI400 | FILTER_PI4},
	{"Raspberry Pi 4", FILTER_PI4},
	{"Raspberry Pi 500", FILTER_PI500 | FILTER_PI5},
	{"Raspberry Pi 5", FILTER_PI5},
	{"Raspberry Pi Zero 2 W", FILTER_PI02 | FILTER_PI0W | FILTER_PI0},
	{"Raspberry Pi Zero W", FILTER_PI0W | FILTER_PI0},
	{"Raspberry Pi Zero", FILTER_PI0},
	{"Raspberry Pi Compute Module 3", FILTER_CM3 | FILTER_PI3},
	{"Raspberry Pi Compute Module 4S", FILTER_CM4S | FILTER_PI4},
	{"Raspberry Pi Compute Module 4", FILTER_CM4 | FILTER_PI4},
	{"Raspberry Pi Compute Module 5", FILTER_CM5 | FILTER_PI5},
	{"Raspberry Pi Compute Module", FILTER_CM1 | FILTER_PI1},
};

// The sections' model filters, by name.
struct filter_row {
	std::string_view name;
	// cppcheck-suppress unusedStructMember ; read through find_if's result
	unsigned filter;
};
constexpr filter_row FILTERS[] = {
	{"pi1", FILTER_PI1}, {"pi2", FILTER_PI2},     {"pi3", FILTER_PI3},   {"pi3+", FILTER_PI3_PLUS},
	{"pi4", FILTER_PI4}, {"pi400", FILTER_PI400}, {"pi5", FILTER_PI5},   {"pi500", FILTER_PI500},
	{"pi0", FILTER_PI0}, {"pi0w", FILTER_PI0W},   {"pi02", FILTER_PI02}, {"cm1", FILTER_CM1},
	{"cm3", FILTER_CM3}, {"cm4", FILTER_CM4},     {"cm4s", FILTER_CM4S}, {"cm5", FILTER_CM5},
};

constexpr std::string_view ENABLE_UART = "enable_uart";
constexpr std::string_view DTPARAM = "dtparam";
constexpr std::string_view DTOVERLAY = "dtoverlay";
constexpr std::string_view INCLUDE = "include";
constexpr std::string_view UART0 = "uart0";
constexpr std::string_view UART0_CONSOLE = "uart0_console";
constexpr std::string_view UART0_OVERLAY = "uart0-pi5";

constexpr std::string_view OS_PREFIX = "os_prefix";
constexpr std::string_view CMDLINE = "cmdline";
constexpr std::string_view DEFAULT_CMDLINE = "cmdline.txt";

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
	while (!text.empty() && (is_blank(text.front())))
		text.remove_prefix(1);
	while (!text.empty() && (is_blank(text.back()) || text.back() == '\n' || text.back() == '\r'))
		text.remove_suffix(1);
	return text;
}

// The text before the first character c, or all of it.
std::string_view before(std::string_view text, char c)
{
	std::size_t at = text.find(c);
	return at == std::string_view::npos ? text : std::string_view(text.data(), at);
}

// Cuts off the text up to the first character c and that character.
std::string_view after(std::string_view text, char c)
{
	std::size_t at = text.find(c);
	if (at == std::string_view::npos)
		return {};
	text.remove_prefix(at + 1);
	return text;
}

// The firmware reads a number as C's strtol does, with 0 for none; a value
// past any setting's range reads as that bound.
constexpr long DECIMAL = 10;
constexpr long LARGEST = 1'000'000;

long number(std::string_view text)
{
	bool negative = !text.empty() && text.front() == '-';
	if (negative)
		text.remove_prefix(1);
	long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9' || value > LARGEST)
			break;
		value = DECIMAL * value + (c - '0');
	}
	return negative ? -value : value;
}

// A device-tree parameter's value: none, or on/true/yes/okay/1, turns it on.
bool turns_on(std::string_view value, bool has_value)
{
	if (!has_value)
		return true;
	return value == "on" || value == "true" || value == "yes" || value == "okay" || value == "1";
}

bool turns_off(std::string_view value, bool has_value)
{
	return has_value &&
	       (value == "off" || value == "false" || value == "no" || value == "disabled" || value == "0");
}

// dtparam=name[=value][,name[=value]...]
void read_dtparams(firmware_settings &settings, std::string_view list)
{
	while (!list.empty()) {
		std::string_view param = before(list, ',');
		list = param.size() == list.size() ? std::string_view() : after(list, ',');
		std::string_view name = before(param, '=');
		bool has_value = name.size() != param.size();
		std::string_view value = after(param, '=');
		bool *flag = name == UART0           ? &settings.uart0
			     : name == UART0_CONSOLE ? &settings.uart0_console
						     : nullptr;
		if (flag == nullptr)
			continue;
		if (turns_on(value, has_value))
			*flag = true;
		else if (turns_off(value, has_value))
			*flag = false;
	}
}

void read_section(boot_sections &boot, unsigned filters, bool tryboot, std::string_view inside)
{
	if (inside == "all") {
		boot.never = false;
		boot.other_model = false;
		boot.unjudged = false;
		boot.other_boot = false;
		return;
	}
	if (inside == "none") {
		boot.never = true;
		return;
	}
	// Applies to the boot that the tryboot flag starts, and to no other.
	if (inside == "tryboot") {
		boot.other_boot = !tryboot;
		return;
	}
	const auto *row = std::find_if(std::begin(FILTERS), std::end(FILTERS),
				       [inside](const filter_row &filter) { return filter.name == inside; });
	if (row != std::end(FILTERS)) {
		// A model filter replaces the one before it.
		boot.other_model = (filters & row->filter) == 0;
		return;
	}
	// [gpio4=1], [0x12345678], [EDID=...] ...: whether they hold on the
	// next boot cannot be told from here.
	boot.unjudged = true;
}

// A file's name, kept whole or not at all: a cut name would lead elsewhere.
void keep_name(config_reader &reader, config_name &name, std::string_view value)
{
	if (value.size() > sizeof name.text) {
		reader.failed = true;
		return;
	}
	std::copy(value.begin(), value.end(), name.text);
	name.size = value.size();
	name.set = true;
}

// Calls act(boot) for each boot whose bit boots holds.
template <typename F> void for_boots(unsigned boots, F act)
{
	for (unsigned boot = 0; boot < CONFIG_BOOTS; boot++)
		if ((boots & (1U << boot)) != 0)
			act(static_cast<config_boot>(boot));
}

// A setting, to the boot's settings.
void read_setting(config_reader &reader, firmware_settings &settings, std::string_view key, std::string_view value)
{
	if (key == ENABLE_UART) {
		settings.enable_uart_set = true;
		settings.enable_uart = number(value);
	} else if (key == DTPARAM) {
		read_dtparams(settings, value);
	} else if (key == DTOVERLAY && before(value, ',') == UART0_OVERLAY) {
		settings.uart0_overlay = true;
	} else if (key == OS_PREFIX) {
		keep_name(reader, settings.os_prefix, value);
	} else if (key == CMDLINE) {
		keep_name(reader, settings.cmdline, value);
	}
}

} // namespace

unsigned model_filters(std::string_view model)
{
	for (const model_row &row : MODELS)
		if (model.starts_with(row.start))
			return row.filters;
	return 0;
}

void config_start(config_reader &reader, unsigned filters)
{
	reader = {};
	reader.filters = filters;
}

bool config_applies(const config_reader &reader, config_boot boot)
{
	const boot_sections &sections = reader.boots[boot];
	return !sections.never && !sections.other_model && !sections.unjudged && !sections.other_boot;
}

std::string_view config_feed(config_reader &reader, std::string_view line, unsigned boots, unsigned &include_for)
{
	include_for = 0;
	// Most lines are comments or blank, told by their first character past
	// any blanks: the rest of them need not be looked at.
	std::size_t first = 0;
	while (first < line.size() && is_blank(line[first]))
		first++;
	if (first == line.size() || line[first] == '#' || line[first] == '\n')
		return {};
	line = trim(line);
	if (line.empty() || line.front() == '#')
		return {};
	// The line is read once, and what it says goes to each boot it is read for.
	if (line.front() == '[') {
		line.remove_prefix(1);
		if (line.find(']') != std::string_view::npos)
			for_boots(boots, [&](config_boot boot) {
				read_section(reader.boots[boot], reader.filters, boot == TRIAL_BOOT, before(line, ']'));
			});
		return {};
	}
	if (line.starts_with(INCLUDE) && line.size() > INCLUDE.size() && is_blank(line[INCLUDE.size()])) {
		for_boots(boots, [&](config_boot boot) {
			if (config_applies(reader, boot))
				include_for |= 1U << boot;
		});
		line.remove_prefix(INCLUDE.size());
		return include_for != 0 ? trim(line) : std::string_view();
	}
	std::string_view key = trim(before(line, '='));
	if (key.size() == line.size())
		return {};
	// A value ends at a blank: what follows it is no part of it.
	std::string_view value = after(line, '=');
	while (!value.empty() && is_blank(value.front()))
		value.remove_prefix(1);
	value = before(before(value, ' '), '\t');
	for_boots(boots, [&](config_boot boot) {
		if (config_applies(reader, boot))
			read_setting(reader, reader.boots[boot].settings, key, value);
	});
	return {};
}

bool port_turned_on(const uart_port &port, const firmware_settings &settings)
{
	if (port.pi5)
		return settings.uart0 || settings.uart0_console || settings.uart0_overlay;
	if (port.kind == pins_uart::mini_uart)
		return settings.enable_uart_set && settings.enable_uart == 1;
	return !settings.enable_uart_set || settings.enable_uart != 0;
}

bool console_on_pins(const firmware_settings &settings)
{
	return (settings.enable_uart_set && settings.enable_uart == 1) || settings.uart0_console;
}

std::string_view turn_on_line(const uart_port &port)
{
	return port.pi5 ? "dtparam=uart0=on\n" : "enable_uart=1\n";
}

bool cmdline_names(const firmware_settings &settings, std::span<char> prefixed, std::span<char> without_prefix)
{
	std::string_view name =
		settings.cmdline.set && settings.cmdline.size > 0 ? settings.cmdline.view() : DEFAULT_CMDLINE;
	std::string_view prefix = settings.os_prefix.set ? settings.os_prefix.view() : std::string_view();
	// The names are the boot partition's own: a leading slash adds nothing.
	while (prefix.starts_with('/'))
		prefix.remove_prefix(1);
	if (prefix.empty())
		while (name.starts_with('/'))
			name.remove_prefix(1);
	std::string_view alone = name;
	while (alone.starts_with('/'))
		alone.remove_prefix(1);
	return join(prefixed, {prefix, name}) && join(without_prefix, {alone});
}
