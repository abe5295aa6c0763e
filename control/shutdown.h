// The orderly end of the process and the reports of fatal start-up errors.
#pragma once

// Ends the process with the code as its exit status: -1 for a start-up
// failure, 0 for Exit, 4 for a missing code page file, else a signal number.
// Runs at most once; a second caller waits for the first to end the process.
[[noreturn]] void shutdown_process(int code);

// Holds the shutdown signals back from the calling thread and every thread
// it starts, until install_signal_handlers takes them: one sent during
// start-up then ends the program in order instead of by its default action.
void hold_signals();
// Routes the shutdown signals to shutdown_process, the reload signal to
// reload_configuration and the graceful stop signal to stop_gracefully.
bool install_signal_handlers();
// Makes all of them ignored.
void ignore_signals();

// "winsock (%d) : %s\n" with the last socket error code, on standard error.
void report_socket_error(const char* text);
// "regexp: %s" on standard error, then exit status 1.
[[noreturn]] void regexp_fatal(const char* text);
