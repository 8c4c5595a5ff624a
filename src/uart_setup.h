// uart_setup: check whether the Raspberry Pi's UART is free for the user, and
// on request free it from the kernel command line and from the gettys of the
// init system.
//
// The texts the tool prints, typos included, are its fixed interface: scripts
// read them, and the tests pin them byte for byte.
#ifndef UART_SETUP_H
#define UART_SETUP_H

#include <cstddef>
#include <string_view>

// The result of checking one subject.
enum check_state : int {
	STATE_OK = 1,        // it does not claim the UART
	STATE_NEEDS_FIX = 2, // it claims the UART
	STATE_ERROR = 3,     // it could not be read, or gave nothing to read
};

// What the mode word asks for.
enum run_mode : int {
	MODE_CHECK = 1,      // "c"
	MODE_FIX = 2,        // "cf"
	MODE_FIX_REBOOT = 3, // "cfr"
};

// The kernel command line: in the boot partition, which Raspberry Pi OS
// mounts at /boot/firmware, or, on the older systems, at /boot.
inline constexpr char CMDLINE_PATH[] = "/boot/cmdline.txt";
inline constexpr char FIRMWARE_CMDLINE_PATH[] = "/boot/firmware/cmdline.txt";
// The gettys: the SysV init table, or the getty units enabled under systemd.
inline constexpr char INITTAB_PATH[] = "/etc/inittab";
inline constexpr char GETTY_WANTS_PATH[] = "/etc/systemd/system/getty.target.wants";
// Stands as a directory on a system that was booted with systemd.
inline constexpr char SYSTEMD_RUNNING_PATH[] = "/run/systemd/system";
// The lock by which fixing runs take turns, in root's own directory.
inline constexpr char LOCK_PATH[] = "/run/uart_setup.lock";
// Beside a file the tool rewrites: its backup, and the new file before it
// takes the old one's name.
inline constexpr char BACKUP_SUFFIX[] = ".org";
inline constexpr char NEW_SUFFIX[] = ".new";

// The names by which the boot files and the getty units name the port, each
// counted wherever it occurs (case-sensitive): the kernel's name for the
// PL011, the alias that the Pi's firmware replaces by the board's primary
// UART before the kernel starts and, on a board whose device tree says so,
// the tty of the UART on the pins (ttyS0 or ttyS1 for the mini UART).
struct uart_names {
	static constexpr std::size_t MAX_NAMES = 3;
	static constexpr std::size_t MAX_SIZE = 7;
	char text[MAX_NAMES][MAX_SIZE];
	std::size_t size[MAX_NAMES];
	std::size_t count;
	// Every name of the same size and last character, as the device's and
	// the alias's are: one scan for that character finds the first of them.
	bool one_scan;

	[[nodiscard]] constexpr std::string_view name(std::size_t i) const { return {text[i], size[i]}; }
	// Adds a name unless it is there already or there is no room: false then.
	constexpr bool add(std::string_view name)
	{
		if (name.empty() || name.size() > MAX_SIZE || count == MAX_NAMES)
			return false;
		for (std::size_t i = 0; i < count; i++)
			if (this->name(i) == name)
				return true;
		for (std::size_t i = 0; i < name.size(); i++)
			text[count][i] = name[i];
		size[count] = name.size();
		one_scan = count == 0 || (one_scan && name.size() == size[0] && name.back() == text[0][size[0] - 1]);
		count++;
		return true;
	}
};

inline constexpr std::string_view UART_DEVICE_NAME = "ttyAMA0";
inline constexpr std::string_view UART_ALIAS_NAME = "serial0";

// The names on every system: the device's, and the alias.
constexpr uart_names classic_names()
{
	uart_names names = {};
	names.add(UART_DEVICE_NAME);
	names.add(UART_ALIAS_NAME);
	return names;
}
inline constexpr uart_names CLASSIC_UART_NAMES = classic_names();

// The board, as its device tree tells it. Without a Raspberry Pi's tree the
// port is unknown, and the tool looks only for the names on every system.
inline constexpr char DEVICE_TREE_PATH[] = "/sys/firmware/devicetree/base";

// Which UART drives the pins, GPIO 14 and 15.
enum class pins_uart { unknown, pl011, mini_uart };

