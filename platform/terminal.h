// The console's standard input: keys one at a time, and the terminal's
// state put back on every way out.
#pragma once

// Only when standard input is a terminal: saves its state and switches to
// reading single keys without waiting for Enter. False otherwise.
bool terminal_enter_raw_mode();
// Puts the saved state back; does nothing when there is none. Safe to call
// more than once and from any thread.
void terminal_restore();
// One byte 0..255 from standard input, or -1 at end of input or on error.
int terminal_read_char();
// True when standard output and standard error both go to a terminal, so
// that whatever is written to either lands on the same screen.
bool output_and_errors_on_terminal();
// True when standard output goes to a terminal.
bool output_on_terminal();
