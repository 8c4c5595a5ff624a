// The replace procedure, step by step: every end of the transaction, each
// fault and each race at the step where it comes, over real files in a
// scratch directory and a seam that fails or races any one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "replace.h"
#include "stream.h"
#include "temp_dir.h"

namespace {

std::string read_file(const std::string &path)
{
	std::string bytes;
	std::FILE *in = std::fopen(path.c_str(), "r");
	if (in == nullptr)
		return "<none>";
	int c;
	while ((c = std::fgetc(in)) != EOF)
		bytes += static_cast<char>(c);
	std::fclose(in);
	return bytes;
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	ASSERT_EQ(fchmod(fd, mode), 0);
	close(fd);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// A save by rename, as sed -i and most editors make it.
void save_by_rename(const std::string &path, const std::string &bytes)
{
	write_file(path + ".editor", bytes);
	ASSERT_EQ(rename((path + ".editor").c_str(), path.c_str()), 0);
}

// The role of a path in a replacement, by its name: the file, its backup,
// its new version, or the directory.
std::string role(const std::string &path)
{
	auto ends = [&](const char *suffix) {
		std::string s = suffix;
		return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
	};
	if (ends(".org"))
		return "backup";
	if (ends(".new"))
		return "new";
	if (ends(".txt") || ends("inittab") || ends("link"))
		return "file";
	return "dir";
}

// The system's calls, each of which a row can fail with an errno, or
// precede with an action of its own (an editor's), by a key: the call and
// the role of the path it is about ("create:new", "run:cp", "exchange").
class seam final : public file_ops {
      public:
	std::map<std::string, int> fail;                     // the call fails with this errno
	std::map<std::string, std::function<void()>> before; // runs once, before the call
	std::map<std::string, std::function<void()>> after;  // runs once, after it
	std::vector<std::string> fsyncs;                     // the roles put on the disk, in order
	bool no_lease = false;
	int signal_at_place = 0; // a signal noted once the new version is written

	bool at(const std::string &key)
	{
		calls.push_back(key);
		if (auto it = before.find(key); it != before.end()) {
			auto act = it->second;
			before.erase(it);
			act();
		}
		if (auto it = fail.find(key); it != fail.end()) {
			errno = it->second;
			return true;
		}
		return false;
	}
	void done(const std::string &key)
	{
		if (auto it = after.find(key); it != after.end()) {
			auto act = it->second;
			after.erase(it);
			act();
		}
	}
	template <typename F> auto call(const std::string &key, F f) -> decltype(f())
	{
		if (at(key))
			return -1;
		auto result = f();
		int error = errno;
		done(key);
		errno = error;
		return result;
	}

	int lstat(const char *path, struct stat &st) override
	{
		return call("lstat:" + role(path), [&] { return file_ops::lstat(path, st); });
	}
	int open_read(const char *path, int flags) override
	{
		int fd = call("open:" + role(path), [&] { return file_ops::open_read(path, flags); });
		if (fd != -1)
			roles[fd] = role(path);
		return fd;
	}
	int probe_write(const char *path) override
	{
		return call("probe", [&] { return file_ops::probe_write(path); });
	}
	int create(const char *path) override
	{
		int fd = call("create:" + role(path), [&] { return file_ops::create(path); });
		if (fd != -1)
			roles[fd] = role(path);
		return fd;
	}
	int fsync(int fd) override
	{
		int r = call("fsync:" + roles[fd], [&] { return file_ops::fsync(fd); });
		if (r == 0)
			fsyncs.push_back(roles[fd]);
		return r;
	}
	int sync_dir(const char *path) override
	{
		int r = call("sync_dir", [&] { return file_ops::sync_dir(path); });
		if (r == 0)
			fsyncs.emplace_back("dir");
		return r;
	}
	int fchmod(int fd, mode_t mode) override
	{
		return call("fchmod:" + roles[fd], [&] { return file_ops::fchmod(fd, mode); });
	}
	ssize_t get_acl(int fd, std::span<char> acl) override
	{
		return call("get_acl", [&] { return file_ops::get_acl(fd, acl); });
	}
	int remove_acl(int fd) override
	{
		return call("remove_acl:" + roles[fd], [&] { return file_ops::remove_acl(fd); });
	}
	int take_lease(int fd) override
	{
		if (no_lease) {
			errno = EINVAL;
			return -1;
		}
		lease_fd = fd;
		return call("lease", [&] { return file_ops::take_lease(fd); });
	}
	int exchange(const char *a, const char *b) override
	{
		return call("exchange", [&] { return file_ops::exchange(a, b); });
	}
	int rename_new(const char *from, const char *to) override
	{
		return call("rename_new", [&] { return file_ops::rename_new(from, to); });
	}
	int rename(const char *from, const char *to) override
	{
		return call("rename", [&] { return file_ops::rename(from, to); });
	}
	command_result run(const char *command) override
	{
		std::string key = std::string("run:") + std::string(command).substr(0, 2);
		if (at(key))
			return {false, 0, 1};
		command_result result = file_ops::run(command);
		done(key);
		return result;
	}
	int noted_signal() override
	{
		bool written = false;
		for (const auto &key : calls)
			written = written || key == "fsync:new";
		return written ? signal_at_place : 0;
	}

	std::vector<std::string> calls;
	std::map<int, std::string> roles;
	int lease_fd = -1;
};

// An editor that writes fixed bytes, or refuses the file.
class fixed_editor final : public replace_editor {
      public:
	explicit fixed_editor(std::string bytes) : bytes_(std::move(bytes)) {}
	bool look(std::FILE *in, bool &refused) override
	{
		refused = !look_ok;
		return look_ok && (in != nullptr || may_be_missing);
	}
	bool write(std::FILE * /*in*/, std::FILE *out, bool &refused) override
	{
		refused = refuse_write;
		return !refuse_write && write_all(out, bytes_);
	}
	bool look_ok = true;
	bool refuse_write = false;
	bool may_be_missing = false;

      private:
	std::string bytes_;
};

const std::string OLD = "console=serial0,115200 console=tty1\n";
const std::string NEW = " console=tty1\n";
const std::string EDITED = "console=serial0,115200 console=tty1 quiet\n";

struct scratch {
	temp_dir dir{"uart_setup_replace_test"};
	std::string file = dir.path + "/cmdline.txt";
	std::string backup = file + ".org";
	std::string fresh = file + ".new";
	seam ops;
	fixed_editor edit{NEW};
	replacement how = {nullptr, diagnostics::named, false, false};

	scratch() { write_file(file, OLD); }
	replace_result run()
	{
		how.path = file.c_str();
		return replace_file(how, edit, ops);
	}
};

TEST(Replace, Done)
{
	scratch s;
	replace_result r = s.run();
	EXPECT_EQ(r.end, replace_end::done);
	EXPECT_EQ(read_file(s.file), NEW);
	EXPECT_EQ(read_file(s.backup), OLD);
	EXPECT_FALSE(exists(s.fresh));
	// The backup and its name on the disk before the new version, which is
	// on the disk before it takes the name; then the name.
	EXPECT_EQ(s.ops.fsyncs, (std::vector<std::string>{"backup", "dir", "new", "file", "dir"}));
	// The file's own rights, not those the tool's umask would give.
	struct stat st;
	ASSERT_EQ(stat(s.file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644U);
	ASSERT_EQ(stat(s.backup.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST(Replace, ThroughALink)
{
	scratch s;
	std::string link = s.dir.path + "/link";
	ASSERT_EQ(symlink(s.file.c_str(), link.c_str()), 0);
	s.how.path = link.c_str();
	replace_result r = replace_file(s.how, s.edit, s.ops);
	EXPECT_EQ(r.end, replace_end::done);
	EXPECT_EQ(read_file(s.file), NEW);
	EXPECT_EQ(read_file(s.backup), OLD);
	struct stat st;
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Replace, WhereNoFileStood)
{
	scratch s;
	ASSERT_EQ(unlink(s.file.c_str()), 0);
	s.how.may_be_missing = true;
	s.edit.may_be_missing = true;
	EXPECT_EQ(s.run().end, replace_end::done);
	EXPECT_EQ(read_file(s.file), NEW);
	EXPECT_FALSE(exists(s.backup));
	struct stat st;
	ASSERT_EQ(stat(s.file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644U);

	// One that comes meanwhile stays, and is not written over.
	scratch t;
	ASSERT_EQ(unlink(t.file.c_str()), 0);
	t.how.may_be_missing = true;
	t.edit.may_be_missing = true;
	t.ops.before["rename_new"] = [&] { write_file(t.file, EDITED); };
	EXPECT_EQ(t.run().end, replace_end::changed);
	EXPECT_EQ(read_file(t.file), EDITED);
	EXPECT_FALSE(exists(t.fresh));
}

// The ends where nothing is replaced, each with the step and the errno.
TEST(Replace, FailuresLeaveTheFile)
{
	struct {
		const char *name;
		std::function<void(scratch &)> setup;
		replace_end end;
		replace_step step;
		int error;
		bool backup_made;
	} cases[] = {
		{"no file", [](scratch &s) { (void)unlink(s.file.c_str()); }, replace_end::failed, replace_step::open,
		 ENOENT, false},
		{"the editor's look refuses it", [](scratch &s) { s.edit.look_ok = false; }, replace_end::refused,
		 replace_step::look, 0, false},
		{"a directory at the new name", [](scratch &s) { ASSERT_EQ(mkdir(s.fresh.c_str(), 0755), 0); },
		 replace_end::failed, replace_step::clear, EISDIR, false},
		{"a FIFO at the backup's name", [](scratch &s) { ASSERT_EQ(mkfifo(s.backup.c_str(), 0644), 0); },
		 replace_end::failed, replace_step::clear, 0, false},
		{"the backup's copy fails", [](scratch &s) { s.ops.fail["run:cp"] = 0; }, replace_end::failed,
		 replace_step::backup, 0, false},
		{"the backup cannot go on the disk", [](scratch &s) { s.ops.fail["fsync:backup"] = EIO; },
		 replace_end::failed, replace_step::settle, EIO, true},
		{"the file may not be written", [](scratch &s) { s.ops.fail["probe"] = EROFS; }, replace_end::failed,
		 replace_step::probe, EROFS, true},
		{"no room for the new version", [](scratch &s) { s.ops.fail["create:new"] = ENOSPC; },
		 replace_end::failed, replace_step::create, ENOSPC, true},
		{"its rights cannot be set", [](scratch &s) { s.ops.fail["fchmod:new"] = EPERM; }, replace_end::failed,
		 replace_step::rights, EPERM, true},
		{"the new version cannot go on the disk", [](scratch &s) { s.ops.fail["fsync:new"] = EIO; },
		 replace_end::failed, replace_step::write, EIO, true},
		{"the editor's write refuses it", [](scratch &s) { s.edit.refuse_write = true; }, replace_end::refused,
		 replace_step::write, 0, true},
		{"the exchange fails", [](scratch &s) { s.ops.fail["exchange"] = EIO; }, replace_end::failed,
		 replace_step::place, EIO, true},
		{"a signal before the new version takes the name", [](scratch &s) { s.ops.signal_at_place = SIGINT; },
		 replace_end::stopped, replace_step::place, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scratch s;
		c.setup(s);
		replace_result r = s.run();
		EXPECT_EQ(r.end, c.end);
		EXPECT_EQ(r.step, c.step);
		if (c.end == replace_end::failed) {
			EXPECT_EQ(r.error, c.error);
		}
		if (exists(s.file)) {
			EXPECT_EQ(read_file(s.file), OLD);
		}
		struct stat st;
		bool backup_file = lstat(s.backup.c_str(), &st) == 0 && S_ISREG(st.st_mode);
		EXPECT_EQ(backup_file && read_file(s.backup) == OLD, c.backup_made);
		EXPECT_TRUE(lstat(s.fresh.c_str(), &st) != 0 || S_ISDIR(st.st_mode));
	}
}

// The file replaced is the file read: an editor's save by rename at any
// step is kept, and nothing of the repair replaces it.
TEST(Replace, ASaveByRenameIsKept)
{
	const char *steps[] = {"run:cp", "open:backup", "probe", "create:new", "exchange"};
	for (const char *step : steps) {
		SCOPED_TRACE(step);
		scratch s;
		s.ops.before[step] = [&] { save_by_rename(s.file, EDITED); };
		EXPECT_EQ(s.run().end, replace_end::changed);
		EXPECT_EQ(read_file(s.file), EDITED);
		EXPECT_FALSE(exists(s.fresh));
	}
	// One just before the copy is seen at once, as the backup then holds
	// the editor's bytes, not those read: no new version is written.
	{
		scratch t;
		t.ops.before["run:cp"] = [&] { save_by_rename(t.file, EDITED); };
		replace_result r = t.run();
		EXPECT_EQ(r.end, replace_end::changed);
		EXPECT_EQ(r.step, replace_step::backup);
		EXPECT_TRUE(std::find(t.ops.calls.begin(), t.ops.calls.end(), "create:new") == t.ops.calls.end());
		EXPECT_EQ(read_file(t.file), EDITED);
	}
	// A copy of the same bytes put in its place (cp -p; mv) is another file.
	scratch s;
	s.ops.before["exchange"] = [&] { save_by_rename(s.file, OLD); };
	EXPECT_EQ(s.run().end, replace_end::changed);
	EXPECT_EQ(read_file(s.file), OLD);
}

// A FIFO at the backup's name, even one that another process reads, is left
// as it is: the file's bytes would go to that reader, and no backup would
// stand on the disk.
TEST(Replace, AFifoAtTheBackupsNameIsNotWritten)
{
	scratch s;
	ASSERT_EQ(mkfifo(s.backup.c_str(), 0644), 0);
	int reader = open(s.backup.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_NE(reader, -1);
	replace_result r = s.run();
	char got[64];
	// No writer, then or now: the end of the FIFO, with nothing in it.
	ssize_t len = read(reader, got, sizeof got);
	close(reader);
	EXPECT_EQ(len, 0);
	EXPECT_EQ(r.end, replace_end::failed);
	EXPECT_EQ(r.step, replace_step::clear);
	EXPECT_EQ(read_file(s.file), OLD);
}

// A process that writes the file: one that has it open for writing from
// before refuses the repair; one that opens it meanwhile breaks the lease,
// waits, and then writes to the file at its name.
TEST(Replace, AWriterRefusesTheRepair)
{
	scratch s;
	int writer = open(s.file.c_str(), O_WRONLY | O_APPEND);
	ASSERT_NE(writer, -1);
	replace_result r = s.run();
	EXPECT_EQ(r.end, replace_end::held);
	EXPECT_EQ(r.step, replace_step::lease);
	EXPECT_FALSE(exists(s.backup));
	ASSERT_EQ(write(writer, "x\n", 2), 2);
	close(writer);
	EXPECT_EQ(read_file(s.file), OLD + "x\n");

	// A reader never does.
	scratch t;
	int reader = open(t.file.c_str(), O_RDONLY);
	ASSERT_NE(reader, -1);
	EXPECT_EQ(t.run().end, replace_end::done);
	close(reader);
}

// A writer's open during the repair: a child process, since the lease
// makes it wait; the repair sees the lease broken and gives the file back.
void writer_meanwhile(const char *step, bool exchange, const std::function<void(scratch &)> &also = {})
{
	SCOPED_TRACE(step);
	scratch s;
	if (!exchange)
		s.ops.fail["exchange"] = EINVAL;
	if (also)
		also(s);
	pid_t child = -1;
	s.ops.before[step] = [&] {
		child = fork();
		if (child == 0) {
			// The lease goes with the tool's last descriptor of the file.
			close(s.ops.lease_fd);
			int fd = open(s.file.c_str(), O_WRONLY | O_APPEND);
			_exit(fd != -1 && write(fd, "x\n", 2) == 2 ? 0 : 1);
		}
		// Until the child waits on the lease: it has broken it.
		for (int i = 0; i < 100000 && fcntl(s.ops.lease_fd, F_GETLEASE) == F_RDLCK; i++)
			usleep(100);
	};
	replace_result r = s.run();
	ASSERT_GT(child, 0);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(r.end, replace_end::held);
	// The write went to the file at the name: nothing of it is lost.
	EXPECT_EQ(read_file(s.file), OLD + "x\n");
	EXPECT_FALSE(exists(s.fresh));
}

TEST(Replace, AWriterMeanwhileKeepsItsWrite)
{
	for (const char *step : {"run:cp", "create:new", "exchange"})
		writer_meanwhile(step, true);
	// Where the names cannot be exchanged, up to the last look.
	for (const char *step : {"run:cp", "create:new"})
		writer_meanwhile(step, false);
	// ... and at the rename itself, after the last look: the file read goes
	// back to its name by its second name, as the same file, which the
	// writer, waiting on the lease, then writes; a copy of its bytes put
	// there would lose the write.
	writer_meanwhile("rename", false);
}

// A writer seen by the last look stops the repair there: the names are not
// exchanged, even to be swapped back at once, since the swap back may fail
// (here it does), and the new version would then stand at the name while the
// writer's bytes went to the file read, at the new version's name.
TEST(Replace, AWriterSeenByTheLastLookStopsTheRepairThere)
{
	writer_meanwhile("create:new", true,
			 [](scratch &s) { s.ops.after["exchange"] = [&s] { s.ops.fail["exchange"] = EIO; }; });
}

// Where the file system grants no lease, the bytes are looked at: a write in
// place before the last look, or between the rename and the look after it,
// is kept.
TEST(Replace, WithoutALeaseTheBytesAreLookedAt)
{
	struct {
		const char *name;
		bool exchange;
		const char *step;
		bool after;
		replace_end end;
	} cases[] = {
		// The backup, and the edit, then hold the write.
		{"before the backup", true, "run:cp", false, replace_end::done},
		{"before the exchange", true, "exchange", false, replace_end::changed},
		{"no exchange: before the last look", false, "create:new", false, replace_end::changed},
		{"no exchange: right after the rename", false, "rename", true, replace_end::changed},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		scratch s;
		s.ops.no_lease = true;
		if (!c.exchange)
			s.ops.fail["exchange"] = EINVAL;
		// Through a descriptor opened before the rename: the old file's.
		int fd = open(s.file.c_str(), O_WRONLY | O_APPEND);
		ASSERT_NE(fd, -1);
		auto write_it = [&] { ASSERT_EQ(write(fd, "x\n", 2), 2); };
		(c.after ? s.ops.after : s.ops.before)[c.step] = write_it;
		replace_result r = s.run();
		close(fd);
		EXPECT_EQ(r.end, c.end);
		if (c.end == replace_end::done) {
			EXPECT_EQ(read_file(s.backup), OLD + "x\n");
		} else {
			EXPECT_EQ(read_file(s.file), OLD + "x\n");
		}
		EXPECT_FALSE(exists(s.fresh));
	}
}

// Where the names cannot be exchanged (FUSE; vfat before Linux 6.0), and
// on FAT, which has neither owners, modes nor ACLs to change.
TEST(Replace, OtherFileSystems)
{
	scratch s;
	s.ops.fail["exchange"] = EINVAL;
	EXPECT_EQ(s.run().end, replace_end::done);
	EXPECT_EQ(read_file(s.file), NEW);
	EXPECT_EQ(read_file(s.backup), OLD);
	EXPECT_TRUE(std::find(s.ops.calls.begin(), s.ops.calls.end(), "rename") != s.ops.calls.end());

	scratch fat;
	fat.ops.fail["get_acl"] = EOPNOTSUPP;
	fat.ops.fail["remove_acl:new"] = EOPNOTSUPP;
	fat.ops.fail["remove_acl:backup"] = EOPNOTSUPP;
	EXPECT_EQ(fat.run().end, replace_end::done);
	EXPECT_EQ(read_file(fat.file), NEW);
}

// The table goes into place by mv, its administrator's command.
TEST(Replace, ByCommand)
{
	scratch s;
	s.how.moved_by_command = true;
	EXPECT_EQ(s.run().end, replace_end::done);
	EXPECT_EQ(read_file(s.file), NEW);
	EXPECT_TRUE(std::find(s.ops.calls.begin(), s.ops.calls.end(), "exchange") == s.ops.calls.end());

	scratch failing;
	failing.how.moved_by_command = true;
	failing.ops.fail["run:mv"] = 0;
	replace_result r = failing.run();
	EXPECT_EQ(r.end, replace_end::failed);
	EXPECT_EQ(r.step, replace_step::place);
	EXPECT_EQ(read_file(failing.file), OLD);
}

} // namespace
