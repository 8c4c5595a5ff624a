// The repairs: the kernel command line, the init table, systemd's getty
// units, config.txt and Debian's defaults for it. Every file is replaced the
// same way: its backup made by cp, the new bytes written beside it, on the
// disk, and put in its place only if nobody changed it meanwhile. Whatever
// happens, the previous bytes of each file stand at the file or at its
// backup, on the disk and not only in the page cache: a board is often
// "rebooted" by pulling its plug. The copies, the table's move and the
// disabling of units are fixed command lines run through the shell, so that
// they behave as the same commands typed by the board's administrator.
#include "repair.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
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
#include "settings.h"
#include "stream.h"
#include "text.h"
#include "uart_setup.h"

int debug_mode = 1;

namespace {

// Room for a path built from a subject's (a link's target, say), and for a
// command line built from such paths or from a unit's name.
constexpr std::size_t PATH_SIZE = 1024;
constexpr std::size_t COMMAND_SIZE = 2 * PATH_SIZE + 32;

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

// The bits of a mode that a file made in place of another takes over.
constexpr mode_t PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
// The mode of a file made where none stood (config.txt), as a package's.
constexpr mode_t NEW_FILE_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// What a repair says of its failures on standard error, while debugging:
// nothing (the table's), lines about its file by name, or those and the
// kernel command line's own old lines.
enum class diagnostics { none, named, command_line };

void print_if_debugging(diagnostics says, diagnostics least, std::initializer_list<std::string_view> parts)
{
	if (!debug_mode || says < least)
		return;
	for (std::string_view part : parts)
		std::fwrite(part.data(), 1, part.size(), stderr);
}

// Puts a file that another process wrote, or a directory's entries, on the disk.
[[nodiscard]] bool sync_path(const char *path, int flags)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
	if (fd == -1)
		return false;
	bool synced = fsync(fd) == 0;
	if (close(fd) != 0)
		synced = false;
	return synced;
}

