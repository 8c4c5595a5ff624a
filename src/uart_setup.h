// uart_setup: check whether the Raspberry Pi's UART (ttyAMA0) is free for the
// user, and on request free it from the kernel command line and the init table.
#ifndef UART_SETUP_H
#define UART_SETUP_H

#include <cstddef>
#include <string_view>

// The result of checking one boot file.
enum check_state : int {
	STATE_OK = 1,        // the file does not claim the UART
	STATE_NEEDS_FIX = 2, // the file claims the UART
	STATE_ERROR = 3,     // the file could not be opened, or gave nothing to read
};

// What the mode word asks for.
enum run_mode : int {
	MODE_CHECK = 1,      // "c"
	MODE_FIX = 2,        // "cf"
	MODE_FIX_REBOOT = 3, // "cfr"
};

inline constexpr char BOOT_DIR[] = "/boot";
inline constexpr char CMDLINE_PATH[] = "/boot/cmdline.txt";
inline constexpr char CMDLINE_BACKUP_PATH[] = "/boot/cmdline.txt.org";
inline constexpr char INITTAB_PATH[] = "/etc/inittab";
inline constexpr char INITTAB_BACKUP_PATH[] = "/etc/inittab.org";
inline constexpr char INITTAB_NEW_PATH[] = "/etc/inittab.new";

inline constexpr std::string_view UART_DEVICE_NAME = "ttyAMA0";

// Every read from a boot file takes at most LINE_BUFFER_SIZE - 1 characters.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

// While non-zero, the kernel command line repair explains its failures on
// standard error. Nothing changes it.
extern int debug_mode;

// Classifies both boot files; always writes both out-parameters.
void check_uart_available(check_state &cmdline_state, check_state &inittab_state);

// The repairs: 1 when the file has been freed of the UART, 0 on any failure.
int fix_cmdline();
int fix_inittab();

#endif
