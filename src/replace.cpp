// The replace procedure. The boot partition is FAT, with no journal, and a
// board is often "rebooted" by pulling its plug: a file truncated and
// rewritten in place can be read empty, or not at all, after a power cut,
// whereas a rename only ever leaves the old file or the new one at the name.
// So the new bytes go to a new file beside the old one, on the disk, which
// then takes the old one's name; and the old bytes are first copied to the
// backup, on the disk too. An editor may be at work meanwhile: the new
// version goes in only while the name still holds the file read, unchanged,
// and nobody has it open for writing.
#include "replace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>

#include "stream.h"
#include "text.h"
#include "uart_setup.h"

namespace {

// The bits of a mode that a file made in place of another takes over.
constexpr mode_t PERMISSION_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
// The mode of a file made where none stood (config.txt), as a package's.
constexpr mode_t NEW_FILE_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
// Room for a large access ACL.
constexpr std::size_t ACL_BUFFER_SIZE = 4096;
// The files are compared in blocks of this size.
constexpr std::size_t COMPARE_BLOCK_SIZE = 4096;

// The names a replacement uses, and its commands.
struct replace_names {
	char file[PATH_SIZE]; // the file edited: a link at the subject's path followed
	char backup[PATH_SIZE];
	char fresh[PATH_SIZE]; // the new version, beside it
	char kept[PATH_SIZE];  // a second name for the old one, while the new one moves in
	char dir[PATH_SIZE];
	char save[COMMAND_SIZE];    // cp FILE FILE.org
	char install[COMMAND_SIZE]; // mv FILE.new FILE, for the table
};

// A path that goes into a command line as it is: one the shell would read
// as more than a word (a link's target with a blank, say) stops the repair.
[[nodiscard]] bool is_plain_path(std::string_view path)
{
	return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
		       c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',';
	});
}

// The one replacement under way: its names, its file, and what it learns.
class transaction {
      public:
	transaction(const replacement &how, replace_editor &edit, file_ops &ops) : how_(how), edit_(edit), ops_(ops)
	{
		result_.end = replace_end::done;
	}
	transaction(const transaction &) = delete;
	transaction &operator=(const transaction &) = delete;
	~transaction()
	{
		// A new file that did not take the old one's place must not replace
		// anything later; once it stands in FILE's place, it is FILE.
		if (made_new_)
			(void)ops_.unlink(names_.fresh);
		if (made_kept_)
			(void)ops_.unlink(names_.kept);
		// Closing the file read (its stream, once made, owns it) gives the
		// lease back too: a writer held meanwhile goes on, with the file at
		// its name. Only read: closing it can lose nothing.
		if (!in_ && fd_ != -1)
			(void)ops_.close(fd_);
	}

	replace_result run();

      private:
	// The end of the transaction, from a step that failed.
	bool fail(replace_step step, const char *about, int error = errno)
	{
		result_.end = replace_end::failed;
		result_.step = step;
		result_.error = error;
		(void)join(result_.about, {about});
		return false;
	}
	bool not_a_file(const char *path, const struct stat &st)
	{
		if (S_ISDIR(st.st_mode))
			return fail(replace_step::clear, path, EISDIR);
		result_.reason = "something other than a file or a link stands there";
		return fail(replace_step::clear, path, 0);
	}
	bool refuse(replace_step step)
	{
		result_.reason = edit_.refusal;
		return end(replace_end::refused, step);
	}
	bool end(replace_end how, replace_step step)
	{
		result_.end = how;
		result_.step = step;
		(void)join(result_.about, {how_.path});
		return false;
	}
	// True when the run is to stop before its next change: a signal was noted.
	bool stopping(replace_step step)
	{
		if (result_.signal == 0)
			result_.signal = ops_.noted_signal();
		if (result_.signal == 0)
			return false;
		end(replace_end::stopped, step);
		return true;
	}

