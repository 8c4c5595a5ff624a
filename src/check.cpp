// The checks of the subjects. They only read, and print nothing but the
// pointer's diagnostic.
#include "check.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "stream.h"
#include "text.h"

namespace {

// Where a link masks a unit.
constexpr std::string_view MASK_TARGET = "/dev/null";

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

bool unit_masked(const char *wants_path, std::string_view unit)
{
	char path[PATH_MAX];
	if (!join(path, {parent_dir(wants_path), "/", unit}))
		return false;
	char target[MASK_TARGET.size() + 1];
	ssize_t len = readlink(path, target, sizeof target);
	return len >= 0 && std::string_view(target, static_cast<std::size_t>(len)) == MASK_TARGET;
}

} // namespace

check_state check_cmdline_stream(std::FILE *in, bool &pointer)
{
	char line[LINE_BUFFER_SIZE];

	pointer = false;
	std::size_t len = read_piece(in, line);
	// A read that fails, even after some of the line, is no answer: a failing
	// SD card must not make the port look free.
	if (len == 0 || std::ferror(in))
		return STATE_ERROR;
	std::string_view first(line, len);
	if (is_pointer_line(first)) {
		pointer = true;
		return STATE_ERROR;
	}
	return names_uart(first) ? STATE_NEEDS_FIX : STATE_OK;
}

check_state check_inittab_blocks(std::FILE *in, std::span<char> block)
{
	std::size_t len = std::fread(block.data(), 1, block.size(), in);
	if (len == 0)
		return STATE_ERROR;

	// The verdict is known at the first active line: the rest is not read.
	table_judge judge;
	judge_start(judge);
	do {
		if (judge_feed(judge, std::string_view(block.data(), len)))
			return STATE_NEEDS_FIX;
	} while ((len = std::fread(block.data(), 1, block.size(), in)) > 0);
	// The table is free only when it was read to its end.
	return std::ferror(in) ? STATE_ERROR : STATE_OK;
}

check_state check_inittab_stream(std::FILE *in)
{
	char block[TABLE_BLOCK_SIZE];
	return check_inittab_blocks(in, block);
}

bool next_claiming_unit(DIR *dir, const char *wants_path, const char *after, std::span<char, UNIT_NAME_SIZE> unit,
			bool &found)
{
	found = false;
	rewinddir(dir);
	for (;;) {
		errno = 0;
		const dirent *entry = readdir(dir);
		if (entry == nullptr)
			return errno == 0;
		std::string_view name = entry->d_name;
		if (!unit_claims_uart(name) || std::strcmp(entry->d_name, after) <= 0)
			continue;
		if (found && std::strcmp(entry->d_name, unit.data()) >= 0)
			continue;
		if (unit_masked(wants_path, name))
			continue;
		if (!join(unit, {name}))
			return false;
		found = true;
	}
}

check_state check_cmdline(const char *path)
{
	file_ptr in(std::fopen(path, "r"));
	if (!in)
		return STATE_ERROR;
	bool pointer = false;
	check_state state = check_cmdline_stream(in.get(), pointer);
	if (pointer)
		std::fprintf(stderr, "%s: the kernel command line has moved to %s, which is not there\n", path,
			     FIRMWARE_CMDLINE_PATH);
	return state;
}

check_state check_inittab(const char *path)
{
	file_ptr in(std::fopen(path, "r"));
	if (!in)
		return STATE_ERROR;
	return check_inittab_stream(in.get());
}

check_state check_gettys(const char *path)
{
	dir_ptr dir(opendir(path));
	// No directory, no unit enabled there.
	if (!dir)
		return errno == ENOENT ? STATE_OK : STATE_ERROR;
	char unit[UNIT_NAME_SIZE];
	bool found = false;
	if (!next_claiming_unit(dir.get(), path, "", unit, found))
		return STATE_ERROR;
	return found ? STATE_NEEDS_FIX : STATE_OK;
}

run_subjects find_subjects()
{
	run_subjects run = {CMDLINE, INITTAB};
	if (present(FIRMWARE_CMDLINE_PATH))
		run[SUBJECT_CMDLINE] = FIRMWARE_CMDLINE;
	if (is_directory(SYSTEMD_RUNNING_PATH))
		run[SUBJECT_GETTYS] = SYSTEMD_GETTYS;
	return run;
}

void check_uart_available(const run_subjects &run, check_state &cmdline_state, check_state &gettys_state)
{
	// A failure on the command line never keeps the gettys from being checked.
	cmdline_state = run[SUBJECT_CMDLINE].check(run[SUBJECT_CMDLINE].path);
	gettys_state = run[SUBJECT_GETTYS].check(run[SUBJECT_GETTYS].path);
}
