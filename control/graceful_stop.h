// The graceful stop (on the quit signal): the listener closes, the live
// connections finish their exchanges for up to ShutdownTimeout seconds,
// then the orderly shutdown runs with the signal's number.
#pragma once

// The graceful stop signal's handler; a second one while a stop runs is
// ignored.
void stop_gracefully(int signal_number);