	bool name_files();
	bool open_file();
	bool clear_names();
	bool take_lease();
	bool back_up();
	bool write_new();
	bool look_before();
	bool place();
	bool place_new();
	bool look_after_exchange();
	bool look_after_rename();
	void keep_old();
	void put_back();
	bool sync_all();

	[[nodiscard]] bool still_at_name(const char *path) const;
	[[nodiscard]] bool unchanged(replace_step step, bool &same);
	[[nodiscard]] bool lease_broken();
	[[nodiscard]] bool match_rights(int fd, const struct stat *old);
	[[nodiscard]] bool install(const char *from);
	[[nodiscard]] bool close_new(file_ptr &out);
	[[nodiscard]] bool put_on_disk(const char *path, replace_step step, const struct stat *rights);

	const replacement &how_;
	replace_editor &edit_;
	file_ops &ops_;
	replace_result result_ = {};
	replace_names names_ = {};
	bool exists_ = true;
	int fd_ = -1;            // the file read, which holds the lease
	file_ptr in_;            // ... and its stream, which owns it once made
	struct stat old_ = {};   // the file read
	bool leased_ = false;    // a lease is held on it
	bool made_new_ = false;  // FILE.new is the transaction's, to remove
	bool made_kept_ = false; // FILE.old too
};

// The names: a link at the subject's path is followed, so that the link
// stays and the file it points to is edited, with its backup and its new
// version beside it.
bool transaction::name_files()
{
	struct stat st;
	if (ops_.lstat(how_.path, st) != 0) {
		if (errno != ENOENT || !how_.may_be_missing)
			return fail(replace_step::open, how_.path);
		exists_ = false;
		if (!join(names_.file, {how_.path}))
			return fail(replace_step::name, how_.path, ENAMETOOLONG);
	} else if (S_ISLNK(st.st_mode)) {
		if (!ops_.resolve(how_.path, names_.file))
			return fail(replace_step::name, how_.path);
	} else if (!join(names_.file, {how_.path})) {
		return fail(replace_step::name, how_.path, ENAMETOOLONG);
	}
	// The file's path goes into the commands as it is.
	if (!is_plain_path(names_.file)) {
		result_.reason = "its path holds a blank or a character the shell would read";
		return fail(replace_step::name, names_.file, 0);
	}
	const char *file = names_.file;
	if (!join(names_.backup, {file, BACKUP_SUFFIX}) || !join(names_.fresh, {file, NEW_SUFFIX}) ||
	    !join(names_.kept, {file, KEPT_SUFFIX}) || !join(names_.dir, {parent_dir(file)}) ||
	    !join(names_.save, {"cp ", file, " ", names_.backup, "\n"}) ||
	    !join(names_.install, {"mv ", names_.fresh, " ", file, "\n"}))
		return fail(replace_step::name, file, ENAMETOOLONG);
	return true;
}

bool transaction::open_file()
{
	if (!exists_)
		return true;
	fd_ = ops_.open_read(names_.file, 0);
	if (fd_ == -1)
		return fail(replace_step::open, names_.file);
	if (ops_.fstat(fd_, old_) != 0)
		return fail(replace_step::open, names_.file);
	std::FILE *in = ops_.stream(fd_, "r");
	if (in == nullptr)
		return fail(replace_step::open, names_.file);
	in_.reset(in);
	return true;
}

// Nothing but a file or a link may stand at the names the tool writes: at
// the new file's, a file or a link is removed (a stale file must not hand on
// its rights, and the creation must not write through a link); at the
// backup's, a link is removed, so that cp does not write through it, and an
// earlier backup stays for cp to write over. Anything else (a directory, a
// FIFO ...) stays, and fails the repair before anything is written.
bool transaction::clear_names()
{
	struct stat st;
	if (ops_.lstat(names_.fresh, st) == 0) {
		if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
			return not_a_file(names_.fresh, st);
		if (ops_.unlink(names_.fresh) != 0 && errno != ENOENT)
			return fail(replace_step::clear, names_.fresh);
	} else if (errno != ENOENT) {
		return fail(replace_step::clear, names_.fresh);
	}
	if (!exists_)
		return true;
	if (ops_.lstat(names_.backup, st) == 0) {
		if (S_ISLNK(st.st_mode)) {
			if (ops_.unlink(names_.backup) != 0 && errno != ENOENT)
				return fail(replace_step::clear, names_.backup);
		} else if (!S_ISREG(st.st_mode)) {
			return not_a_file(names_.backup, st);
		}
	} else if (errno != ENOENT) {
		return fail(replace_step::clear, names_.backup);
	}
	return true;
}