// True when the file at path (not a link's target) is the file whose status is st.
[[nodiscard]] bool is_file(const char *path, const struct stat &st)
{
	struct stat now;
	return lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// True when the file read from now (from its start) still holds what its
// backup holds and, where a first line was read before the backup was taken,
// begins with it: nobody changed it since. False too when either cannot be
// read.
[[nodiscard]] bool unchanged_stream(std::FILE *now, const char *backup, std::string_view first)
{
	file_ptr saved = open_boot_file(backup);
	if (now == nullptr || !saved)
		return false;
	char block_now[LINE_BUFFER_SIZE];
	char block_saved[LINE_BUFFER_SIZE];
	std::size_t total = 0;
	// The character after the first line, when it was read without its
	// newline: the line must still end there.
	int after_first = EOF;
	for (;;) {
		std::size_t len = std::fread(block_now, 1, sizeof block_now, now);
		std::size_t len_saved = std::fread(block_saved, 1, sizeof block_saved, saved.get());
		if (std::ferror(now) || std::ferror(saved.get()) || len != len_saved)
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
	if (first.empty())
		return true;
	return total >= first.size() && (first.ends_with('\n') || after_first == EOF || after_first == '\n');
}

[[nodiscard]] bool unchanged(const char *path, const char *backup, std::string_view first)
{
	file_ptr now = open_boot_file(path);
	return now && unchanged_stream(now.get(), backup, first);
}

// Whether a process still holds the file at fd open, as an editor that
// opened it to append may: its later write would go to a file that is no
// longer at the name. The kernel grants a write lease only where no other
// descriptor is open on the file (on some kernels, even one for reading):
// taken and given back at once, it tells. A lease break sends its signal
// while the lease is held; SIGWINCH, ignored by default, in place of SIGIO,
// which would end the run. Where the file system or the rights grant no
// leases, nothing can be told, and the file counts as free.
[[nodiscard]] bool held_by_another(int fd)
{
	if (fcntl(fd, F_SETSIG, SIGWINCH) != 0)
		return false;
	if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
		return errno == EAGAIN;
	// Closing the file would give the lease back as well.
	return fcntl(fd, F_SETLEASE, F_UNLCK) != 0;
}

// Gives a file the tool made in place of another (its backup, its new
// version) exactly the other's owner, mode and POSIX access ACL, or none
// where the other has none: an ACL inherited from the directory's default,
// or the permission bits alone (which would give the named users and groups
// of an ACL's mask to the file's group), must not widen who may read or
// write it. old is null for a file made where none stood. The owner first:
// a change of owner may clear the set-id bits of the mode.
[[nodiscard]] bool match_rights(int fd, const struct stat *old, int old_fd)
{
	struct stat made;
	if (fstat(fd, &made) != 0)
		return false;
	if (old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
	    fchown(fd, old->st_uid, old->st_gid) != 0)
		return false;
	char acl[ACL_BUFFER_SIZE];
	ssize_t len = -1;
	if (old != nullptr) {
		len = fgetxattr(old_fd, ACCESS_ACL, acl, sizeof acl);
		if (len < 0 && errno != ENODATA && errno != ENOTSUP)
			return false;
	}
	bool acl_set = len >= 0 ? fsetxattr(fd, ACCESS_ACL, acl, static_cast<std::size_t>(len), 0) == 0
				: fremovexattr(fd, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
	return acl_set && fchmod(fd, old != nullptr ? old->st_mode & PERMISSION_BITS : NEW_FILE_MODE) == 0;
}

// Clears the name of the new file: nothing may stand there but a file or a
// link, which are removed (a stale file must not hand on its rights, and the
// creation must not write through a link, to the file itself or to a file
// elsewhere). What else stands there (a directory, a FIFO ...) stays, and the
// repair fails before anything is written.
[[nodiscard]] bool clear_new(const char *path)
{
	struct stat st;
	if (lstat(path, &st) != 0)
		return errno == ENOENT;
	if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
		return false;
	return unlink(path) == 0 || errno == ENOENT;
}

// Clears the backup's name for cp: a link there is removed, so that the copy
// does not write through it; an earlier backup stays for cp to write over;
// anything else fails the repair before anything is written.
[[nodiscard]] bool clear_backup(const char *path)
{
	struct stat st;
	if (lstat(path, &st) != 0)
		return errno == ENOENT;
	if (S_ISLNK(st.st_mode))
		return unlink(path) == 0 || errno == ENOENT;
	return S_ISREG(st.st_mode);
}

// A new file written beside a boot file, once the tool has made it, is
// removed again unless the repair gets it into the old one's place: a file
// that is not whole, or that did not take the old one's place, must not
// replace anything later.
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

// Creates the new file afresh at new_path, with the rights of the old file
// (old, read through old_fd), or a new file's where none stood.
file_ptr create_new(const char *new_path, const struct stat *old, int old_fd, new_file_guard &guard)
{
	// Whatever came to the name since it was cleared stays, and fails this.
	int fd = open(new_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd == -1)
		return nullptr;
	guard.made();
	file_ptr out(fdopen(fd, "w"));
	if (!out) {
		close(fd);
		return nullptr;
	}
	if (!match_rights(fd, old, old_fd))
		return nullptr;
	return out;
}

// The backup that cp made: it gets the file's own rights, and goes on the
// disk before anything replaces the file.
[[nodiscard]] bool settle_backup(const char *backup, const struct stat &old, int old_fd)
{
	int fd = open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct stat st;
	bool settled = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && match_rights(fd, &old, old_fd) && fsync(fd) == 0;
	if (close(fd) != 0)
		settled = false;
	return settled;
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

// True when the run is to stop before its next change: a signal was noted.
[[nodiscard]] bool stopping(int &stop_signal)
{
	if (stop_signal == 0)
		stop_signal = noted_signal();
	return stop_signal != 0;
}

// A path that goes into a command line as it is: one the shell would read
// as more than a word (a link's target with a blank, say) stops the repair.
[[nodiscard]] bool is_plain_path(std::string_view path)
{
	return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
		       c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',';
	});
}

// How a file is replaced.
struct replacement {
	const char *path; // as the subject names it
	diagnostics says;
	// The table goes into place by mv, as its administrator would move it;
	// the other files by a rename in-process.
	bool moved_by_command;
	// Where no file stands, a new one is made, with no backup (config.txt).
	bool may_be_missing;
};

// The file that a repair edits: the one a link at the subject's path points
// to, so that the link stays as it is.
[[nodiscard]] bool edited_file(const replacement &how, path_text &file, bool &exists)
{
	struct stat st;
	exists = true;
	if (lstat(how.path, &st) != 0) {
		exists = false;
		return errno == ENOENT && how.may_be_missing && make(file, {how.path});
	}
	if (!S_ISLNK(st.st_mode))
		return make(file, {how.path});
	char target[PATH_MAX];
	return realpath(how.path, target) != nullptr && make(file, {target});
}

// What was swapped out of the name: changed, or held open by another process.
// The file read, which in holds open, is looked at through in, the one
// descriptor the lease then allows; another file (a save by rename came
// between) through a descriptor of its own.
[[nodiscard]] bool swapped_out_changed(const char *fresh, std::FILE *in, const char *backup, std::string_view first)
{
	struct stat read_st;
	struct stat out_st;
	if (fstat(fileno(in), &read_st) != 0 || lstat(fresh, &out_st) != 0)
		return true;
	if (read_st.st_dev == out_st.st_dev && read_st.st_ino == out_st.st_ino)
		return held_by_another(fileno(in)) || std::fseek(in, 0, SEEK_SET) != 0 ||
		       !unchanged_stream(in, backup, first);
	file_ptr other = open_boot_file(fresh);
	return !other || held_by_another(fileno(other.get())) || !unchanged_stream(other.get(), backup, first);
}

// Puts the new file, written and on the disk, in the old one's place, unless
// the old one has changed since it was backed up. Where the file system can
// swap two names at once, the swap comes first and then the look at what was
// swapped out, and whether anyone still holds it open for writing: either
// swaps back.
[[nodiscard]] bool put_in_place(const char *fresh, const char *file, std::FILE *in, const char *backup,
				std::string_view first, new_file_guard &guard, bool &changed)
{
	changed = !unchanged(file, backup, first);
	if (changed)
		return false;
	if (renameat2(AT_FDCWD, fresh, AT_FDCWD, file, RENAME_EXCHANGE) == 0) {
		changed = swapped_out_changed(fresh, in, backup, first);
		if (!changed) {
			guard.moved();
			return unlink(fresh) == 0 || errno == ENOENT;
		}
		// Swapped back, the changed file stands at its name again; should that
		// fail, it stays at the new name, where it must not be removed.
		if (renameat2(AT_FDCWD, fresh, AT_FDCWD, file, RENAME_EXCHANGE) != 0)
			guard.moved();
		return false;
	}
	if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
		return false;
	if (rename(fresh, file) != 0)
		return false;
	guard.moved();
	return true;
}

// Puts the new file where none stood, unless one has come there meanwhile.
[[nodiscard]] bool put_where_none(const char *fresh, const char *file, new_file_guard &guard, bool &changed)
{
	changed = false;
	if (renameat2(AT_FDCWD, fresh, AT_FDCWD, file, RENAME_NOREPLACE) == 0) {
		guard.moved();
		return true;
	}
	if (errno == EEXIST) {
		changed = true;
		return false;
	}
	if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
		return false;
	changed = access(file, F_OK) == 0 || errno != ENOENT;
	if (changed || rename(fresh, file) != 0)
		return false;
	guard.moved();
	return true;
}

// The names a replacement uses, and its commands.
struct replace_names {
	path_text file; // the file edited: a link at the subject's path followed
	path_text backup;
	path_text fresh; // the new version, beside it
	path_text dir;
	command_text save;    // cp FILE FILE.org
	command_text install; // mv FILE.new FILE, for the table
};

[[nodiscard]] bool name_files(const replacement &how, replace_names &names, bool &exists)
{
	return edited_file(how, names.file, exists) && is_plain_path(names.file.text) &&
	       make(names.backup, {names.file.text, BACKUP_SUFFIX}) &&
	       make(names.fresh, {names.file.text, NEW_SUFFIX}) && make(names.dir, {parent_dir(names.file.text)}) &&
	       make(names.save, {"cp ", names.file.text, " ", names.backup.text, "\n"}) &&
	       make(names.install, {"mv ", names.fresh.text, " ", names.file.text, "\n"});
}

// The backup must be on the disk, its name too, before the file is
// replaced; and the file is replaced only where it may be written to.
[[nodiscard]] bool back_up(const replacement &how, const replace_names &names, const struct stat &old, int old_fd,
			   int &stop_signal)
{
	if (!step(names.save, stop_signal) || stopping(stop_signal))
		return false;
	if (!settle_backup(names.backup.text, old, old_fd) || !sync_path(names.dir.text, O_DIRECTORY))
		return false;
	int probe = open(names.file.text, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (probe == -1) {
		print_if_debugging(how.says, diagnostics::command_line, {"Could not open cmd for writing\n"});
		return false;
	}
	close(probe);
	return true;
}

// Copies the rest of in to out as it is.
[[nodiscard]] bool copy_rest(std::FILE *in, std::FILE *out)
{
	char block[LINE_BUFFER_SIZE];
	std::size_t len;
	while ((len = std::fread(block, 1, sizeof block, in)) > 0)
		if (!write_all(out, std::string_view(block, len)))
			return false;
	return std::ferror(in) == 0;
}

// The old table, written to in place between the last look at it and the
// move, is gone from its name, but the tool's stream still reaches its
// bytes: they go back into place the same way, even when the run is to
// stop, so that the edit is not lost.
void put_back(const replace_names &names, std::FILE *in, const struct stat &old)
{
	if (!clear_new(names.fresh.text))
		return;
	new_file_guard guard(names.fresh.text);
	file_ptr out = create_new(names.fresh.text, &old, fileno(in), guard);
	bool written = out && std::fseek(in, 0, SEEK_SET) == 0 && copy_rest(in, out.get());
	if (out && !close_written(out))
		written = false;
	if (written && run_command(names.install.text).ok) {
		guard.moved();
		// Not checked: the move reports its own failure, and the repair
		// fails in any case.
		(void)sync_path(names.dir.text, O_DIRECTORY);
	}
}

// Puts the new file, written and on the disk, in the old one's place, if
// nobody changed the old one since it was backed up (changed tells).
[[nodiscard]] bool place(const replacement &how, const replace_names &names, bool exists, std::FILE *in,
			 const struct stat &old, std::string_view first, new_file_guard &guard, bool &changed,
			 int &stop_signal)
{
	changed = false;
	if (!exists)
		return put_where_none(names.fresh.text, names.file.text, guard, changed);
	if (!how.moved_by_command)
		return put_in_place(names.fresh.text, names.file.text, in, names.backup.text, first, guard, changed);
	changed = !is_file(names.file.text, old) || !unchanged(names.file.text, names.backup.text, first);
	if (changed || !step(names.install, stop_signal))
		return false;
	guard.moved();
	// mv cannot swap the names and look at what it swapped out: the old
	// table, which the stream still reaches, is looked at once more.
	changed = std::fseek(in, 0, SEEK_SET) != 0 || !unchanged_stream(in, names.backup.text, first);
	if (changed)
		put_back(names, in, old);
	return !changed;
}

// The one way every boot file is replaced. check(in) looks at the file
// before anything is done (false fails the repair, with no backup), write(in,
// out) writes the new bytes; first is what check read of the file that must
// still begin it (the command line's first line), or empty.
template <typename Check, typename Write> [[nodiscard]] int
replace_file(const replacement &how, Check check, Write write, std::string_view &first, int &stop_signal)
{
	replace_names names;
	bool exists = true;
	if (!name_files(how, names, exists))
		return 0;
	file_ptr in;
	struct stat old = {};
	if (exists) {
		in = open_boot_file(names.file.text);
		if (!in || fstat(fileno(in.get()), &old) != 0)
			return 0;
	}
	// Nothing but a file or a link may stand at the names the tool writes.
	if (!check(in.get()) || !clear_new(names.fresh.text) || (exists && !clear_backup(names.backup.text)))
		return 0;
	if (exists && !back_up(how, names, old, fileno(in.get()), stop_signal))
		return 0;

	// The new bytes go to a new file beside the old one, on the disk, which
	// then takes the old one's name: the boot partition is FAT, with no
	// journal, and a file truncated and rewritten in place can be read
	// empty, or not at all, after a power cut, whereas a rename only ever
	// leaves the old file or the new one at the name. A failure leaves the
	// old file as it was, untouched.
	new_file_guard guard(names.fresh.text);
	file_ptr out = create_new(names.fresh.text, exists ? &old : nullptr, exists ? fileno(in.get()) : -1, guard);
	bool written = out && (!exists || std::fseek(in.get(), 0, SEEK_SET) == 0) && write(in.get(), out.get());
	if (out && !close_written(out))
		written = false;
	if (!written) {
		print_if_debugging(how.says, diagnostics::command_line, {"Writing failedn\n"});
		return 0;
	}
	if (stopping(stop_signal))
		return 0;

	// Only what was backed up is replaced: a change made since, by an
	// editor say, stays where it is, and so does the backup.
	bool changed = false;
	if (!place(how, names, exists, in.get(), old, first, guard, changed, stop_signal)) {
		if (changed)
			print_if_debugging(how.says, diagnostics::named,
					   {how.path, " changed during the repair: not changed\n"});
		else
			print_if_debugging(how.says, diagnostics::command_line, {"Writing failedn\n"});
		return 0;
	}
	// The repair is done only when the new name is on the disk too. On FAT
	// the name's entry holds the file's start and size, written with the
	// file, not the directory; and the old file's clusters are freed only
	// once in, its last user, is closed, after this.
	return sync_path(names.file.text, O_NOFOLLOW) && sync_path(names.dir.text, O_DIRECTORY) ? 1 : 0;
}

// Reads the first line of the kernel command line, from in, into line: false
// when it cannot be read, or does not fit, since editing only its start
// would cut the kernel command line short.
[[nodiscard]] bool read_first_line(std::FILE *in, const char *path, std::span<char> line, std::size_t &len)
{
	if (in == nullptr)
		return false;
	len = read_piece(in, line);
	// A full buffer without a newline may be the start of a longer line;
	// one more byte tells whether the line really ends there.
	int next = EOF;
	if (len == line.size() - 1 && line[len - 1] != '\n')
		next = std::fgetc(in);
	if (len == 0 || std::ferror(in))
		return false;
	if (next != EOF && next != '\n') {
		print_if_debugging(diagnostics::command_line, diagnostics::named,
				   {"The first line of ", path, " is too long: not changed\n"});
		return false;
	}
	return true;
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

// Calls act(unit) on each claiming unit of the system's .wants directories,
// in byte order of the names, read afresh each time, since act may remove
// links. False when a directory could not be read, or act returned false.
template <typename F> [[nodiscard]] bool each_claiming_unit(const char *path, const uart_names &names, F act)
{
	char unit[UNIT_NAME_SIZE] = "";
	char after[UNIT_NAME_SIZE] = "";
	for (;;) {
		bool found = false;
		if (!next_claiming_unit(path, names, after, unit, found))
			return false;
		if (!found)
			return true;
		if (!act(unit) || !join(after, {unit}))
			return false;
	}
}

// Puts a .wants directory's entries on the disk: systemctl removed links.
bool sync_wants(const char *wants, void * /*context*/)
{
	return sync_path(wants, O_DIRECTORY);
}

// The number of the last line that sets CONSOLES, the one that counts, or -1.
// False when a read failed, or that line does not fit the buffer.
[[nodiscard]] bool find_consoles_line(std::FILE *in, long &last)
{
	char piece[LINE_BUFFER_SIZE];
	long line = 0;
	bool line_start = true;
	std::size_t len;
	while ((len = read_piece(in, piece)) > 0) {
		std::string_view text(piece, len);
		std::string_view value;
		std::size_t at = 0;
		std::size_t end = 0;
		if (line_start && consoles_value(text, value, at, end)) {
			if (text.back() != '\n' && !std::feof(in))
				return false;
			last = line;
		}
		line_start = text.back() == '\n';
		if (line_start)
			line++;
	}
	return std::ferror(in) == 0;
}

// Copies the file, with line number `line` set to the list less the words
// that hold a name; end_char is the file's last character.
[[nodiscard]] bool copy_freeing_line(std::FILE *in, std::FILE *out, const uart_names &names, long line, int &end_char)
{
	char piece[LINE_BUFFER_SIZE];
	char freed[LINE_BUFFER_SIZE];
	long number = 0;
	bool line_start = true;
	std::size_t len;
	while ((len = read_piece(in, piece)) > 0) {
		std::string_view text(piece, len);
		std::string_view value;
		std::size_t at = 0;
		std::size_t end = 0;
		bool rewrite = line_start && number == line && consoles_value(text, value, at, end);
		line_start = text.back() == '\n';
		end_char = static_cast<unsigned char>(text.back());
		if (line_start)
			number++;
		if (!rewrite) {
			if (!write_all(out, text))
				return false;
			continue;
		}
		std::size_t freed_len = consoles_freed(value, names, freed);
		if (freed_len == 0 || !write_all(out, std::string_view(piece, at)) || !write_all(out, "\"") ||
		    !write_all(out, std::string_view(freed, freed_len)) || !write_all(out, "\"") ||
		    !write_all(out, std::string_view(piece + end, len - end)))
			return false;
	}
	return std::ferror(in) == 0;
}

} // namespace

bool copy_table(std::FILE *in, std::FILE *out, const uart_names &names)
{
	char piece[LINE_BUFFER_SIZE];
	char ahead[LINE_BUFFER_SIZE];
	std::size_t len;

	while ((len = read_piece(in, piece)) > 0) {
		std::string_view first(piece, len);
		bool whole = first.back() == '\n';
		table_judge judge;
		judge_start(judge, names);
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

bool copy_config_turned_on(std::FILE *in, std::FILE *out, const uart_port &port)
{
	int last = '\n';
	if (in != nullptr) {
		char block[LINE_BUFFER_SIZE];
		std::size_t len;
		while ((len = std::fread(block, 1, sizeof block, in)) > 0) {
			if (!write_all(out, std::string_view(block, len)))
				return false;
			last = static_cast<unsigned char>(block[len - 1]);
		}
		if (std::ferror(in))
			return false;
	}
	if (last != '\n' && std::fputc('\n', out) == EOF)
		return false;
	return write_all(out, "[all]\n") && write_all(out, turn_on_line(port));
}

bool copy_consoles_freed(std::FILE *in, std::FILE *out, const uart_names &names)
{
	long last = -1;
	if (!find_consoles_line(in, last) || std::fseek(in, 0, SEEK_SET) != 0)
		return false;
	int end_char = '\n';
	if (!copy_freeing_line(in, out, names, last, end_char))
		return false;
	if (last >= 0)
		return true;
	// No line sets it: the default, "auto", is freed in a line of its own.
	char freed[LINE_BUFFER_SIZE];
	std::size_t freed_len = consoles_freed("auto", names, freed);
	return freed_len > 0 && (end_char == '\n' || std::fputc('\n', out) != EOF) && write_all(out, "CONSOLES=\"") &&
	       write_all(out, std::string_view(freed, freed_len)) && write_all(out, "\"\n");
}

int fix_cmdline(const char *path, const run_context &context, int &stop_signal)
{
	char line[LINE_BUFFER_SIZE];
	std::size_t len = 0;
	std::string_view first;
	auto check = [&](std::FILE *in) {
		if (!read_first_line(in, path, line, len))
			return false;
		first = std::string_view(line, len);
		return true;
	};
	char edited[LINE_BUFFER_SIZE];
	auto write = [&](std::FILE * /*in*/, std::FILE *out) {
		std::memcpy(edited, line, len);
		std::size_t edited_len = remove_uart_words(std::span(edited, len), context.names);
		return write_all(out, std::string_view(edited, edited_len));
	};
	const replacement how = {path, diagnostics::command_line, false, false};
	return replace_file(how, check, write, first, stop_signal);
}

int fix_inittab(const char *path, const run_context &context, int &stop_signal)
{
	std::string_view first;
	auto check = [](const std::FILE *in) { return in != nullptr; };
	auto write = [&](std::FILE *in, std::FILE *out) { return copy_table(in, out, context.names); };
	const replacement how = {path, diagnostics::none, true, false};
	return replace_file(how, check, write, first, stop_signal);
}

int fix_config(const char *path, const run_context &context, int &stop_signal)
{
	std::string_view first;
	auto check = [](const std::FILE *) { return true; };
	auto write = [&](std::FILE *in, std::FILE *out) { return copy_config_turned_on(in, out, context.port); };
	const replacement how = {path, diagnostics::named, false, true};
	return replace_file(how, check, write, first, stop_signal);
}

int fix_consoles(const char *path, const run_context &context, int &stop_signal)
{
	std::string_view first;
	auto check = [](const std::FILE *in) { return in != nullptr; };
	auto write = [&](std::FILE *in, std::FILE *out) { return copy_consoles_freed(in, out, context.names); };
	const replacement how = {path, diagnostics::named, false, false};
	return replace_file(how, check, write, first, stop_signal);
}

int fix_gettys(const char *path, const run_context &context, int &stop_signal)
{
	// A unit's name goes into a command line as it is: one that the shell
	// would read as more than a word stops the repair before anything runs.
	if (!each_claiming_unit(path, context.names, is_plain_unit_name))
		return 0;
	auto disable = [&stop_signal](const char *unit) {
		command_text line;
		return make(line, {"systemctl disable ", unit, "\n"}) && step(line, stop_signal);
	};
	if (!each_claiming_unit(path, context.names, disable))
		return 0;
	// systemctl removed the links; their removal must be on the disk too.
	return each_wants_dir(path, sync_wants, nullptr) ? 1 : 0;
}
