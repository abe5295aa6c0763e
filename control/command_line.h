// The positional command-line form of the options.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MIN_POSITIONAL_ARGUMENTS = 6;
constexpr int MAX_POSITIONAL_ARGUMENTS = 15;

// 1: a configuration file name, or "--help" or "--version" (a file cannot
// sensibly be named so); 6 to 15: positional; "--check FILE" or "-t FILE":
// check a file; a first argument of "-h" or "--help": help; a first
// argument starting "--": named; anything else is wrong.
enum class command_line_form { config_file, positional, help, version, check, named, wrong };
command_line_form command_line_form_of(int argc, char** argv);

void print_usage(std::FILE* out, const char* program);
// The FILE of "--check FILE".
const char* checked_file_name(char** argv);
// "valtro VERSION".
void print_version(std::FILE* out);

// Listening port and the upstream host and port of positions 1 to 3.
void read_positional_addresses(char** argv);
// Positions 4 to 15 into settings and options, then the fixed texts of the
// command-line form.
void read_positional_settings(int argc, char** argv);
// Points standard output, error and input at /dev/null, for position 13
// (unattended). Start-up calls it only once it can fail no more, so that a
// failure is still reported where a person sees it.
void silence_standard_streams();
