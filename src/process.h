// The tool's dealings with other processes: the fixed command lines it runs
// through the shell, the interrupt that can end one of them, and the lock by
// which fixing runs take turns.
#ifndef UART_SETUP_PROCESS_H
#define UART_SETUP_PROCESS_H

// What became of a command: it succeeded, it failed, or the user interrupted
// it (Ctrl-C or Ctrl-\ while it ran), and then the run must stop.
struct command_result {
	bool ok;    // it ran and exited with status 0
	int signal; // SIGINT or SIGQUIT when it was ended by one, else 0
};

// Runs a fixed command line through the shell and waits for it to end.
[[nodiscard]] command_result run_command(const char *command);

// Ends the process by that signal, so that the caller sees the interrupt.
// Standard output is flushed first.
[[noreturn]] void end_by_signal(int sig);

// Fixing runs take turns on the boot files: each waits, before its check,
// until no other holds the lock on the kernel command line at path, and
// holds it until released or destroyed.
class turn_lock {
      public:
	explicit turn_lock(const char *path);
	turn_lock(const turn_lock &) = delete;
	turn_lock &operator=(const turn_lock &) = delete;
	~turn_lock() { release(); }
	void release();

      private:
	int fd_ = -1;
};

#endif
