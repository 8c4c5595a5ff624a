// The two repairs: the kernel command line and the init table. Copies,
// renames and syncs are fixed command lines run through the shell, so that
// they behave as the same commands typed by the board's administrator.
// Whatever happens, the previous bytes of each file stand at the file or at
// its backup, on the disk and not only in the page cache: a board is often
// "rebooted" by pulling its plug.
#include "repair.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "stream.h"
#include "text.h"
#include "uart_setup.h"

int debug_mode = 1;

namespace {

// A fixed command line, put together from the paths when the tool is
// compiled, so that each path is written once.
template <std::size_t N> struct command_text {
	char text[N];
};

template <std::size_t... N> constexpr auto command(const char (&...parts)[N])
{
	command_text<(N + ...) - sizeof...(N) + 1> line{};
	std::size_t at = 0;
	auto append = [&line, &at](const char *part, std::size_t len) {
		for (std::size_t i = 0; i < len; i++)
			line.text[at++] = part[i];
	};
	(append(parts, N - 1), ...);
	return line;
}

constexpr auto BACKUP_CMDLINE = command("cp ", CMDLINE_PATH, " ", CMDLINE_BACKUP_PATH, "\n");
constexpr auto RESTORE_CMDLINE = command("cp ", CMDLINE_BACKUP_PATH, " ", CMDLINE_PATH, "\n");
constexpr auto BACKUP_INITTAB = command("mv ", INITTAB_PATH, " ", INITTAB_BACKUP_PATH, "\n");
constexpr auto INSTALL_INITTAB = command("mv ", INITTAB_NEW_PATH, " ", INITTAB_PATH, "\n");
constexpr auto RESTORE_INITTAB = command("mv ", INITTAB_BACKUP_PATH, " ", INITTAB_PATH, "\n");
constexpr char SYNC[] = "sync\n";

// The bits of a mode that the new table takes over from the old one.
constexpr mode_t PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

void debug(const char *message)
{
	if (debug_mode)
		std::fputs(message, stderr);
}

// Puts a file that another process wrote, or a directory's entries, on the disk.
[[nodiscard]] bool sync_path(const char *path, int flags)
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
[[nodiscard]] bool missing(const char *path)
{
	struct stat st;
	return lstat(path, &st) != 0 && errno == ENOENT;
}

// Reads the first line of the kernel command line into line: false when it
// cannot be read, or does not fit, since editing only its start would cut
// the kernel command line short.
[[nodiscard]] bool read_first_line(std::span<char> line, std::size_t &len)
{
	file_ptr in(std::fopen(CMDLINE_PATH, "r"));
	if (!in)
		return false;
	len = read_piece(in.get(), line);
	// A full buffer without a newline may be the start of a longer line;
	// one more byte tells whether the line really ends there.
	int next = EOF;
	if (len == line.size() - 1 && line[len - 1] != '\n')
		next = std::fgetc(in.get());
	if (len == 0 || std::ferror(in.get()))
		return false;
	if (next != EOF && next != '\n') {
		debug("The first line of /boot/cmdline.txt is too long: not changed\n");
		return false;
	}
	return true;
}

// The new table, once the tool has made it, is removed again unless the
// repair gets past its moves: a table that is not whole, or that did not
// take the old one's place, must not replace anything later.
class new_table_guard {
      public:
	new_table_guard() = default;
	new_table_guard(const new_table_guard &) = delete;
	new_table_guard &operator=(const new_table_guard &) = delete;
	~new_table_guard()
	{
		if (made_)
			unlink(INITTAB_NEW_PATH);
	}
	void made() { made_ = true; }
	void moved() { made_ = false; }

