// uart_setup: check whether the Raspberry Pi's UART is free for the user, and
// on request free it from the kernel command line and from the gettys of the
// init system.
//
// The texts the tool prints, typos included, are its fixed interface: scripts
// read them, and the tests pin them byte for byte.
#ifndef UART_SETUP_H
#define UART_SETUP_H

#include <array>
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
// Beside a file the tool rewrites: its backup, and the new file before it
// takes the old one's name.
inline constexpr char BACKUP_SUFFIX[] = ".org";
inline constexpr char NEW_SUFFIX[] = ".new";

// The UART's names: the kernel's name for the PL011, and the alias that the
// Pi's firmware replaces by the board's primary UART before the kernel starts.
inline constexpr std::string_view UART_DEVICE_NAME = "ttyAMA0";
inline constexpr std::string_view UART_ALIAS_NAME = "serial0";
// Both names are as long as each other (text.cpp holds them to it).
inline constexpr std::size_t UART_NAME_SIZE = UART_DEVICE_NAME.size();

// The line reader's buffer: the kernel command line's first line is read
// into one, and the repair of the init table copies its lines through one.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

// While non-zero, the kernel command line repair explains its failures on
// standard error. Nothing changes it.
extern int debug_mode;

// What the tool checks and repairs: a boot file, or the directory of the
// getty units. Its path names it in every line the tool prints about it.
struct subject {
	const char *path;
	check_state (*check)(const char *path);
	// 1 when the subject has been freed of the UART, 0 on any failure; a
	// command interrupted by the user sets the signal that ended it.
	int (*fix)(const char *path, int &stop_signal);
};

// The checks and repairs of each kind of subject.
check_state check_cmdline(const char *path);
check_state check_inittab(const char *path);
check_state check_gettys(const char *path);
int fix_cmdline(const char *path, int &stop_signal);
int fix_inittab(const char *path, int &stop_signal);
int fix_gettys(const char *path, int &stop_signal);

inline constexpr subject CMDLINE = {CMDLINE_PATH, check_cmdline, fix_cmdline};
inline constexpr subject FIRMWARE_CMDLINE = {FIRMWARE_CMDLINE_PATH, check_cmdline, fix_cmdline};
inline constexpr subject INITTAB = {INITTAB_PATH, check_inittab, fix_inittab};
inline constexpr subject SYSTEMD_GETTYS = {GETTY_WANTS_PATH, check_gettys, fix_gettys};

// The run's subjects, in the order they are checked, reported and repaired:
// the kernel command line, then the init system's gettys.
enum { SUBJECT_CMDLINE, SUBJECT_GETTYS, SUBJECT_COUNT };
using run_subjects = std::array<subject, SUBJECT_COUNT>;

// The subjects of the system the tool runs on; it only looks.
[[nodiscard]] run_subjects find_subjects();

// Classifies both subjects; always writes both out-parameters.
void check_uart_available(const run_subjects &run, check_state &cmdline_state, check_state &gettys_state);

// The whole run, from the command line to the exit status.
int real_main(int argc, char *argv[]);

#endif
