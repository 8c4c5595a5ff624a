// The one way the tool replaces a boot file: a transaction in a line, from
// the file as read to the new version on the disk, whose every failure says
// which step failed and why.
#ifndef UART_SETUP_REPLACE_H
#define UART_SETUP_REPLACE_H

#include <cstddef>
#include <cstdio>

#include "fs.h"

// Room for a path built from a subject's (a link's target, a backup's), and
// for a command line built from two such paths.
inline constexpr std::size_t PATH_SIZE = 1024;
inline constexpr std::size_t COMMAND_SIZE = 2 * PATH_SIZE + 32;

// What a repair says of its own failures on standard error while debugging:
// nothing (the table's), lines about its file by name, or those and the
// kernel command line's own old lines.
enum class diagnostics { none, named, command_line };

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

// What a repair writes in place of its file.
class replace_editor {
      public:
	replace_editor() = default;
	replace_editor(const replace_editor &) = delete;
	replace_editor &operator=(const replace_editor &) = delete;

	// A first look at the file as it stands (in is null where no file
	// stands), before anything is done: false stops the repair, which then
	// changes nothing and makes no backup. refused says whether that is the
	// file's fault (a line too long to edit), with refusal saying why,
	// rather than a read's (errno).
	virtual bool look(std::FILE *in, bool &refused)
	{
		refused = in == nullptr;
		return in != nullptr;
	}
	// Writes the new bytes to out, from in read from its start (null where
	// no file stood). False when the new version cannot be made; refused as
	// for look, or a read's or a write's failure (errno).
	virtual bool write(std::FILE *in, std::FILE *out, bool &refused) = 0;

	const char *refusal = nullptr;

      protected:
	~replace_editor() = default;
};

// The steps, in their order.
enum class replace_step {
	name,    // the file's name: a link followed, a plain path
	open,    // the file opened to be read
	look,    // the editor's first look
	clear,   // a stale new version removed, the backup's name cleared for cp
	probe,   // the file opened for writing, to see that it may be written
	lease,   // a read lease taken, which a writer breaks
	backup,  // cp FILE FILE.org
	settle,  // the backup given the file's rights, and put on the disk
	compare, // the file read compared with its backup
	create,  // FILE.new made
	rights,  // FILE.new given the file's rights
	write,   // FILE.new written and put on the disk
	place,   // FILE.new put in FILE's place
	sync,    // FILE and its directory put on the disk
};

// The words for a step in the line that says why a repair failed.
[[nodiscard]] const char *step_text(replace_step step);

// How a replacement ended.
enum class replace_end {
	done,
	refused, // the editor refused the file as it stands
	changed, // the file at the name is not the file read, or its bytes changed
	held,    // another process has the file open for writing
	failed,  // a step failed: step, error and status say which and why
	stopped, // a signal was noted before the change: signal says which
};

struct replace_result {
	replace_end end;
	replace_step step;
	int error;             // errno, or 0 where the failure has none
	const char *reason;    // why, where no errno says it, or null
	int status;            // a command's exit status, where one failed
	int signal;            // the signal that stops the run, or 0
	char about[PATH_SIZE]; // the file that the step was about
};

// Replaces the file: its backup FILE.org by cp, made the file's own and put
// on the disk; the new bytes in FILE.new, with the file's rights, on the
// disk; FILE.new in FILE's place, only while FILE is still the file read and
// nobody writes it; FILE and its directory on the disk. Whatever happens,
// the previous bytes stand at FILE or at FILE.org.
[[nodiscard]] replace_result replace_file(const replacement &how, replace_editor &edit, file_ops &ops);

#endif