      private:
	bool made_ = false;
};

// Creates the new table afresh, with the rights of the old one, whose stream
// is in. Whatever stood at its name is removed first: through a link left
// there the copy would write over the table itself, or over a file outside
// /etc, and a stale file would hand its owner and mode to the new table.
// A directory stays, and the creation then fails.
file_ptr create_new_table(std::FILE *in, new_table_guard &guard)
{
	struct stat old;
	if (fstat(fileno(in), &old) != 0)
		return nullptr;
	unlink(INITTAB_NEW_PATH);
	int fd = open(INITTAB_NEW_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd == -1)
		return nullptr;
	guard.made();
	file_ptr out(fdopen(fd, "w"));
	if (!out) {
		close(fd);
		return nullptr;
	}

	// The owner first: a change of owner may clear the set-id bits of the mode.
	struct stat made;
	if (fstat(fd, &made) != 0)
		return nullptr;
	if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
		return nullptr;
	if (fchmod(fd, old.st_mode & PERMISSION_BITS) != 0)
		return nullptr;
	return out;
}

// Writes the new table beside the old one, whole and on the disk: it must
// be there before it takes the old one's name, or it could stand empty
// there after a power cut.
[[nodiscard]] bool write_new_table(new_table_guard &guard)
{
	file_ptr in(std::fopen(INITTAB_PATH, "r"));
	if (!in)
		return false;
	file_ptr out = create_new_table(in.get(), guard);
	if (!out)
		return false;
	return copy_table(in.get(), out.get()) && close_written(out);
}

// Writes the pieces of the line that goes on at the stream's position, up
// to and including its newline.
[[nodiscard]] bool copy_line_rest(std::FILE *in, std::FILE *out, std::span<char> buf)
{
	std::size_t len;
	while ((len = read_piece(in, buf)) > 0) {
		if (!write_all(out, std::string_view(buf.data(), len)))
			return false;
		if (buf[len - 1] == '\n')
			return true;
	}
	return std::ferror(in) == 0;
}

// Judges the line whose first pieces the judge has been fed, reading ahead
// no further than its verdict, and puts the stream back where it was.
// False when a read or a seek failed.
[[nodiscard]] bool judge_ahead(std::FILE *in, table_judge &judge, std::span<char> buf, bool &active)
{
	long back = std::ftell(in);
	if (back < 0)
		return false;
	active = false;
	std::size_t len;
	while (!active && (len = read_piece(in, buf)) > 0) {
		active = judge_feed(judge, std::string_view(buf.data(), len));
		if (buf[len - 1] == '\n')
			break;
	}
	return std::ferror(in) == 0 && std::fseek(in, back, SEEK_SET) == 0;
}

} // namespace

bool copy_table(std::FILE *in, std::FILE *out)
{
	char piece[LINE_BUFFER_SIZE];
	char ahead[LINE_BUFFER_SIZE];
	std::size_t len;

	while ((len = read_piece(in, piece)) > 0) {
		std::string_view first(piece, len);
		bool whole = first.back() == '\n';
		table_judge judge;
		judge_start(judge);
		bool active = judge_feed(judge, first);
		// The line's '#' must come before its first piece: a line that goes
		// on past the buffer undecided is judged ahead first.
		if (!whole && !active && !judge_line_inactive(judge) && !judge_ahead(in, judge, ahead, active))
			return false;
		if (active && std::fputc('#', out) == EOF)
			return false;
		if (!write_all(out, first))
			return false;
		if (!whole && !copy_line_rest(in, out, piece))
			return false;
	}
	return std::ferror(in) == 0;
}

int fix_cmdline()
{
	char line[LINE_BUFFER_SIZE];
	std::size_t len = 0;

	if (!read_first_line(line, len))
		return 0;
	len = remove_uart_words(std::span(line, len));

	// The backup is taken before the file is opened for writing, because
	// opening it truncates it; and it must be on the disk, its name too,
	// before the file is emptied.
	if (!run_command(BACKUP_CMDLINE.text))
		return 0;
	if (!sync_path(CMDLINE_BACKUP_PATH, 0) || !sync_path(BOOT_DIR, O_DIRECTORY))
		return 0;

	file_ptr out(std::fopen(CMDLINE_PATH, "w"));
	if (!out) {
		debug("Could not open cmd for writing\n");
		return 0;
	}
	// The repair is done only when the edited line is on the disk.
	bool written = write_all(out.get(), std::string_view(line, len));
	if (close_written(out) && written)
		return 1;

	debug("Writing failedn\n");
	run_unchecked(RESTORE_CMDLINE.text);
	// An interrupted run stops: no command after the one that was interrupted.
	if (command_interrupt() == 0)
		run_unchecked(SYNC);
	return 0;
}

int fix_inittab()
{
	new_table_guard guard;
	if (!write_new_table(guard))
		return 0;

	if (!run_command(BACKUP_INITTAB.text) || !run_command(INSTALL_INITTAB.text)) {
		// A move that renamed and then failed, or was interrupted, may have
		// left no table at all; the old one then goes back.
		if (missing(INITTAB_PATH))
			run_unchecked(RESTORE_INITTAB.text);
		return 0;
	}
	guard.moved();
	// The renames are on the disk only once the sync has run to its end;
	// an interrupted one leaves the repair not done.
	run_unchecked(SYNC);
	return command_interrupt() == 0 ? 1 : 0;
}
