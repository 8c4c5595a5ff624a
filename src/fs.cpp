#include "fs.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "stream.h"
#include "text.h"

namespace {

// The POSIX access ACL, as an extended attribute.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// A lease break is signalled to the holder: SIGIO by default, which would
// end the run. SIGWINCH is ignored by default; the break is asked for
// (F_GETLEASE) at each look, not waited for.
constexpr int LEASE_BREAK_SIGNAL = SIGWINCH;

} // namespace

int file_ops::lstat(const char *path, struct stat &st)
{
	return ::lstat(path, &st);
}

int file_ops::fstat(int fd, struct stat &st)
{
	return ::fstat(fd, &st);
}

bool file_ops::resolve(const char *path, std::span<char> out)
{
	char target[PATH_MAX];
	if (realpath(path, target) == nullptr)
		return false;
	if (!join(out, {target})) {
		errno = ENAMETOOLONG;
		return false;
	}
	return true;
}

int file_ops::open_read(const char *path, int flags)
{
	int fd = open_boot_fd(path, flags);
	return fd;
}

int file_ops::probe_write(const char *path)
{
	return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS);
}

int file_ops::create(const char *path)
{
	return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

std::FILE *file_ops::stream(int fd, const char *mode)
{
	return fdopen(fd, mode);
}

ssize_t file_ops::pread(int fd, std::span<char> buf, off_t at)
{
	ssize_t got;
	do
		got = ::pread(fd, buf.data(), buf.size(), at);
	while (got == -1 && errno == EINTR);
	return got;
}

int file_ops::fsync(int fd)
{
	return ::fsync(fd);
}

int file_ops::close(int fd)
{
	return ::close(fd);
}

int file_ops::fchown(int fd, uid_t uid, gid_t gid)
{
	return ::fchown(fd, uid, gid);
}

int file_ops::fchmod(int fd, mode_t mode)
{
	return ::fchmod(fd, mode);
}

ssize_t file_ops::get_acl(int fd, std::span<char> acl)
{
	return fgetxattr(fd, ACCESS_ACL, acl.data(), acl.size());
}

int file_ops::set_acl(int fd, std::span<const char> acl)
{
	return fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0);
}

int file_ops::remove_acl(int fd)
{
	return fremovexattr(fd, ACCESS_ACL);
}

int file_ops::take_lease(int fd)
{
	if (fcntl(fd, F_SETSIG, LEASE_BREAK_SIGNAL) != 0)
		return -1;
	return fcntl(fd, F_SETLEASE, F_RDLCK);
}

int file_ops::lease_now(int fd)
{
	return fcntl(fd, F_GETLEASE);
}

int file_ops::exchange(const char *a, const char *b)
{
	return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int file_ops::rename_new(const char *from, const char *to)
{
	return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int file_ops::rename(const char *from, const char *to)
{
	return ::rename(from, to);
}

int file_ops::link(const char *from, const char *to)
{
	return ::link(from, to);
}

int file_ops::unlink(const char *path)
{
	return ::unlink(path);
}

int file_ops::sync_dir(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return -1;
	int synced = ::fsync(fd);
	int error = errno;
	if (::close(fd) != 0 && synced == 0)
		return -1;
	errno = error;
	return synced;
}

command_result file_ops::run(const char *command)
{
	return run_command(command);
}

int file_ops::noted_signal()
{
	return ::noted_signal();
}

namespace {

// The system's own calls, as the base class makes them; made before the
// run starts, with no guard of the C++ runtime's around a first use.
class system_file_ops final : public file_ops {};
constinit system_file_ops files;

} // namespace

file_ops &system_files()
{
	return files;
}
