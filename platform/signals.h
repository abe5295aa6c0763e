// Routing of the shutdown signals (interrupt, termination and the two user
// signals) to an ordinary thread, where shutdown may log, sleep and close.
#pragma once

using signal_handler = void (*)(int signal_number);

// Blocks the shutdown signals in the calling thread.
void block_shutdown_signals();
// Starts a thread that waits for the shutdown signals and calls the handler
// with the signal's number; then blocks them in the calling thread too.
// Until this runs a signal takes its default action.
bool install_signal_thread(signal_handler handler);
// Makes the shutdown signals ignored from now on.
void ignore_shutdown_signals();
// A write to a pipe or socket whose reader has gone then fails (and is
// ignored by its writer) instead of ending the process.
void ignore_broken_pipe();
