// The translation tables built from the code page files, and their use on
// a block of bytes.
#include <memory>

#include "codepage/codepage.h"

namespace {

using byte_table = std::array<std::uint8_t, 256>;

constexpr int FIRST_TRANSLATED = 32;  // control characters pass as they are

bool is_codepage_index(int codepage) {
    return codepage >= 0 && codepage < CODEPAGE_COUNT;
}

std::uint8_t file_byte(const codepage_file& data, int b) {
    return data[b - FIRST_TRANSLATED];
}

// The tables of one server code page f for client code page t.
void fill_pair(byte_table& response, byte_table& request, int f, int t,
               const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    for (int b = 0; b < 256; ++b) {
        std::uint8_t to_client = static_cast<std::uint8_t>(b);
        std::uint8_t to_server = static_cast<std::uint8_t>(b);
        if (b >= FIRST_TRANSLATED && f != t) {
            if (f == CODEPAGE_866) {
                to_client = from_cp866(static_cast<std::uint8_t>(b), data[t]);
                to_server = file_byte(data[t], b);
            } else if (t == CODEPAGE_866) {
                to_client = file_byte(data[f], b);
                to_server = from_cp866(static_cast<std::uint8_t>(b), data[f]);
            } else {
                to_client = from_cp866(file_byte(data[f], b), data[t]);
                to_server = from_cp866(file_byte(data[t], b), data[f]);
            }
        }
        response[b] = to_client;
        request[b] = to_server;
    }
}

}  // namespace

const byte_table* translation_table(int direction, int codepage, const translation_tables& tables) {
    if (!is_codepage_index(codepage)) {
        return nullptr;
    }
    if (direction == 1) {
        return &tables.response_tables[codepage];
    }
    if (direction == 2) {
        return &tables.request_tables[codepage];
    }
    return nullptr;
}

translation_tables make_tables(int to_codepage, const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    // An unknown client code page is taken as CP 866, as unknown
    // configuration numbers are.
    int t = is_codepage_index(to_codepage) ? to_codepage : CODEPAGE_866;
    translation_tables tables;
    for (int f = 0; f < CODEPAGE_COUNT; ++f) {
        fill_pair(tables.response_tables[f], tables.request_tables[f], f, t, data);
    }
    return tables;
}

void build_tables(settings_record& s) {
    auto fresh = std::make_shared<const translation_tables>(make_tables(s.to_codepage.load(), codepage_data));
    s.tables.store(std::move(fresh));
}

void translate_block(char* start, int count, int direction, int codepage, const translation_tables& tables) {
    const byte_table* table = translation_table(direction, codepage, tables);
    if (table == nullptr || start == nullptr || count <= 0) {
        return;
    }
    // A local copy lets the compiler see that the block cannot overwrite
    // the table. Eight bytes are read before any is written back, so the
    // look-ups overlap instead of waiting on each store.
    const byte_table local = *table;
    auto* bytes = reinterpret_cast<unsigned char*>(start);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const unsigned char b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2], b3 = bytes[i + 3];
        const unsigned char b4 = bytes[i + 4], b5 = bytes[i + 5], b6 = bytes[i + 6], b7 = bytes[i + 7];
        bytes[i] = local[b0];
        bytes[i + 1] = local[b1];
        bytes[i + 2] = local[b2];
        bytes[i + 3] = local[b3];
        bytes[i + 4] = local[b4];
        bytes[i + 5] = local[b5];
        bytes[i + 6] = local[b6];
        bytes[i + 7] = local[b7];
    }
    for (; i < count; ++i) {
        bytes[i] = local[bytes[i]];
    }
}

void translate_block(char* start, int count, int direction, int codepage, const settings_record& s) {
    std::shared_ptr<const translation_tables> tables = s.current_tables();
    if (tables) {
        translate_block(start, count, direction, codepage, *tables);
    }
}
