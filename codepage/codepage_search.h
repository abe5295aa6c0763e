// Where the code page files are found: the current directory first, then
// the directory of the executable (a build tree), then the data directory
// installed beside it (bin/../share/valtro), so that an installed program
// runs from anywhere.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The directories tried for a bare name, in order, without repeats.
std::vector<std::string> codepage_search_directories();

// Opens a code page file for binary reading. A name holding a '/' is opened
// as it is; a bare name is tried in each search directory in turn, and
// looked_in then lists them (", " between) for the failure message.
std::FILE* open_codepage_file(const char* file_name, std::string& looked_in);