// Whoever has the file open for writing could write to it once it is no
// longer at its name: a read lease, granted only while nobody has it open
// for writing, tells of those; and held until the file is replaced, it is
// broken by anyone who opens it for writing meanwhile, who then waits until
// the lease is given back. Readers never stand in the way. Where the file
// system or the rights grant no lease, the looks at the name and the bytes
// are all there is.
bool transaction::take_lease()
{
	if (ops_.take_lease(fd_) == 0) {
		leased_ = true;
		return true;
	}
	if (errno == EAGAIN)
		return end(replace_end::held, replace_step::lease);
	return true;
}

bool transaction::lease_broken()
{
	return leased_ && ops_.lease_now(fd_) != F_RDLCK;
}

// True when the file at path (not a link's target) is the file read: the
// same device and inode.
bool transaction::still_at_name(const char *path) const
{
	struct stat now;
	return ops_.lstat(path, now) == 0 && now.st_dev == old_.st_dev && now.st_ino == old_.st_ino;
}

// Whether the file read, from its start, still holds what its backup holds:
// same tells. False, the transaction failed at step, when either cannot be
// read.
bool transaction::unchanged(replace_step step, bool &same)
{
	same = false;
	int saved = ops_.open_read(names_.backup, O_NOFOLLOW);
	if (saved == -1)
		return fail(step, names_.file);
	char block[COMPARE_BLOCK_SIZE];
	char block_saved[COMPARE_BLOCK_SIZE];
	off_t at = 0;
	bool read = true;
	for (;;) {
		ssize_t len = ops_.pread(fd_, block, at);
		ssize_t len_saved = ops_.pread(saved, block_saved, at);
		if (len < 0 || len_saved < 0) {
			read = false;
			break;
		}
		if (len != len_saved || std::memcmp(block, block_saved, static_cast<std::size_t>(len)) != 0)
			break;
		if (len == 0) {
			same = true;
			break;
		}
		at += len;
	}
	int error = errno;
	(void)ops_.close(saved);
	return read || fail(step, names_.file, error);
}

// Gives a file the tool made in place of another (its backup, its new
// version) exactly the other's owner, mode and POSIX access ACL, or none
// where the other has none: an ACL inherited from the directory's default,
// or the permission bits alone (which would give the named users and groups
// of an ACL's mask to the file's group), must not widen who may read or
// write it. old is null for a file made where none stood. The owner first:
// a change of owner may clear the set-id bits of the mode. What already
// matches is left alone: FAT cannot change an owner or a mode.
bool transaction::match_rights(int fd, const struct stat *old)
{
	struct stat made;
	if (ops_.fstat(fd, made) != 0)
		return false;
	if (old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid)) {
		if (ops_.fchown(fd, old->st_uid, old->st_gid) != 0 || ops_.fstat(fd, made) != 0)
			return false;
	}
	char acl[ACL_BUFFER_SIZE];
	ssize_t len = -1;
	if (old != nullptr) {
		len = ops_.get_acl(fd_, acl);
		// A file system without ACLs (FAT) has none to give.
		if (len < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
			return false;
	}
	if (len >= 0) {
		if (ops_.set_acl(fd, std::span<const char>(acl, static_cast<std::size_t>(len))) != 0)
			return false;
	} else if (ops_.remove_acl(fd) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
		return false;
	}
	mode_t mode = old != nullptr ? old->st_mode & PERMISSION_BITS : NEW_FILE_MODE;
	return (made.st_mode & PERMISSION_BITS) == mode || ops_.fchmod(fd, mode) == 0;
}

