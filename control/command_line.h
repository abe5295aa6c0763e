// The positional command-line form of the options.
#pragma once

#include <cstdint>

constexpr int MIN_POSITIONAL_ARGUMENTS = 6;
constexpr int MAX_POSITIONAL_ARGUMENTS = 15;

// 1: a configuration file name; 6 to 15: positional; anything else is wrong.
enum class command_line_form { config_file, positional, wrong };
command_line_form command_line_form_of(int argc);

void print_usage(const char* program);

// Listening port and the upstream host and port of positions 1 to 3.
void read_positional_addresses(char** argv);
// Positions 4 to 15 into settings and options, then the fixed texts of the
// command-line form. Closes the standard streams when position 13 is set.
void read_positional_settings(int argc, char** argv);
