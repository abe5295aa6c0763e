// The four code page files and the code page numbers of the configuration.
#include <cstdio>
#include <memory>
#include <string>

#include "codepage/codepage.h"
#include "codepage/codepage_search.h"

// Indexed by codepage_index 0 to 3; CP 866 and the pages after it have no row. Position p holds
// the CP 866 value of the page's code 32 + p. All zeros until load_codepage_file fills a row.
std::array<codepage_file, CODEPAGE_FILE_COUNT> codepage_data{};

namespace {

// Closes the file on each way out of the loader. unique_ptr does not call its deleter for a null
// pointer, so a failed open never reaches fclose.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// looked_in stays empty when no directory was searched, which selects the shorter message.
void report_not_loaded(const char* file_name, const std::string& looked_in = {}) {
    if (looked_in.empty()) {
        std::fprintf(stderr, "Codepage file %s not loaded\n", file_name);
    } else {
        std::fprintf(stderr, "Codepage file %s not loaded (looked in %s)\n", file_name, looked_in.c_str());
    }
}

}  // namespace

// There is no error result: 866 itself and every unlisted number, such as 1252 or -5, end in the
// default case.
int codepage_from_number(long number) {
    switch (number) {
    case 0:
        return CODEPAGE_KOI8;
    case 1:
        return CODEPAGE_USER;
    case 1251:
        return CODEPAGE_1251;
    case 8859:
        return CODEPAGE_ISO88595;
    case 65001:  // the number other systems give UTF-8
        return CODEPAGE_UTF8;
    default:
        return CODEPAGE_866;
    }
}

// 20127 has to be caught before the call, because codepage_from_number would turn it into CP 866.
int client_codepage_from_number(long number) {
    return number == 20127 ? CODEPAGE_TRANSLIT : codepage_from_number(number);
}

// The row in codepage_data is assigned after the file has been read, so a null name, a bad index
// or a failed open leaves its former contents in place.
bool load_codepage_file(int index, const char* file_name) {
    if (file_name == nullptr) {
        report_not_loaded("(null)");
        return false;
    }
    if (index < 0 || index >= CODEPAGE_FILE_COUNT) {
        report_not_loaded(file_name);
        return false;
    }
    std::string looked_in;
    file_handle file(open_codepage_file(file_name, looked_in));
    if (!file) {
        report_not_loaded(file_name, looked_in);
        return false;
    }
    // A short file is accepted: the positions it does not reach stay 0,
    // also when the index was loaded before. Bytes past 224 are ignored.
    codepage_file contents{};
    [[maybe_unused]] std::size_t obtained = std::fread(contents.data(), 1, contents.size(), file.get());
    codepage_data[index] = contents;
    return true;
}

// Scanning upwards makes the lowest code win when a value occurs twice: a first match at position
// 96 gives 32 + 96 = 128. The highest result is 32 + 223 = 255. Looking for 0 also matches the
// padding of a short file.
int find_cp866(std::uint8_t value, const codepage_file& data) {
    for (int position = 0; position < CODEPAGE_FILE_SIZE; ++position) {
        if (data[position] == value) {
            return 32 + position;
        }
    }
    return -1;
}

std::uint8_t from_cp866(std::uint8_t value, const codepage_file& data) {
    const int code = find_cp866(value, data);
    // The sign is tested before the cast, since -1 would otherwise become the valid code 255.
    return code < 0 ? value : static_cast<std::uint8_t>(code);
}
