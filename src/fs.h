// The file operations of a replacement, as one seam between the replace
// procedure and the system: the tool uses the system's own calls, and a test
// overrides any one of them to fail it, or to race the procedure there.
#ifndef UART_SETUP_FS_H
#define UART_SETUP_FS_H

#include <cstddef>
#include <cstdio>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

#include "process.h"

// Each call returns as the system call it stands for does: -1, or false,
// with errno set on a failure.
// Never destroyed through a pointer to it: the destructor is not virtual,
// so that nothing of the C++ runtime's (operator delete) comes in with it.
class file_ops {
      public:
	constexpr file_ops() = default;
	file_ops(const file_ops &) = delete;
	file_ops &operator=(const file_ops &) = delete;

	virtual int lstat(const char *path, struct stat &st);
	virtual int fstat(int fd, struct stat &st);
	// The file a link at path leads to, as a path without links.
	virtual bool resolve(const char *path, std::span<char> out);

	// A boot file, to read: a regular file only (EINVAL for anything else),
	// opened without blocking, a link followed unless flags has O_NOFOLLOW.
	virtual int open_read(const char *path, int flags);
	// Whether the file may be written, without opening it for writing, which
	// would break the tool's own lease: EROFS, EACCES or EPERM when not.
	virtual int probe_write(const char *path);
	// A new file that nothing stood at, never through a link, mode 0600.
	virtual int create(const char *path);
	// A stream that owns fd from now on, closed with it; null on a failure,
	// and fd is then still the caller's.
	virtual std::FILE *stream(int fd, const char *mode);
	virtual ssize_t pread(int fd, std::span<char> buf, off_t at);
	virtual int fsync(int fd);
	virtual int close(int fd);

	// The rights: the owner, the mode, the POSIX access ACL.
	virtual int fchown(int fd, uid_t uid, gid_t gid);
	virtual int fchmod(int fd, mode_t mode);
	virtual ssize_t get_acl(int fd, std::span<char> acl);
	virtual int set_acl(int fd, std::span<const char> acl);
	virtual int remove_acl(int fd);

	// A read lease on a file open for reading: granted only while nobody has
	// it open for writing, and broken by any later open for writing.
	virtual int take_lease(int fd);
	// F_RDLCK while the lease holds, F_UNLCK once a writer has broken it.
	virtual int lease_now(int fd);

	// Swaps two names at once, where the file system can (EINVAL, ENOSYS
	// or ENOTSUP where it cannot).
	virtual int exchange(const char *a, const char *b);
	// Renames onto a name where nothing stands (EEXIST when something does).
	virtual int rename_new(const char *from, const char *to);
	virtual int rename(const char *from, const char *to);
	// A second name for the file at from (a hard link), never over a file.
	virtual int link(const char *from, const char *to);
	virtual int unlink(const char *path);
	// Puts a directory's entries on the disk.
	virtual int sync_dir(const char *path);

	// One of the repair's fixed command lines, through the shell.
	virtual command_result run(const char *command);
	// The first signal that the run noted, or 0: the run is to stop.
	virtual int noted_signal();

      protected:
	~file_ops() = default;
};

// The system's own calls.
file_ops &system_files();

#endif
