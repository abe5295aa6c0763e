// The named form of the command line, GNU style: --listen, --upstream,
// --from, --to, --config and --KEYWORD=VALUE for any configuration keyword;
// and the configuration file read with every error reported.
#pragma once

#include <cstdio>

// Reads the configuration file into the options; each faulty line is
// reported on out as "Error in config file NAME (line N) : ... .". False
// when the file cannot be opened or has a faulty line.
bool read_reported_config_file(const char* name, std::FILE* out);

// Reads arguments 1 on into the options, each --config file first and then
// the other options in their order, so that an option given by name wins
// over the file. Every faulty option is reported on out; false when any is.
bool read_named_options(int argc, char** argv, std::FILE* out);
