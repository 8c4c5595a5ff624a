// The tool's dealings with other processes: the fixed command lines it runs
// through the shell, the signals that can end a run, and the lock by which
// fixing runs take turns.
#ifndef UART_SETUP_PROCESS_H
#define UART_SETUP_PROCESS_H

// What became of a command: it succeeded, it failed, or it was ended by one
// of the signals that end a run (Ctrl-C, a hang-up, a shutdown ...), and then
// the run must stop.
struct command_result {
	bool ok;    // it ran and exited with status 0
	int signal; // the signal that ended it, when it was one of those, else 0
	int status; // its exit status, or -1 when it did not run or exit
};

// Runs a fixed command line through the shell and waits for it to end. While
// the signals are held, the command runs in a process group of its own, with
// nothing to read on its standard input, and the step is over only when
// every process of that group is: a signal sent to the tool's group (a
// hang-up, Ctrl-C, a shutdown) reaches the tool alone, and the step finishes.
// Otherwise it runs as system() runs it, in the caller's group.
[[nodiscard]] command_result run_command(const char *command);

// While a fixing run changes the boot files, the signals that would end it
// from outside (a hang-up, Ctrl-C, Ctrl-\, a shutdown, a closed pipe) are
// only noted: the step under way finishes, and the run then stops by the
// first of them. A signal ignored when the run started (under nohup, say)
// stays ignored. Unless quiet, the first one noted while a command runs is
// told on standard error at once, since the run may go on for a while.
// False, with nothing held, when the actions cannot be set.
// release_signals() puts back the actions the run started with.
[[nodiscard]] bool hold_signals(bool quiet);
void release_signals();

// The first signal noted while held, or 0.
[[nodiscard]] int noted_signal();

// Ends the process by that signal, so that the caller sees the interrupt.
// Standard output is flushed first.
[[noreturn]] void end_by_signal(int sig);

// Fixing runs take turns on the boot files: each waits, before its check,
// until no other holds the lock file, and holds it until released or
// destroyed. The file lies in root's own directory, so that no other user
// can take the lock and keep every fixing run waiting. Unless quiet, a run
// that has to wait says so on standard error.
class turn_lock {
      public:
	turn_lock(const char *lock_path, bool quiet);
	turn_lock(const turn_lock &) = delete;
	turn_lock &operator=(const turn_lock &) = delete;
	~turn_lock() { release(); }
	void release();

      private:
	int fd_ = -1;
};

#endif
