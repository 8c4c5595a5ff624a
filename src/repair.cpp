// The two repairs: the kernel command line and the init table. Copies,
// renames and syncs are fixed command lines run through the shell, so that
// they behave as the same commands typed by the board's administrator.
#include "repair.h"

#include <cstdlib>
#include <string_view>

#include "pieces.h"
#include "text.h"
#include "uart_setup.h"

int debug_mode = 1;

namespace {

constexpr char BACKUP_CMDLINE[] = "cp /boot/cmdline.txt /boot/cmdline.txt.org\n";
constexpr char RESTORE_CMDLINE[] = "cp /boot/cmdline.txt.org /boot/cmdline.txt\n";
constexpr char BACKUP_INITTAB[] = "mv /etc/inittab /etc/inittab.org\n";
constexpr char INSTALL_INITTAB[] = "mv /etc/inittab.new /etc/inittab\n";
constexpr char RESTORE_INITTAB[] = "mv /etc/inittab.org /etc/inittab\n";
constexpr char SYNC[] = "sync\n";

// For the commands whose status the repair does not look at.
void run_unchecked(const char *command)
{
	int status = std::system(command);
	static_cast<void>(status);
}

void debug(const char *message)
{
	if (debug_mode)
		std::fputs(message, stderr);
}

bool write_all(std::FILE *out, std::string_view text)
{
	return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Writes the pieces of the line that begins at the stream's position, up to
// and including its newline.
bool copy_line_rest(std::FILE *in, std::FILE *out, char *buf, int size)
{
	std::size_t len;
	while ((len = read_piece(in, buf, size)) > 0) {
		if (!write_all(out, std::string_view(buf, len)))
			return false;
		if (buf[len - 1] == '\n')
			return true;
	}
	return std::ferror(in) == 0;
}

// Judges the line whose first piece, just read, is first: reads the rest of
// the line, then puts the stream back at the line's start. Returns false when
// a read or a seek failed.
bool judge_line_ahead(std::FILE *in, std::string_view first, char *buf, int size, bool &active)
{
	long after = std::ftell(in);
	if (after < 0)
		return false;
	// first may lie in buf, which the reads below overwrite.
	long start = after - static_cast<long>(first.size());
	table_line line;
	table_line_start(line);
	table_line_feed(line, first);
	std::size_t len;
	while ((len = read_piece(in, buf, size)) > 0) {
		table_line_feed(line, std::string_view(buf, len));
		if (buf[len - 1] == '\n')
			break;
	}
	if (std::ferror(in))
		return false;
	if (std::fseek(in, start, SEEK_SET) != 0)
		return false;
	active = table_line_active(line);
	return true;
}

} // namespace

int copy_table(std::FILE *in, std::FILE *out)
{
	char piece[LINE_BUFFER_SIZE];
	std::size_t len;

	while ((len = read_piece(in, piece, sizeof piece)) > 0) {
		std::string_view text(piece, len);
		if (piece[len - 1] == '\n') {
			if (is_active_line(text) && std::fputc('#', out) == EOF)
				return 0;
			if (!write_all(out, text))
				return 0;
			continue;
		}

		// The line goes on past the buffer, or is the last one and has no
		// newline. Its '#' must come before its first piece, so the rest of
		// the line is judged first and the line is then read again.
		bool active = false;
		if (!judge_line_ahead(in, text, piece, sizeof piece, active))
			return 0;
		if (active && std::fputc('#', out) == EOF)
			return 0;
		if (!copy_line_rest(in, out, piece, sizeof piece))
			return 0;
	}
	return std::ferror(in) ? 0 : 1;
}

int fix_cmdline()
{
	char line[LINE_BUFFER_SIZE];

	std::FILE *in = std::fopen(CMDLINE_PATH, "r");
	if (in == nullptr)
		return 0;
	std::size_t len = read_piece(in, line, sizeof line);
	// A full buffer without a newline may be the start of a longer line;
	// one more byte tells whether the line really ends there.
	int next = EOF;
	if (len == sizeof line - 1 && line[len - 1] != '\n')
		next = std::fgetc(in);
	bool read_failed = std::ferror(in) != 0;
	std::fclose(in);
	if (len == 0 || read_failed)
		return 0;
	if (next != EOF && next != '\n') {
		// Editing only the start would cut the kernel command line short.
		debug("The first line of /boot/cmdline.txt is too long: not changed\n");
		return 0;
	}

	len = remove_uart_words(line, len);

	// The backup is taken before the file is opened for writing, because
	// opening it truncates it.
	if (std::system(BACKUP_CMDLINE) != 0)
		return 0;

	std::FILE *out = std::fopen(CMDLINE_PATH, "w");
	if (out == nullptr) {
		debug("Could not open cmd for writing\n");
		return 0;
	}
	bool written = write_all(out, std::string_view(line, len));
	// A full file system may show only when the buffered text goes out.
	if (std::fflush(out) != 0)
		written = false;
	if (std::fclose(out) != 0)
		written = false;
	if (written)
		return 1;

	debug("Writing failedn\n");
	run_unchecked(RESTORE_CMDLINE);
	run_unchecked(SYNC);
	return 0;
}

int fix_inittab()
{
	std::FILE *in = std::fopen(INITTAB_PATH, "r");
	if (in == nullptr)
		return 0;
	std::FILE *out = std::fopen(INITTAB_NEW_PATH, "w");
	if (out == nullptr) {
		std::fclose(in);
		return 0;
	}

	int copied = copy_table(in, out);
	std::fclose(in);
	if (std::fclose(out) != 0)
		copied = 0;
	// A new table that is not whole never replaces the old one.
	if (!copied) {
		std::remove(INITTAB_NEW_PATH);
		return 0;
	}

	if (std::system(BACKUP_INITTAB) != 0) {
		std::remove(INITTAB_NEW_PATH);
		return 0;
	}
	if (std::system(INSTALL_INITTAB) != 0) {
		// No table stands at /etc/inittab now: put the old one back.
		run_unchecked(RESTORE_INITTAB);
		std::remove(INITTAB_NEW_PATH);
		return 0;
	}
	run_unchecked(SYNC);
	return 1;
}
