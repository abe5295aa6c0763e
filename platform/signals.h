// Routing of the process's signals to an ordinary thread, where their
// handlers may log, sleep and close: the shutdown signals (interrupt,
// termination and the two user signals), the reload signal (hang-up) and
// the graceful stop signal (quit).
#pragma once

using signal_handler = void (*)(int signal_number);

// What the signal thread calls for each kind of signal, with its number.
struct signal_handlers {
    signal_handler shutdown = nullptr;
    signal_handler reload = nullptr;
    signal_handler graceful_stop = nullptr;
};

// Blocks the handled signals in the calling thread.
void block_shutdown_signals();
// Starts a thread that waits for the handled signals and calls the
// matching handler; then blocks them in the calling thread too. Until
// this runs a signal stays pending (held) or takes its default action.
bool install_signal_thread(const signal_handlers& handlers);
// Makes the handled signals ignored from now on.
void ignore_shutdown_signals();
// A write to a pipe or socket whose reader has gone then fails (and is
// ignored by its writer) instead of ending the process.
void ignore_broken_pipe();
