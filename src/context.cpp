// What a run learns before it looks at any subject, and which subjects the
// system has: the one table of the kinds of subject.
#include "context.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

#include "board.h"
#include "check.h"
#include "stream.h"
#include "text.h"

namespace {

// True when anything, even a dangling link, stands at path.
bool present(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0;
}

bool is_directory(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The one reader of config.txt, its includes and all, for both boots.
struct config_scan {
	config_reader reader;
	int files;
	bool pointer;
	const char *why;
};

check_state read_include(std::string_view include, std::string_view dir, config_scan &scan, unsigned boots, int depth);

// Reads one file of config.txt's, for the boots whose bit is set in boots,
// following its includes, which stand beside config.txt itself.
[[nodiscard]] check_state read_config_file(const char *path, std::string_view dir, config_scan &scan, unsigned boots,
					   int depth)
{
	// A file that includes itself would be read again and again.
	if (++scan.files > MAX_CONFIG_FILES) {
		scan.why = "it includes more than 64 files";
		return STATE_ERROR;
	}
	// Read at every check of a board, and often a few dozen lines: straight
	// from the descriptor.
	fd_owner fd(open_boot_fd(path, 0));
	if (fd.get() == -1)
		return errno == ENOENT ? STATE_OK : STATE_ERROR;
	piece_reader reader(fd.get());
	bool line_start = true;
	bool first = true;
	for (std::string_view line = reader.next(); !line.empty(); line = reader.next()) {
		bool whole = line.back() == '\n';
		// A line too long for the buffer is read by its first piece.
		if (!line_start) {
			line_start = whole;
			continue;
		}
		line_start = whole;
		// The pointer is config.txt's first line, as the command line's is.
		if (first && depth == 0 && is_pointer_line(line)) {
			scan.pointer = true;
			return STATE_ERROR;
		}
		first = false;
		unsigned include_for = 0;
		std::string_view include = config_feed(scan.reader, line, boots, include_for);
		if (include_for != 0 && read_include(include, dir, scan, include_for, depth) == STATE_ERROR)
			return STATE_ERROR;
	}
	return reader.failed() ? STATE_ERROR : STATE_OK;
}

// Reads an included file in place, for the boots in boots.
check_state read_include(std::string_view include, std::string_view dir, config_scan &scan, unsigned boots, int depth)
{
	if (depth == MAX_INCLUDE_DEPTH) {
		scan.why = "its includes go more than 4 deep";
		return STATE_ERROR;
	}
	char included[PATH_MAX];
	while (include.starts_with('/'))
		include.remove_prefix(1);
	if (!join(included, {dir, "/", include})) {
		scan.why = "it includes a file whose name is too long";
		return STATE_ERROR;
	}
	return read_config_file(included, dir, scan, boots, depth + 1);
}

// The kernel command line that these settings name in the boot partition:
// the prefixed file, or, where it does not stand but the name alone does,
// that one, as the firmware drops a prefix whose files are not there.
void cmdline_path(const char *boot, const firmware_settings &settings, std::span<char> path)
{
	char prefixed[config_name::SIZE * 2];
	char alone[config_name::SIZE];
	if (!cmdline_names(settings, prefixed, alone) || !join(path, {boot, "/", prefixed})) {
		(void)join(path, {boot, "/", CMDLINE_NAME});
		return;
	}
	char path_alone[SUBJECT_PATH_SIZE];
	if (!present(path.data()) && join(path_alone, {boot, "/", alone}) && present(path_alone))
		(void)join(path, {path_alone});
}

// The kinds of subject, in their order. Each finds its paths on the system.

std::size_t find_cmdline(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	paths[0] = context.cmdline;
	if (context.trial_cmdline[0] == '\0')
		return 1;
	paths[1] = context.trial_cmdline;
	return 2;
}

std::size_t find_inittab(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	if (context.systemd)
		return 0;
	paths[0] = INITTAB_PATH;
	return 1;
}

std::size_t find_gettys(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	if (!context.systemd)
		return 0;
	paths[0] = GETTY_WANTS_PATH;
	return 1;
}

std::size_t find_config(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	if (!context.port.known)
		return 0;
	paths[0] = context.config;
	return 1;
}

std::size_t find_on_a_board(const run_context &context, const char *path, const char *(&paths)[MAX_OF_A_KIND])
{
	if (!context.port.known || !present(path))
		return 0;
	paths[0] = path;
	return 1;
}

std::size_t find_consoles(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	return find_on_a_board(context, RASPI_FIRMWARE_PATH, paths);
}

std::size_t find_extra_cmdline(const run_context &context, const char *(&paths)[MAX_OF_A_KIND])
{
	return find_on_a_board(context, RASPI_EXTRA_CMDLINE_PATH, paths);
}

// The kernel command line first; config.txt before Debian's files, whose
// repair the next kernel update turns into a command line.
constexpr subject_kind SUBJECT_KINDS[] = {
	{find_cmdline, check_cmdline, fix_cmdline},    {find_inittab, check_inittab, fix_inittab},
	{find_gettys, check_gettys, fix_gettys},       {find_config, check_config, fix_config},
	{find_consoles, check_consoles, fix_consoles}, {find_extra_cmdline, check_extra_cmdline, fix_extra_cmdline},
};

} // namespace

config_result read_config(const char *path, unsigned filters)
{
	config_scan scan = {};
	config_start(scan.reader, filters);
	config_result result = {};
	result.state = read_config_file(path, parent_dir(path), scan, ALL_BOOTS, 0);
	if (scan.reader.failed) {
		result.state = STATE_ERROR;
		scan.why = "it names a file whose name is too long";
	}
	result.pointer = scan.pointer;
	result.why = scan.why;
	result.normal = scan.reader.boots[NEXT_BOOT].settings;
	result.trial = scan.reader.boots[TRIAL_BOOT].settings;
	return result;
}

void learn_context(run_context &context)
{
	context = {};
	context.names = CLASSIC_UART_NAMES;
	context.settings_state = STATE_OK;
	context.port_on = true;
	learn_port(DEVICE_TREE_PATH, context.port);
	context.systemd = is_directory(SYSTEMD_RUNNING_PATH);

	const char *boot =
		present(FIRMWARE_CMDLINE_PATH) || present(FIRMWARE_CONFIG_PATH) ? FIRMWARE_BOOT_DIR : BOOT_DIR;
	(void)join(context.config, {boot, "/", CONFIG_NAME});
	config_result config = read_config(context.config, context.port.filters);
	if (context.port.known) {
		context.settings_state = config.state;
		if (config.pointer)
			say_moved(context.config, "firmware configuration", FIRMWARE_CONFIG_PATH);
		else if (config.why != nullptr)
			std::fprintf(stderr, "%s: %s: not checked\n", context.config, config.why);
		context.port_on = port_turned_on(context.port, config.normal);
		// On a Pi 5 serial0 is the debug header, unless the console is put
		// on the pins.
		context.names = {};
		context.names.add(UART_DEVICE_NAME);
		if (!context.port.pi5 || console_on_pins(config.normal))
			context.names.add(UART_ALIAS_NAME);
		context.names.add(context.port.tty);
	}
	// Where config.txt cannot be read, the firmware's defaults.
	if (config.state == STATE_ERROR) {
		(void)join(context.cmdline, {boot, "/", CMDLINE_NAME});
		return;
	}
	cmdline_path(boot, config.normal, context.cmdline);
	char trial[SUBJECT_PATH_SIZE];
	cmdline_path(boot, config.trial, trial);
	if (std::string_view(trial) != context.cmdline && present(trial))
		(void)join(context.trial_cmdline, {trial});
}

run_subjects find_subjects(const run_context &context)
{
	run_subjects run = {};
	for (const subject_kind &kind : SUBJECT_KINDS) {
		const char *paths[MAX_OF_A_KIND] = {};
		std::size_t found = kind.find(context, paths);
		for (std::size_t i = 0; i < found && run.count < std::size(run.list); i++) {
			run.list[run.count].kind = &kind;
			(void)join(run.list[run.count].path, {paths[i]});
			run.count++;
		}
	}
	return run;
}

void check_uart_available(const run_subjects &run, const run_context &context, check_state (&states)[MAX_SUBJECTS])
{
	// A failure on one subject never keeps the others from being checked.
	for (std::size_t i = 0; i < run.count; i++)
		states[i] = run.list[i].kind->check(run.list[i].path, context);
}