// The backup, by cp, then made exactly the file's own and put on the disk,
// its name too, before anything replaces the file; and it must hold what
// the file read holds (a save by rename just before the copy would have put
// another file's bytes there).
bool transaction::back_up()
{
	if (!still_at_name(names_.file))
		return end(replace_end::changed, replace_step::backup);
	if (stopping(replace_step::backup))
		return false;
	command_result copied = ops_.run(names_.save);
	result_.signal = copied.signal;
	if (!copied.ok) {
		result_.status = copied.status;
		return copied.signal != 0 ? end(replace_end::stopped, replace_step::backup)
					  : fail(replace_step::backup, names_.file, 0);
	}
	if (stopping(replace_step::backup))
		return false;
	if (!put_on_disk(names_.backup, replace_step::settle, &old_))
		return false;
	bool same = false;
	if (!unchanged(replace_step::compare, same))
		return false;
	if (!same)
		return end(replace_end::changed, replace_step::backup);
	// The file is replaced only where it may be written to.
	if (ops_.probe_write(names_.file) != 0)
		return fail(replace_step::probe, names_.file);
	return true;
}

// The new version, written with the file's rights (or a new file's), and
// put on the disk.
bool transaction::write_new()
{
	int fd = ops_.create(names_.fresh);
	if (fd == -1)
		return fail(replace_step::create, names_.file);
	made_new_ = true;
	if (!match_rights(fd, exists_ ? &old_ : nullptr)) {
		int error = errno;
		(void)ops_.close(fd);
		return fail(replace_step::rights, names_.file, error);
	}
	std::FILE *out_stream = ops_.stream(fd, "w");
	if (out_stream == nullptr) {
		int error = errno;
		(void)ops_.close(fd);
		return fail(replace_step::create, names_.file, error);
	}
	file_ptr out(out_stream);
	errno = 0;
	bool refused = false;
	bool written =
		(!exists_ || std::fseek(in_.get(), 0, SEEK_SET) == 0) && edit_.write(in_.get(), out.get(), refused);
	int error = errno;
	if (!close_new(out) && written) {
		written = false;
		error = errno;
	}
	if (refused)
		return refuse(replace_step::write);
	if (!written)
		return fail(replace_step::write, names_.file, error);
	return true;
}

// Flushes, fsyncs and closes a file the transaction has written: true when
// all of it worked, so that its bytes are on the disk (a full file system may
// show only here, when the buffered bytes go out). Closed in any case.
bool transaction::close_new(file_ptr &out)
{
	bool on_disk = std::fflush(out.get()) == 0 && ops_.fsync(fileno(out.get())) == 0;
	int error = errno;
	if (std::fclose(out.release()) != 0 && on_disk) {
		on_disk = false;
		error = errno;
	}
	errno = error;
	return on_disk;
}

// Right before the new version takes the name: the name still holds the
// file read, nobody has opened it for writing since the lease was taken,
// and its bytes are those of the backup.
bool transaction::look_before()
{
	if (stopping(replace_step::place))
		return false;
	if (!exists_)
		return true;
	if (!still_at_name(names_.file))
		return end(replace_end::changed, replace_step::place);
	bool same = false;
	if (!unchanged(replace_step::compare, same))
		return false;
	if (!same)
		return end(replace_end::changed, replace_step::place);
	// The lease last, the nearest to the rename: where the names cannot be
	// swapped back, a writer that opens the file after this look and before
	// the rename is the one the tool cannot help.
	return !lease_broken() || end(replace_end::held, replace_step::place);
}

