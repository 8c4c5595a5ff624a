// The tool's dealings with other processes: the fixed command lines it runs
// through the shell, the interrupt that can end one of them, and the lock by
// which fixing runs take turns.
#ifndef UART_SETUP_PROCESS_H
#define UART_SETUP_PROCESS_H

// Runs a fixed command line through the shell and waits for it to end.
// True when it ran and exited with status 0.
[[nodiscard]] bool run_command(const char *command);

// The same, for the commands whose status the caller does not look at: the
// restoring copy and move, the syncs, the reboot.
void run_unchecked(const char *command);

// The signal, SIGINT or SIGQUIT, that ended a command run by run_command:
// the user pressed Ctrl-C or Ctrl-\ while it ran. 0 while none has.
[[nodiscard]] int command_interrupt();

// Ends the process by that signal, so that the caller sees the interrupt.
// Standard output is flushed first.
[[noreturn]] void end_by_signal(int sig);

// Fixing runs take turns on the boot files: each waits here, before its
// check, until no other holds the turn, and holds it until its repairs end.
void wait_for_turn();
void end_turn();

#endif
