// Where the running program lies, for finding the data installed with it.
#pragma once

#include <string>

// The directory of the running executable (symbolic links resolved), or
// an empty text when the system does not say.
std::string executable_directory();
