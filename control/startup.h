// Start-up of the process: options, addresses, log, code pages, the
// listening socket and the threads, then the console menu.
#pragma once

// Runs the whole program; ends only through shutdown_process or an early
// exit with the status of the failure.
[[noreturn]] void run_program(int argc, char** argv);
