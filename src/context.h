// What a run learns of the system before it looks at any subject: the
// board, the boot partition and config.txt, read with its includes.
#ifndef UART_SETUP_CONTEXT_H
#define UART_SETUP_CONTEXT_H

#include "config_txt.h"
#include "uart_setup.h"

// config.txt's includes are followed this deep, and this many files are
// read in all, at most: past that nothing can be told.
inline constexpr int MAX_INCLUDE_DEPTH = 4;
inline constexpr int MAX_CONFIG_FILES = 64;

// What config.txt says for the next boot, and for a boot on trial.
struct config_result {
	check_state state;
	bool pointer;    // config.txt is only the pointer left at the old place
	const char *why; // a failure the tool explains, or null
	firmware_settings normal;
	firmware_settings trial;
};

// Reads config.txt, and the files it includes (beside it), for a board with
// these filters. A missing file holds no lines.
[[nodiscard]] config_result read_config(const char *path, unsigned filters);

#endif
