// uart_setup: check whether the Raspberry Pi's UART is free for the user, and
// on request free it from every subject that claims it: the kernel command
// line, the gettys of the init system and, on a board, the firmware's
// settings and the files from which Debian's images write them.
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

// The boot partition: mounted at /boot/firmware by today's systems, at
// /boot on the older ones. The kernel command line and the firmware's
// settings lie in it.
inline constexpr char BOOT_DIR[] = "/boot";
inline constexpr char FIRMWARE_BOOT_DIR[] = "/boot/firmware";
inline constexpr char CMDLINE_NAME[] = "cmdline.txt";
inline constexpr char CONFIG_NAME[] = "config.txt";
inline constexpr char CMDLINE_PATH[] = "/boot/cmdline.txt";
inline constexpr char FIRMWARE_CMDLINE_PATH[] = "/boot/firmware/cmdline.txt";
inline constexpr char CONFIG_PATH[] = "/boot/config.txt";
inline constexpr char FIRMWARE_CONFIG_PATH[] = "/boot/firmware/config.txt";
// The gettys: the SysV init table, or the getty units enabled under systemd.
inline constexpr char INITTAB_PATH[] = "/etc/inittab";
inline constexpr char GETTY_WANTS_PATH[] = "/etc/systemd/system/getty.target.wants";
// Stands as a directory on a system that was booted with systemd.
inline constexpr char SYSTEMD_RUNNING_PATH[] = "/run/systemd/system";
// The settings from which Debian's images write the command line again at
// every kernel update, and the words they add to it.
inline constexpr char RASPI_FIRMWARE_PATH[] = "/etc/default/raspi-firmware";
inline constexpr char RASPI_EXTRA_CMDLINE_PATH[] = "/etc/default/raspi-extra-cmdline";
// The lock by which fixing runs take turns, in root's own directory.
inline constexpr char LOCK_PATH[] = "/run/uart_setup.lock";
// Beside a file the tool rewrites: its backup, and the new file before it
// takes the old one's name.
inline constexpr char BACKUP_SUFFIX[] = ".org";
inline constexpr char NEW_SUFFIX[] = ".new";
// While the new file moves in by a rename that cannot be undone, a second
// name for the old one keeps it, for a writer that opened it meanwhile.
inline constexpr char KEPT_SUFFIX[] = ".old";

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

// The line reader's buffer: the pieces of every boot file read line by line
// are at most one less than this.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

// While non-zero, the repairs explain their failures on standard error, in
// silent runs too. Nothing changes it.
extern int debug_mode;

// Room for a subject's path: the boot partition, a prefix and a name.
inline constexpr std::size_t SUBJECT_PATH_SIZE = 512;

// What a run knows before it looks at any subject, built once: the board,
// the boot partition, what config.txt turns on and where it puts the kernel
// command line, and so the names that claim the pins' port.
struct run_context {
	uart_port port;
	uart_names names;
	bool systemd;                          // the gettys are systemd's units
	char config[SUBJECT_PATH_SIZE];        // the boot partition's config.txt
	char cmdline[SUBJECT_PATH_SIZE];       // the kernel command line of the next boot
	char trial_cmdline[SUBJECT_PATH_SIZE]; // ... of a boot on trial ([tryboot]), or empty
	check_state settings_state;            // config.txt's, once read
	bool port_on;                          // the next boot turns the pins' UART on
};

// How a repair ended, for the lines that say so.
enum class repair_end {
	done,
	refused, // the file as it stands cannot be edited (its own line says why)
	changed, // another process changed it meanwhile: nothing replaced
	held,    // another process has it open for writing: nothing replaced
	failed,  // a step failed: step, error and status say which and why
	stopped, // a signal was noted: the run stops, nothing more changed
};

struct repair_outcome {
	repair_end end;
	const char *step;                  // the words for the step that failed
	const char *reason;                // why, where no errno says it, or null
	int error;                         // its errno, or 0
	int status;                        // a command's exit status, where one failed
	int signal;                        // the signal that stops the run, or 0
	bool explained;                    // the repair has said why itself
	char about[SUBJECT_PATH_SIZE * 2]; // the file or directory the step was about
};

// A kind of subject: the files or units of one kind that claim the UART.
inline constexpr std::size_t MAX_OF_A_KIND = 2;
struct subject_kind {
	// The paths of the subjects of this kind that the system has: how many.
	std::size_t (*find)(const run_context &context, const char *(&paths)[MAX_OF_A_KIND]);
	check_state (*check)(const char *path, const run_context &context);
	repair_outcome (*fix)(const char *path, const run_context &context);
};

// What the tool checks and repairs. Its path names it in every line the
// tool prints about it.
struct subject {
	const subject_kind *kind;
	char path[SUBJECT_PATH_SIZE];
};

// The run's subjects, in the order they are checked, reported and repaired:
// the kernel command line (and the one on trial), the init system's gettys
// and, on a board that the device tree names, config.txt and Debian's files
// from which its kernel hook writes the command line again.
inline constexpr std::size_t MAX_SUBJECTS = 8;
struct run_subjects {
	subject list[MAX_SUBJECTS];
	std::size_t count;
};

// The checks and repairs of each kind of subject.
check_state check_cmdline(const char *path, const run_context &context);
check_state check_inittab(const char *path, const run_context &context);
check_state check_gettys(const char *path, const run_context &context);
check_state check_config(const char *path, const run_context &context);
check_state check_consoles(const char *path, const run_context &context);
check_state check_extra_cmdline(const char *path, const run_context &context);
repair_outcome fix_cmdline(const char *path, const run_context &context);
repair_outcome fix_inittab(const char *path, const run_context &context);
repair_outcome fix_gettys(const char *path, const run_context &context);
repair_outcome fix_config(const char *path, const run_context &context);
repair_outcome fix_consoles(const char *path, const run_context &context);
repair_outcome fix_extra_cmdline(const char *path, const run_context &context);

// The run's context, from the system the tool runs on; it only looks.
void learn_context(run_context &context);

// The subjects of the system, in their order, by the kinds' table.
[[nodiscard]] run_subjects find_subjects(const run_context &context);

// Classifies every subject; always writes a state for each.
void check_uart_available(const run_subjects &run, const run_context &context, check_state (&states)[MAX_SUBJECTS]);

// The whole run, from the command line to the exit status.
int real_main(int argc, char *argv[]);

#endif