// Puts the new file where none stood, unless one has come there meanwhile.
bool transaction::place_new()
{
	if (ops_.rename_new(names_.fresh, names_.file) == 0) {
		made_new_ = false;
		return true;
	}
	if (errno == EEXIST)
		return end(replace_end::changed, replace_step::place);
	if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
		return fail(replace_step::place, names_.file);
	// No such rename here: a look, then a plain rename.
	struct stat st;
	if (ops_.lstat(names_.file, st) == 0 || errno != ENOENT)
		return end(replace_end::changed, replace_step::place);
	if (ops_.rename(names_.fresh, names_.file) != 0)
		return fail(replace_step::place, names_.file);
	made_new_ = false;
	return true;
}

// The new version into the old one's place: by mv for the table, else by a
// rename in-process.
bool transaction::install(const char *from)
{
	if (!how_.moved_by_command)
		return ops_.rename(from, names_.file) == 0;
	command_result moved = ops_.run(names_.install);
	if (moved.signal != 0 && result_.signal == 0)
		result_.signal = moved.signal;
	result_.status = moved.status;
	errno = 0;
	return moved.ok;
}

// Where the file system can swap two names at once, the swap comes first
// and then the look at what was swapped out: still the file read, unchanged
// and not opened for writing; else the names are swapped back. Elsewhere
// the new file is renamed over the old one, then the old one, which the
// tool still holds open, is looked at once more.
bool transaction::place()
{
	if (!exists_)
		return place_new();
	if (!how_.moved_by_command) {
		if (ops_.exchange(names_.fresh, names_.file) == 0) {
			made_new_ = false;
			return look_after_exchange();
		}
		if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
			return fail(replace_step::place, names_.file);
	}
	keep_old();
	// What cannot be undone is preceded by one more look at the name and
	// the lease, the nearest to the rename: the exchange's refusal and the
	// second name took time of their own.
	if (!still_at_name(names_.file))
		return end(replace_end::changed, replace_step::place);
	if (lease_broken())
		return end(replace_end::held, replace_step::place);
	if (!install(names_.fresh))
		return result_.signal != 0 ? end(replace_end::stopped, replace_step::place)
					   : fail(replace_step::place, names_.file, errno);
	made_new_ = false;
	return look_after_rename();
}

bool transaction::look_after_exchange()
{
	bool ours = still_at_name(names_.fresh);
	bool held = ours && lease_broken();
	bool same = false;
	bool compared = ours && !held && unchanged(replace_step::compare, same);
	if (compared && same) {
		// FILE.new now holds the old file, which goes.
		if (ops_.unlink(names_.fresh) != 0 && errno != ENOENT)
			return fail(replace_step::place, names_.file);
		return true;
	}
	// Swapped back, the file read stands at its name again, and the new
	// version goes; should that fail, the file read stays at the new name,
	// where it must not be removed.
	if (ops_.exchange(names_.fresh, names_.file) == 0)
		made_new_ = true;
	// A comparison that could not be made stands as the failure.
	if (ours && !held && !compared)
		return false;
	return end(held ? replace_end::held : replace_end::changed, replace_step::place);
}

bool transaction::look_after_rename()
{
	bool held = lease_broken();
	bool same = false;
	bool compared = !held && unchanged(replace_step::compare, same);
	if (compared && same) {
		if (made_kept_ && ops_.unlink(names_.kept) != 0 && errno != ENOENT)
			return fail(replace_step::place, names_.file);
		made_kept_ = false;
		return true;
	}
	put_back();
	if (!held && !compared)
		return false;
	return end(held ? replace_end::held : replace_end::changed, replace_step::place);
}

// A rename over the old file cannot be swapped back: a second name for it,
// where the file system has hard links and nothing stands at that name,
// lets it go back to its own name whole, as the same file, for a writer
// that opened it meanwhile and waits on the lease. Only the file read.
void transaction::keep_old()
{
	if (ops_.link(names_.file, names_.kept) != 0)
		return;
	made_kept_ = true;
	if (!still_at_name(names_.kept)) {
		(void)ops_.unlink(names_.kept);
		made_kept_ = false;
	}
}

