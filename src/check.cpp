// The checks of the subjects. They only read, and print nothing but what
// tells why a file cannot be judged: a pointer, a setting the tool cannot
// follow.
#include "check.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "consoles.h"
#include "stream.h"
#include "text.h"

namespace {

// Where a link masks a unit.
constexpr std::string_view MASK_TARGET = "/dev/null";
constexpr std::string_view WANTS_SUFFIX = ".wants";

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
	return join(path, {dir_path, "/", entry->d_name}) && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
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

} // namespace

void say_moved(const char *path, const char *what, const char *to)
{
	std::fprintf(stderr, "%s: the %s has moved to %s, which is not there\n", path, what, to);
}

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

check_state check_cmdline(const char *path, const run_context &context)
{
	// Read at every check: straight from the descriptor.
	fd_owner fd(open_boot_fd(path, 0));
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
	if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
		return STATE_ERROR;
	char unit[UNIT_NAME_SIZE];
	bool found = false;
	if (!next_claiming_unit(path, context.names, "", unit, found))
		return STATE_ERROR;
	return found ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_config(const char * /*path*/, const run_context &context)
{
	// Read once, before any subject: it decides the names and the command
	// line's place.
	if (context.settings_state != STATE_OK)
		return context.settings_state;
	return context.port_on ? STATE_OK : STATE_NEEDS_FIX;
}

long read_whole(const char *path, std::span<char> buf)
{
	fd_owner fd(open_boot_fd(path, 0));
	if (fd.get() == -1)
		return -1;
	std::size_t len = 0;
	for (;;) {
		ssize_t got = read(fd.get(), buf.data() + len, buf.size() - len);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1;
		if (got == 0)
			return static_cast<long>(len);
		len += static_cast<std::size_t>(got);
		if (len == buf.size()) {
			errno = EFBIG;
			return -1;
		}
	}
}

check_state check_consoles(const char *path, const run_context &context)
{
	char text[CONSOLES_FILE_SIZE];
	long len = read_whole(path, text);
	if (len < 0) {
		if (errno == EFBIG)
			std::fprintf(stderr, "%s: too large to judge: not checked\n", path);
		return STATE_ERROR;
	}
	consoles_setting setting = read_consoles(std::string_view(text, static_cast<std::size_t>(len)));
	if (setting.unjudged != nullptr) {
		std::fprintf(stderr, "%s: CONSOLES is set by %s, which the tool cannot follow: not checked\n", path,
			     setting.unjudged);
		return STATE_ERROR;
	}
	// None set: the hook's own default, "auto".
	std::string_view value = setting.assigned ? setting.value : "auto";
	return consoles_claim(value, context.names) ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_extra_cmdline(const char *path, const run_context &context)
{
	fd_owner fd(open_boot_fd(path, 0));
	if (fd.get() == -1)
		return STATE_ERROR;
	// The hook appends the file to the first line it writes: only the
	// file's own first line reaches the firmware's.
	piece_reader reader(fd.get());
	std::string_view first = reader.next();
	if (reader.failed())
		return STATE_ERROR;
	return names_uart(first, context.names) ? STATE_NEEDS_FIX : STATE_OK;
}
