// The two repairs: the kernel command line and the init table. Copies,
// renames and syncs are fixed command lines run through the shell, so that
// they behave as the same commands typed by the board's administrator.
// Whatever happens, the previous bytes of each file stand at the file or at
// its backup, on the disk and not only in the page cache: a board is often
// "rebooted" by pulling its plug.
#include "repair.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "pieces.h"
#include "process.h"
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

// The bits of a mode that the new table takes over from the old one.
constexpr mode_t PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// For the commands whose status the repair does not look at.
void run_unchecked(const char *command)
{
	static_cast<void>(run_command(command));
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

// Puts what has been written to out on the disk. A full file system may show
// only here, when the buffered text goes out.
bool flush_to_disk(std::FILE *out)
{
	return std::fflush(out) == 0 && fsync(fileno(out)) == 0;
}

// Puts a file that another process wrote, or a directory's entries, on the disk.
bool sync_path(const char *path, int flags)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
	if (fd == -1)
		return false;
	bool synced = fsync(fd) == 0;
	if (close(fd) != 0)
		synced = false;
	return synced;
}

// True when no file at all stands at path, not even a dangling link.
bool missing(const char *path)
{
	struct stat st;
	return lstat(path, &st) != 0 && errno == ENOENT;
}

// Creates the new table afresh, with the rights of the old one, whose stream
// is in. Whatever stood at its name is removed first: through a link left
// there the copy would write over the table itself, or over a file outside
// /etc, and a stale file would hand its owner and mode to the new table.
// A directory stays, and the creation then fails.
std::FILE *create_new_table(std::FILE *in)
{
	struct stat old;
	if (fstat(fileno(in), &old) != 0)
		return nullptr;
	unlink(INITTAB_NEW_PATH);
	int fd = open(INITTAB_NEW_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd == -1)
		return nullptr;

	// The owner first: a change of owner may clear the set-id bits of the mode.
	struct stat made;
	bool ok = fstat(fd, &made) == 0;
	if (ok && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
		ok = fchown(fd, old.st_uid, old.st_gid) == 0;
	ok = ok && fchmod(fd, old.st_mode & PERMISSION_BITS) == 0;
	std::FILE *out = ok ? fdopen(fd, "w") : nullptr;
	if (out == nullptr) {
		close(fd);
		unlink(INITTAB_NEW_PATH);
	}
	return out;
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

// After a failed move: a move that renamed and then failed, or was
// interrupted, may have left no table at all; the old one then goes back.
// The new table is removed, so that it replaces nothing later.
int undo_moves()
{
	if (missing(INITTAB_PATH))
		run_unchecked(RESTORE_INITTAB);
	std::remove(INITTAB_NEW_PATH);
	return 0;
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
	// opening it truncates it; and it must be on the disk, its name too,
	// before the file is emptied.
	if (!run_command(BACKUP_CMDLINE))
		return 0;
	if (!sync_path(CMDLINE_BACKUP_PATH, 0) || !sync_path(BOOT_DIR, O_DIRECTORY))
		return 0;

	std::FILE *out = std::fopen(CMDLINE_PATH, "w");
	if (out == nullptr) {
		debug("Could not open cmd for writing\n");
		return 0;
	}
	// The repair is done only when the edited line is on the disk.
	bool written = write_all(out, std::string_view(line, len)) && flush_to_disk(out);
	if (std::fclose(out) != 0)
		written = false;
	if (written)
		return 1;

	debug("Writing failedn\n");
	run_unchecked(RESTORE_CMDLINE);
	// An interrupted run stops: no command after the one that was interrupted.
	if (command_interrupt() == 0)
		run_unchecked(SYNC);
	return 0;
}

int fix_inittab()
{
	std::FILE *in = std::fopen(INITTAB_PATH, "r");
	if (in == nullptr)
		return 0;
	std::FILE *out = create_new_table(in);
	if (out == nullptr) {
		std::fclose(in);
		return 0;
	}

	// The new table must be on the disk before it takes the old one's
	// name: renamed first, it could stand empty there after a power cut.
	int copied = copy_table(in, out) && flush_to_disk(out);
	std::fclose(in);
	if (std::fclose(out) != 0)
		copied = 0;
	// A new table that is not whole never replaces the old one.
	if (!copied) {
		std::remove(INITTAB_NEW_PATH);
		return 0;
	}

	if (!run_command(BACKUP_INITTAB) || !run_command(INSTALL_INITTAB))
		return undo_moves();
	// The renames are on the disk only once the sync has run to its end;
	// an interrupted one leaves the repair not done.
	run_unchecked(SYNC);
	return command_interrupt() == 0 ? 1 : 0;
}