// The old file, written to since the last look, or opened for writing, and
// now gone from its name goes back into place, even when the run is to stop,
// so that the edit stands: by its second name, as the same file; or, where
// it has none, as a copy of its bytes, which the tool's descriptor still
// reaches, put in place the same way as the new version was.
void transaction::put_back()
{
	if (made_kept_ && ops_.rename(names_.kept, names_.file) == 0) {
		made_kept_ = false;
		// The repair fails in any case.
		(void)ops_.sync_dir(names_.dir);
		return;
	}
	struct stat st;
	if (ops_.lstat(names_.fresh, st) == 0 && (!S_ISREG(st.st_mode) || ops_.unlink(names_.fresh) != 0))
		return;
	int fd = ops_.create(names_.fresh);
	if (fd == -1)
		return;
	made_new_ = true;
	std::FILE *out_stream = ops_.stream(fd, "w");
	if (out_stream == nullptr) {
		(void)ops_.close(fd);
		return;
	}
	file_ptr out(out_stream);
	bool copied = match_rights(fileno(out.get()), &old_) && std::fseek(in_.get(), 0, SEEK_SET) == 0;
	piece_reader old_bytes(in_.get());
	copied = copied && old_bytes.copy_rest(out.get());
	if (!close_new(out) || !copied)
		return;
	if (install(names_.fresh)) {
		made_new_ = false;
		// The move reports its own failure, and the repair fails in any case.
		(void)ops_.sync_dir(names_.dir);
	}
}

// The repair is done only when the new name is on the disk too. On FAT the
// name's entry holds the file's start and size, written with the file, not
// the directory; and the old file's clusters are freed only once the tool's
// descriptor, its last user, is closed, after this.
bool transaction::sync_all()
{
	return put_on_disk(names_.file, replace_step::sync, nullptr);
}

// The file at path and its name put on the disk, given the rights first
// where rights is not null; a failure is the step's, told of the subject.
bool transaction::put_on_disk(const char *path, replace_step step, const struct stat *rights)
{
	int fd = ops_.open_read(path, O_NOFOLLOW);
	if (fd == -1)
		return fail(step, names_.file);
	bool done = (rights == nullptr || match_rights(fd, rights)) && ops_.fsync(fd) == 0;
	int error = errno;
	if (ops_.close(fd) != 0 && done) {
		done = false;
		error = errno;
	}
	if (!done)
		return fail(step, names_.file, error);
	if (ops_.sync_dir(names_.dir) != 0)
		return fail(step, names_.file);
	return true;
}

replace_result transaction::run()
{
	if (!name_files() || !open_file())
		return result_;
	errno = 0;
	bool refused = false;
	if (!edit_.look(in_.get(), refused)) {
		if (refused)
			refuse(replace_step::look);
		else
			fail(replace_step::look, names_.file);
		return result_;
	}
	if (!clear_names())
		return result_;
	if (exists_ && (!take_lease() || !back_up()))
		return result_;
	if (stopping(replace_step::create))
		return result_;
	if (!write_new() || !look_before() || !place() || !sync_all())
		return result_;
	result_.end = replace_end::done;
	return result_;
}

} // namespace

const char *step_text(replace_step step)
{
	switch (step) {
	case replace_step::name:
		return "following its name";
	case replace_step::open:
		return "opening it";
	case replace_step::look:
		return "reading it";
	case replace_step::clear:
		return "clearing the name for the repair";
	case replace_step::probe:
		return "opening it for writing";
	case replace_step::lease:
		return "asking that nobody writes it meanwhile";
	case replace_step::backup:
		return "copying it to its backup";
	case replace_step::settle:
		return "putting its backup on the disk";
	case replace_step::compare:
		return "comparing it with its backup";
	case replace_step::create:
		return "creating its new version";
	case replace_step::rights:
		return "giving its new version its rights";
	case replace_step::write:
		return "writing its new version";
	case replace_step::place:
		return "putting its new version in place";
	case replace_step::sync:
		return "putting it on the disk";
	}
	return "";
}

replace_result replace_file(const replacement &how, replace_editor &edit, file_ops &ops)
{
	transaction t(how, edit, ops);
	return t.run();
}
