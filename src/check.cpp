// The checks of the subjects and the choice of the layout. They only read,
// and print nothing but the pointers' diagnostics.
#include "check.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "stream.h"
#include "text.h"

namespace {

// Where a link masks a unit.
constexpr std::string_view MASK_TARGET = "/dev/null";
constexpr std::string_view WANTS_SUFFIX = ".wants";

// config.txt's includes are read in place, this deep at most.
constexpr int MAX_INCLUDE_DEPTH = 4;

// Every status the check asks for comes from fstatat, as every open is
// openat's: each libc function a run calls costs the dynamic loader a
// lookup at its first call, a good part of a check run's work.

// True when anything, even a dangling link, stands at path.
bool present(const char *path)
{
	struct stat st;
	return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_directory(const char *path)
{
	struct stat st;
	return fstatat(AT_FDCWD, path, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool unit_masked(std::string_view units_dir, std::string_view unit)
{
	char path[PATH_MAX];
	if (!join(path, {units_dir, "/", unit}))
		return false;
	char target[MASK_TARGET.size() + 1];
	ssize_t len = readlink(path, target, sizeof target);
	return len >= 0 && std::string_view(target, static_cast<std::size_t>(len)) == MASK_TARGET;
}

// True when the entry of the directory at dir_path is a symbolic link:
// systemd follows only those, and ignores a regular file in a .wants.
bool is_link(const char *dir_path, const dirent *entry)
{
	if (entry->d_type != DT_UNKNOWN)
		return entry->d_type == DT_LNK;
	char path[PATH_MAX];
	struct stat st;
	return join(path, {dir_path, "/", entry->d_name}) && fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	       S_ISLNK(st.st_mode);
}

// Looks through one .wants directory for the first claiming unit after
// `after` that comes before the one found so far.
[[nodiscard]] bool search_wants(const char *wants, std::string_view units_dir, const uart_names &names,
				const char *after, std::span<char, UNIT_NAME_SIZE> unit, bool &found)
{
	dir_ptr dir = open_dir(AT_FDCWD, wants);
	if (!dir)
		return false;
	std::string_view after_name = after;
	for (;;) {
		errno = 0;
		const dirent *entry = readdir(dir.get());
		if (entry == nullptr)
			return errno == 0;
		std::string_view name = entry->d_name;
		if (!unit_claims_uart(name, names) || name <= after_name)
			continue;
		if (found && name >= std::string_view(unit.data()))
			continue;
		if (!is_link(wants, entry) || unit_masked(units_dir, name))
			continue;
		if (!join(unit, {name}))
			return false;
		found = true;
	}
}

// A pointer at the old place says where the file has moved.
void say_moved(const char *path, const char *what, const char *to)
{
	std::fprintf(stderr, "%s: the %s has moved to %s, which is not there\n", path, what, to);
}

// Reads one file of config.txt's, following its includes, which stand
// beside config.txt itself.
[[nodiscard]] check_state read_config_file(const char *path, std::string_view dir, config_reader &reader, int depth,
					   bool &pointer)
{
	fd_owner fd(open_boot_fd(path));
	if (fd.get() == -1)
		return errno == ENOENT ? STATE_OK : STATE_ERROR;
	// Read at every check of a board, and often a few dozen lines: straight
	// from the descriptor, as the device tree's properties are.
	piece_reader in(fd.get());
	static_assert(piece_reader::PIECE_SIZE == LINE_BUFFER_SIZE - 1);
	bool line_start = true;
	bool first = true;
	for (std::string_view piece = in.next(); !piece.empty(); piece = in.next()) {
		bool whole = piece.back() == '\n';
		// A line too long for the buffer is read by its first piece.
		if (!line_start) {
			line_start = whole;
			continue;
		}
		line_start = whole;
		// The pointer is config.txt's first line, as the command line's is.
		if (first && depth == 0 && is_pointer_line(piece)) {
			pointer = true;
			return STATE_ERROR;
		}
		first = false;
		std::string_view include = config_feed(reader, piece);
		if (include.empty() || depth == MAX_INCLUDE_DEPTH)
			continue;
		char included[PATH_MAX];
		if (include.front() == '/')
			include.remove_prefix(1);
		if (!join(included, {dir, "/", include}))
			continue;
		if (read_config_file(included, dir, reader, depth + 1, pointer) == STATE_ERROR)
			return STATE_ERROR;
	}
	return in.failed() ? STATE_ERROR : STATE_OK;
}

} // namespace

check_state check_cmdline_stream(piece_reader &in, const uart_names &names, bool &pointer)
{
	pointer = false;
	std::string_view first = in.next();
	// An empty file is no answer, nor a read that fails, even after some of
	// the line (the reader then gives no piece): a failing SD card must not
	// make the port look free.
	if (first.empty())
		return STATE_ERROR;
	if (is_pointer_line(first)) {
		pointer = true;
		return STATE_ERROR;
	}
	return names_uart(first, names) ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_inittab_blocks(std::FILE *in, const uart_names &names, std::span<char> block)
{
	std::size_t len = std::fread(block.data(), 1, block.size(), in);
	if (len == 0)
		return STATE_ERROR;

	// The verdict is known at the first active line: the rest is not read.
	table_judge judge;
	judge_start(judge, names);
	do {
		if (judge_feed(judge, std::string_view(block.data(), len)))
			return STATE_NEEDS_FIX;
	} while ((len = std::fread(block.data(), 1, block.size(), in)) > 0);
	// The table is free only when it was read to its end.
	return std::ferror(in) ? STATE_ERROR : STATE_OK;
}

check_state check_inittab_stream(std::FILE *in, const uart_names &names)
{
	char block[TABLE_BLOCK_SIZE];
	return check_inittab_blocks(in, names, block);
}

bool each_wants_dir(const char *wants_path, bool (*act)(const char *wants, void *context), void *context)
{
	std::string_view units_dir = parent_dir(wants_path);
	char units[PATH_MAX];
	if (!join(units, {units_dir}))
		return false;
	dir_ptr dir = open_dir(AT_FDCWD, units);
	// No units of the system's own, none enabled.
	if (!dir)
		return errno == ENOENT;
	for (;;) {
		errno = 0;
		const dirent *entry = readdir(dir.get());
		if (entry == nullptr)
			return errno == 0;
		std::string_view name = entry->d_name;
		if (!name.ends_with(WANTS_SUFFIX))
			continue;
		char wants[PATH_MAX];
		if (!join(wants, {units_dir, "/", name}))
			return false;
		// A .wants gone since the listing, or a file of that name, holds
		// nothing (a file at getty.target.wants fails its check before).
		if (!act(wants, context) && errno != ENOENT && errno != ENOTDIR)
			return false;
	}
}

namespace {

// What the search of the .wants directories carries from one to the next.
struct unit_search {
	std::string_view units_dir;
	const uart_names &names;
	const char *after;
	std::span<char, UNIT_NAME_SIZE> unit;
	bool &found;
};

bool search_one(const char *wants, void *context)
{
	auto &search = *static_cast<unit_search *>(context);
	return search_wants(wants, search.units_dir, search.names, search.after, search.unit, search.found);
}

} // namespace

bool next_claiming_unit(const char *wants_path, const uart_names &names, const char *after,
			std::span<char, UNIT_NAME_SIZE> unit, bool &found)
{
	found = false;
	unit_search search = {parent_dir(wants_path), names, after, unit, found};
	return each_wants_dir(wants_path, search_one, &search);
}

check_state read_config(const char *path, unsigned filters, firmware_settings &settings, bool &pointer)
{
	config_reader reader;
	config_start(reader, filters);
	pointer = false;
	check_state state = read_config_file(path, parent_dir(path), reader, 0, pointer);
	settings = reader.settings;
	return state;
}

check_state check_cmdline(const char *path, const run_context &context)
{
	// Read at every check: straight from the descriptor, as config.txt is.
	fd_owner fd(open_boot_fd(path));
	if (fd.get() == -1)
		return STATE_ERROR;
	piece_reader in(fd.get());
	bool pointer = false;
	check_state state = check_cmdline_stream(in, context.names, pointer);
	if (pointer)
		say_moved(path, "kernel command line", FIRMWARE_CMDLINE_PATH);
	return state;
}

check_state check_inittab(const char *path, const run_context &context)
{
	file_ptr in = open_boot_file(path);
	if (!in)
		return STATE_ERROR;
	return check_inittab_stream(in.get(), context.names);
}

check_state check_gettys(const char *path, const run_context &context)
{
	// The status line names getty.target.wants, where the gettys are enabled;
	// a file in its place is an error, as is any .wants that cannot be read.
	struct stat st;
	if (fstatat(AT_FDCWD, path, &st, 0) == 0 && !S_ISDIR(st.st_mode))
		return STATE_ERROR;
	char unit[UNIT_NAME_SIZE];
	bool found = false;
	if (!next_claiming_unit(path, context.names, "", unit, found))
		return STATE_ERROR;
	return found ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_config(const char * /*path*/, const run_context &context)
{
	// Read before the other subjects, by check_uart_available.
	if (context.settings_state != STATE_OK)
		return context.settings_state;
	return context.port_on ? STATE_OK : STATE_NEEDS_FIX;
}

check_state check_consoles(const char *path, const run_context &context)
{
	file_ptr in = open_boot_file(path);
	if (!in)
		return STATE_ERROR;
	// The last setting counts; none is "auto".
	char line[LINE_BUFFER_SIZE];
	char last[LINE_BUFFER_SIZE] = "auto";
	std::size_t last_len = 4;
	bool line_start = true;
	std::size_t len;
	while ((len = read_piece(in.get(), line)) > 0) {
		std::string_view piece(line, len);
		bool starts = line_start;
		line_start = piece.back() == '\n';
		std::string_view value;
		std::size_t at = 0;
		std::size_t end = 0;
		if (!starts || !consoles_value(piece, value, at, end))
			continue;
		// A setting that goes on past the buffer cannot be judged.
		if (!line_start && !std::feof(in.get()))
			return STATE_ERROR;
		std::memcpy(last, value.data(), value.size());
		last_len = value.size();
	}
	if (std::ferror(in.get()))
		return STATE_ERROR;
	return consoles_claim(std::string_view(last, last_len), context.names) ? STATE_NEEDS_FIX : STATE_OK;
}

run_subjects find_subjects(run_context &context)
{
	context = {};
	context.names = CLASSIC_UART_NAMES;
	context.settings_state = STATE_OK;
	context.port_on = true;
	learn_port(DEVICE_TREE_PATH, context.port);

	run_subjects run = {{CMDLINE, INITTAB}, 2};
	bool firmware = present(FIRMWARE_CMDLINE_PATH);
	if (firmware)
		run.list[SUBJECT_CMDLINE] = FIRMWARE_CMDLINE;
	if (is_directory(SYSTEMD_RUNNING_PATH))
		run.list[SUBJECT_GETTYS] = SYSTEMD_GETTYS;
	if (!context.port.known)
		return run;
	run.list[run.count++] = firmware ? FIRMWARE_CONFIG : CONFIG;
	if (present(RASPI_FIRMWARE_PATH))
		run.list[run.count++] = RASPI_FIRMWARE;
	return run;
}

void check_uart_available(const run_subjects &run, run_context &context, check_state (&states)[MAX_SUBJECTS])
{
	if (context.port.known) {
		const char *config = run.list[SUBJECT_SETTINGS].path;
		firmware_settings settings;
		bool pointer = false;
		context.settings_state = read_config(config, context.port.filters, settings, pointer);
		if (pointer)
			say_moved(config, "firmware configuration", FIRMWARE_CONFIG_PATH);
		context.port_on = port_turned_on(context.port, settings);
		// On a Pi 5 serial0 is the debug header, unless the console is put
		// on the pins.
		context.names = {};
		context.names.add(UART_DEVICE_NAME);
		if (!context.port.pi5 || console_on_pins(settings))
			context.names.add(UART_ALIAS_NAME);
		context.names.add(context.port.tty);
	}
	// A failure on one subject never keeps the others from being checked.
	for (std::size_t i = 0; i < run.count; i++)
		states[i] = run.list[i].check(run.list[i].path, context);
}
