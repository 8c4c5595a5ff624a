// The repairs: the kernel command line, the init table and systemd's getty
// units. Copies, renames, syncs and the disabling of units are fixed command
// lines run through the shell, so that they behave as the same commands typed
// by the board's administrator. Whatever happens, the previous bytes of each
// file stand at the file or at its backup, on the disk and not only in the
// page cache: a board is often "rebooted" by pulling its plug.
#include "repair.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "check.h"
#include "process.h"
#include "stream.h"
#include "text.h"
#include "uart_setup.h"

int debug_mode = 1;

namespace {

// Room for a path built from a subject's, and for a command line built from
// such paths or from a unit's name.
constexpr std::size_t PATH_SIZE = 256;
constexpr std::size_t COMMAND_SIZE = 2 * PATH_SIZE + 32;

constexpr char SYNC[] = "sync\n";

// A path, or a fixed command line, put together in a buffer of its own.
template <std::size_t N> struct text_buffer {
	char text[N];
};
using path_text = text_buffer<PATH_SIZE>;
using command_text = text_buffer<COMMAND_SIZE>;

template <std::size_t N> [[nodiscard]] bool make(text_buffer<N> &out, std::initializer_list<std::string_view> parts)
{
	return join(out.text, parts);
}

// The POSIX access ACL, as an extended attribute, and room for a large one.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr std::size_t ACL_BUFFER_SIZE = 4096;

// The bits of a mode that the new table takes over from the old one.
constexpr mode_t PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// The kernel command line repair explains its failures only while debugging.
void print_if_debugging(std::initializer_list<std::string_view> parts)
{
	if (!debug_mode)
		return;
	for (std::string_view part : parts)
		std::fwrite(part.data(), 1, part.size(), stderr);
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

// True when the file at path still holds what its backup holds, and begins
// with the first line read before the backup was taken: nobody changed it
// between the first read and now.
[[nodiscard]] bool unchanged(const char *path, const char *backup, std::string_view first)
{
	file_ptr now(std::fopen(path, "r"));
	file_ptr saved(std::fopen(backup, "r"));
	if (!now || !saved)
		return false;
	char block_now[LINE_BUFFER_SIZE];
	char block_saved[LINE_BUFFER_SIZE];
	std::size_t total = 0;
	// The character after the first line, when it was read without its
	// newline: the line must still end there.
	int after_first = EOF;
	for (;;) {
		std::size_t len = std::fread(block_now, 1, sizeof block_now, now.get());
		std::size_t len_saved = std::fread(block_saved, 1, sizeof block_saved, saved.get());
		if (std::ferror(now.get()) || std::ferror(saved.get()) || len != len_saved)
			return false;
		std::string_view part(block_now, len);
		if (part != std::string_view(block_saved, len_saved))
			return false;
		// The part of the first line in this block.
		if (total < first.size()) {
			std::size_t take = std::min(len, first.size() - total);
			if (std::string_view(block_now, take) != std::string_view(first.data() + total, take))
				return false;
		}
		if (first.size() >= total && first.size() < total + len)
			after_first = static_cast<unsigned char>(part[first.size() - total]);
		total += len;
		if (len == 0)
			break;
	}
	return total >= first.size() && (first.ends_with('\n') || after_first == EOF || after_first == '\n');
}

// True when the file at path (not a link's target) is the file whose status is st.
[[nodiscard]] bool is_file(const char *path, const struct stat &st)
{
	struct stat now;
	return lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Reads the first line of the kernel command line, from in, into line: false when it
// cannot be read, or does not fit, since editing only its start would cut
// the kernel command line short.
[[nodiscard]] bool read_first_line(std::FILE *in, const char *path, std::span<char> line, std::size_t &len)
{
	len = read_piece(in, line);
	// A full buffer without a newline may be the start of a longer line;
	// one more byte tells whether the line really ends there.
	int next = EOF;
	if (len == line.size() - 1 && line[len - 1] != '\n')
		next = std::fgetc(in);
	if (len == 0 || std::ferror(in))
		return false;
	if (next != EOF && next != '\n') {
		print_if_debugging({"The first line of ", path, " is too long: not changed\n"});
		return false;
	}
	return true;
}

// A new file written beside a boot file (the new table, the new command
// line), once the tool has made it, is removed again unless the repair gets
// it into the old one's place: a file that is not whole, or that did not take
// the old one's place, must not replace anything later.
class new_file_guard {
      public:
	explicit new_file_guard(const char *path) : path_(path) {}
	new_file_guard(const new_file_guard &) = delete;
	new_file_guard &operator=(const new_file_guard &) = delete;
	~new_file_guard()
	{
		if (made_)
			unlink(path_);
	}
	void made() { made_ = true; }
	void moved() { made_ = false; }

      private:
	const char *path_;
	bool made_ = false;
};

// Gives the new table the old one's POSIX access ACL, where it has one: the
// permission bits alone would give the named users and groups of the ACL's
// mask to the file's group.
[[nodiscard]] bool copy_access_acl(int from, int to)
{
	char acl[ACL_BUFFER_SIZE];
	ssize_t len = fgetxattr(from, ACCESS_ACL, acl, sizeof acl);
	if (len < 0)
		return errno == ENODATA || errno == ENOTSUP;
	return fsetxattr(to, ACCESS_ACL, acl, static_cast<std::size_t>(len), 0) == 0;
}

// Creates a new file afresh at new_path, beside the old one at old_path, with
// the old one's rights; in is the old one's stream and old its status.
// Whatever stood at the new name is removed first: through a link left there
// the copy would write over the old file itself, or over a file elsewhere,
// and a stale file would hand its owner and mode to the new one. A directory
// stays, and the creation then fails; so does the old file's data standing
// there under no other name (the old path a link to it), never removed.
file_ptr create_beside(std::FILE *in, const struct stat &old, const char *old_path, const char *new_path,
		       new_file_guard &guard)
{
	if (is_file(new_path, old) && !is_file(old_path, old))
		return nullptr;
	unlink(new_path);
	int fd = open(new_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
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
	if (!copy_access_acl(fileno(in), fd))
		return nullptr;
	return out;
}

// Writes the new table beside the old one, whole and on the disk: it must
// be there before it takes the old one's name, or it could stand empty
// there after a power cut. old receives the status of the table read.
[[nodiscard]] bool write_new_table(const char *path, const char *new_path, struct stat &old, new_file_guard &guard)
{
	file_ptr in(std::fopen(path, "r"));
	if (!in)
		return false;
	if (fstat(fileno(in.get()), &old) != 0)
		return false;
	file_ptr out = create_beside(in.get(), old, path, new_path, guard);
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

// Runs one of a repair's commands: true when it succeeded. Once the run is
// to stop, by a command's end or a noted signal, no further step runs; the
// signal goes to the caller, which ends the run by it.
[[nodiscard]] bool step(const command_text &line, int &stop_signal)
{
	if (stop_signal == 0)
		stop_signal = noted_signal();
	if (stop_signal != 0)
		return false;
	command_result result = run_command(line.text);
	stop_signal = result.signal != 0 ? result.signal : noted_signal();
	return result.ok;
}

// A clean-up command (a restoring copy or move, a sync), whose status the
// repair does not look at: it runs even when the run is to stop, since it
// puts the files back in order. False when a signal ended the command itself.
bool clean_up(const command_text &line, int &stop_signal)
{
	command_result result = run_command(line.text);
	if (stop_signal == 0)
		stop_signal = result.signal;
	return result.signal == 0;
}

// Calls act(unit) on each claiming unit of the open wants directory at path,
// in byte order of the names, read afresh each time, since act may remove
// links. False when the directory could not be read, or act returned false.
template <typename F> [[nodiscard]] bool each_claiming_unit(DIR *dir, const char *path, F act)
{
	char unit[UNIT_NAME_SIZE] = "";
	char after[UNIT_NAME_SIZE] = "";
	for (;;) {
		bool found = false;
		if (!next_claiming_unit(dir, path, after, unit, found))
			return false;
		if (!found)
			return true;
		if (!act(unit) || !join(after, {unit}))
			return false;
	}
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

int fix_cmdline(const char *path, int &stop_signal)
{
	char line[LINE_BUFFER_SIZE];
	std::size_t len = 0;
	path_text backup;
	path_text fresh;
	path_text dir;
	command_text save;
	command_text restore;
	command_text sync;
	if (!make(backup, {path, BACKUP_SUFFIX}) || !make(fresh, {path, NEW_SUFFIX}) ||
	    !make(dir, {parent_dir(path)}) || !make(save, {"cp ", path, " ", backup.text, "\n"}) ||
	    !make(restore, {"cp ", backup.text, " ", path, "\n"}) || !make(sync, {SYNC}))
		return 0;

	file_ptr in(std::fopen(path, "r"));
	struct stat old;
	if (!in || fstat(fileno(in.get()), &old) != 0)
		return 0;
	if (!read_first_line(in.get(), path, line, len))
		return 0;
	char first[LINE_BUFFER_SIZE];
	std::size_t first_len = len;
	std::memcpy(first, line, len);
	len = remove_uart_words(std::span(line, len));

	// The backup must be on the disk, its name too, before the file is
	// replaced.
	if (!step(save, stop_signal))
		return 0;
	if (!sync_path(backup.text, 0) || !sync_path(dir.text, O_DIRECTORY))
		return 0;
	// Only what was backed up is rewritten: a change made since the line was
	// read, by an editor say, stays where it is, and so does the backup.
	if (!unchanged(path, backup.text, std::string_view(first, first_len))) {
		print_if_debugging({path, " changed during the repair: not changed\n"});
		return 0;
	}
	// The file is replaced only where it may be written to.
	int probe = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (probe == -1) {
		print_if_debugging({"Could not open cmd for writing\n"});
		return 0;
	}
	close(probe);

	// The edited line goes to a new file beside the old one, on the disk,
	// which then takes the old one's name: the boot partition is FAT, with
	// no journal, and a file truncated and rewritten in place can be read
	// empty, or not at all, after a power cut, whereas a rename only ever
	// leaves the old file or the new one at the name.
	new_file_guard guard(fresh.text);
	file_ptr out = create_beside(in.get(), old, path, fresh.text, guard);
	bool written = out && write_all(out.get(), std::string_view(line, len));
	if (out && !close_written(out))
		written = false;
	if (written && rename(fresh.text, path) == 0) {
		guard.moved();
		// The repair is done only when the new name is on the disk too. On
		// FAT the name's entry holds the file's start and size, written with
		// the file, not the directory; and the old file's clusters are freed
		// only once in, its last user, is closed, after this.
		if (sync_path(path, 0) && sync_path(dir.text, O_DIRECTORY))
			return 1;
	}

	print_if_debugging({"Writing failedn\n"});
	// No command after one that was interrupted itself.
	if (clean_up(restore, stop_signal))
		clean_up(sync, stop_signal);
	return 0;
}

int fix_inittab(const char *path, int &stop_signal)
{
	path_text backup;
	path_text fresh;
	command_text save;
	command_text install;
	command_text restore;
	command_text sync;
	if (!make(backup, {path, BACKUP_SUFFIX}) || !make(fresh, {path, NEW_SUFFIX}) ||
	    !make(save, {"mv ", path, " ", backup.text, "\n"}) ||
	    !make(install, {"mv ", fresh.text, " ", path, "\n"}) ||
	    !make(restore, {"mv ", backup.text, " ", path, "\n"}) || !make(sync, {SYNC}))
		return 0;

	new_file_guard guard(fresh.text);
	struct stat old;
	if (!write_new_table(path, fresh.text, old, guard))
		return 0;
	// Only the table that was copied is moved aside: one put in its place
	// meanwhile, by an editor's rename say, stays as it is.
	if (!is_file(path, old))
		return 0;

	if (!step(save, stop_signal) || !step(install, stop_signal)) {
		// A move that renamed and then failed, or was interrupted, may have
		// left no table at all; the old one then goes back.
		if (missing(path))
			clean_up(restore, stop_signal);
		return 0;
	}
	guard.moved();
	// The renames are on the disk only once the sync has run to its end;
	// one ended by a signal leaves the repair not done.
	return clean_up(sync, stop_signal) ? 1 : 0;
}

int fix_gettys(const char *path, int &stop_signal)
{
	dir_ptr dir(opendir(path));
	// Gone since the check: nothing is enabled there any more.
	if (!dir)
		return errno == ENOENT ? 1 : 0;

	// A unit's name goes into a command line as it is: one that the shell
	// would read as more than a word stops the repair before anything runs.
	if (!each_claiming_unit(dir.get(), path, is_plain_unit_name))
		return 0;
	auto disable = [&stop_signal](const char *unit) {
		command_text line;
		return make(line, {"systemctl disable ", unit, "\n"}) && step(line, stop_signal);
	};
	if (!each_claiming_unit(dir.get(), path, disable))
		return 0;
	// systemctl removed the links; their removal must be on the disk too.
	if (!sync_path(path, O_DIRECTORY) && errno != ENOENT)
		return 0;
	return 1;
}
