/*
 * Turns a code page file name into an open stream. A name with a slash goes straight to fopen; a
 * bare one is tried against a directory list built anew for each call, so a change of the current
 * directory counts from the next open. The first file that opens wins, and the list is joined into
 * looked_in just when none does.
 */
#include "codepage/codepage_search.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/process_path.h"

#ifndef VALTRO_DATA_DIR_FROM_BIN
#error "VALTRO_DATA_DIR_FROM_BIN must give the data directory relative to the executable's"
#endif

namespace fs = std::filesystem;

namespace {

// Normalizing works on the text alone, so "/opt/bin/../share" becomes "/opt/share" without
// touching the disk, and two spellings of one directory compare equal. Symbolic links are not
// resolved.
void add_directory(std::vector<std::string>& directories, const fs::path& directory) {
    const std::string text = directory.lexically_normal().string();
    if (text.empty()) return;
    if (std::find(directories.begin(), directories.end(), text) == directories.end()) directories.push_back(text);
}

std::string joined(const std::vector<std::string>& directories) {
    std::string text;
    for (const std::string& directory : directories) {
        if (!text.empty()) text += ", ";
        text += directory;
    }
    return text;
}

}  // namespace

std::vector<std::string> codepage_search_directories() {
    std::vector<std::string> directories;
    std::error_code failed;
    const fs::path current = fs::current_path(failed);
    // The error_code overload reports a failure instead of throwing, and "." then stands for the
    // current directory.
    add_directory(directories, failed ? fs::path(".") : current);
    const std::string program_directory = executable_directory();
    if (!program_directory.empty()) {
        add_directory(directories, program_directory);
        add_directory(directories, fs::path(program_directory) / VALTRO_DATA_DIR_FROM_BIN);
    }
    return directories;
}

std::FILE* open_codepage_file(const char* file_name, std::string& looked_in) {
    looked_in.clear();
    const std::string name(file_name);
    // looked_in was cleared above and stays empty on this path, even when the open fails.
    if (name.find('/') != std::string::npos) return std::fopen(file_name, "rb");
    const std::vector<std::string> directories = codepage_search_directories();
    for (const std::string& directory : directories) {
        if (std::FILE* file = std::fopen((fs::path(directory) / name).c_str(), "rb")) return file;
    }
    looked_in = joined(directories);
    return nullptr;
}