// The filters of config.txt's sections that name boards, as bits: those a
// board matches ([pi400] and [pi4] on a Pi 400 ...).
enum model_filter : unsigned {
	FILTER_PI1 = 1U << 0,
	FILTER_PI2 = 1U << 1,
	FILTER_PI3 = 1U << 2,
	FILTER_PI3_PLUS = 1U << 3,
	FILTER_PI4 = 1U << 4,
	FILTER_PI400 = 1U << 5,
	FILTER_PI5 = 1U << 6,
	FILTER_PI500 = 1U << 7,
	FILTER_PI0 = 1U << 8,
	FILTER_PI0W = 1U << 9,
	FILTER_PI02 = 1U << 10,
	FILTER_CM1 = 1U << 11,
	FILTER_CM3 = 1U << 12,
	FILTER_CM4 = 1U << 13,
	FILTER_CM4S = 1U << 14,
	FILTER_CM5 = 1U << 15,
};

struct uart_port {
	bool known; // a Raspberry Pi, and the tree says which UART its pins carry
	bool pi5;   // ... a Pi 5, whose pins' UART sits on its RP1
	pins_uart kind;
	char tty[uart_names::MAX_SIZE + 1]; // the pins' tty, terminated: ttyAMA0, ttyS1
	unsigned filters;                   // the model filters it matches
};

// The line reader's buffer: the kernel command line's first line is read
// into one, and the repair of the init table copies its lines through one.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

// While non-zero, the kernel command line repair explains its failures on
// standard error. Nothing changes it.
extern int debug_mode;

// What a run knows besides its subjects: the board, what config.txt turns
// on, and so the names that claim the pins' port.
struct run_context {
	uart_port port;
	uart_names names;
	check_state settings_state; // config.txt's, once read
	bool port_on;               // the next boot turns the pins' UART on
};

// What the tool checks and repairs: a boot file, the getty units, or the
// firmware's settings. Its path names it in every line the tool prints about it.
struct subject {
	const char *path;
	check_state (*check)(const char *path, const run_context &context);
	// 1 when the subject has been freed of the UART, 0 on any failure; a
	// command interrupted by the user sets the signal that ended it.
	int (*fix)(const char *path, const run_context &context, int &stop_signal);
};

// The checks and repairs of each kind of subject.
check_state check_cmdline(const char *path, const run_context &context);
check_state check_inittab(const char *path, const run_context &context);
check_state check_gettys(const char *path, const run_context &context);
check_state check_config(const char *path, const run_context &context);
check_state check_consoles(const char *path, const run_context &context);
int fix_cmdline(const char *path, const run_context &context, int &stop_signal);
int fix_inittab(const char *path, const run_context &context, int &stop_signal);
int fix_gettys(const char *path, const run_context &context, int &stop_signal);
int fix_config(const char *path, const run_context &context, int &stop_signal);
int fix_consoles(const char *path, const run_context &context, int &stop_signal);

// The firmware's settings, beside the kernel command line; and the defaults
// from which Debian's images regenerate both at every kernel update.
inline constexpr char CONFIG_PATH[] = "/boot/config.txt";
inline constexpr char FIRMWARE_CONFIG_PATH[] = "/boot/firmware/config.txt";
inline constexpr char RASPI_FIRMWARE_PATH[] = "/etc/default/raspi-firmware";

inline constexpr subject CMDLINE = {CMDLINE_PATH, check_cmdline, fix_cmdline};
inline constexpr subject FIRMWARE_CMDLINE = {FIRMWARE_CMDLINE_PATH, check_cmdline, fix_cmdline};
inline constexpr subject INITTAB = {INITTAB_PATH, check_inittab, fix_inittab};
inline constexpr subject SYSTEMD_GETTYS = {GETTY_WANTS_PATH, check_gettys, fix_gettys};
inline constexpr subject CONFIG = {CONFIG_PATH, check_config, fix_config};
inline constexpr subject FIRMWARE_CONFIG = {FIRMWARE_CONFIG_PATH, check_config, fix_config};
inline constexpr subject RASPI_FIRMWARE = {RASPI_FIRMWARE_PATH, check_consoles, fix_consoles};

// The run's subjects, in the order they are checked, reported and repaired:
// the kernel command line, the init system's gettys and, on a board that the
// device tree names, the firmware's settings and Debian's defaults for them.
enum { SUBJECT_CMDLINE, SUBJECT_GETTYS, SUBJECT_SETTINGS, MAX_SUBJECTS = 4 };
struct run_subjects {
	subject list[MAX_SUBJECTS];
	std::size_t count;
};

// The subjects of the system the tool runs on, and its board; it only looks.
[[nodiscard]] run_subjects find_subjects(run_context &context);

// Classifies every subject, the firmware's settings first, since on a Pi 5
// they decide what names the pins; always writes a state for each.
void check_uart_available(const run_subjects &run, run_context &context, check_state (&states)[MAX_SUBJECTS]);

// The whole run, from the command line to the exit status.
int real_main(int argc, char *argv[]);

#endif
