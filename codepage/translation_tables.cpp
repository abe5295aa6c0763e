// The translation tables built from the pages' Unicode mappings, and their
// use on a block of bytes.
#include <string_view>

#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "codepage/stand_ins.h"
#include "codepage/unicode_pages.h"

namespace {

constexpr int FIRST_TRANSLATED = 32;  // control characters pass as they are
constexpr int FIRST_HIGH = 0x80;

// Bytes that give a URL its shape: a request byte becomes one only when it
// was one, so translation never makes syntax that a filter in front of the
// relay did not see.
constexpr std::string_view URL_SYNTAX = "/?#%&=+;.";
// Bytes that are syntax in markup, a script or a stylesheet.
constexpr std::string_view TEXT_SYNTAX = "\"'`<>&\\";

bool is_codepage_index(int codepage) {
    return codepage >= 0 && codepage < CODEPAGE_COUNT;
}

// A page's characters for the byte tables: the user's page through its
// file and CP 866, where a position holding 0 stands for CP 866's 0 as
// the file format says.
unicode_map table_characters(int codepage, const codepage_file& user_file) {
    if (codepage != CODEPAGE_USER) return page_characters(codepage, user_file);
    unicode_map characters = iconv_unicode_maps[CODEPAGE_866];
    for (int b = FIRST_TRANSLATED; b < 256; ++b) {
        characters[b] = iconv_unicode_maps[CODEPAGE_866][user_file[b - FIRST_TRANSLATED]];
    }
    return characters;
}

// The lowest byte of a page for a character, or -1 when it has none.
int lowest_byte(const unicode_map& page, char32_t character, int from) {
    if (character == NO_CHARACTER) return -1;
    for (int b = from; b < 256; ++b) {
        if (page[b] == character) return b;
    }
    return -1;
}

// Server byte to client byte: the same character where the client has it,
// else its look-alike (a byte standing for nothing becomes '?'), so that
// no other letter shows in its place.
std::uint8_t to_client(const unicode_map& server, const unicode_map& client, int b) {
    const int code = lowest_byte(client, server[b], 0);
    if (code >= 0) return static_cast<std::uint8_t>(code);
    // ASCII is in every page, whatever a user's file leaves out.
    if (server[b] < FIRST_HIGH) return static_cast<std::uint8_t>(server[b]);
    return server[b] == NO_CHARACTER ? static_cast<std::uint8_t>(REPLACEMENT_BYTE) : stand_in_byte(server[b]);
}

// Client byte to server byte: the same character where the server has it,
// else the byte as it came.
std::uint8_t to_server(const unicode_map& client, const unicode_map& server, int b) {
    const int code = lowest_byte(server, client[b], 0);
    if (code < 0 || code == b) return static_cast<std::uint8_t>(b);
    if (URL_SYNTAX.find(static_cast<char>(code)) != std::string_view::npos) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(code);
}

// A high server byte whose character the client's page lacks: the
// response table holds its stand-in (or '?').
bool is_lacking(const unicode_map& server, const unicode_map& client, int b) {
    return b >= FIRST_HIGH && server[b] != NO_CHARACTER && server[b] >= FIRST_HIGH && lowest_byte(client, server[b], 0) < 0;
}

// The response table for text with syntax: stand-ins that are syntax
// there become '?'; marks the bytes that take a stand-in in lacking and
// returns whether the pair has any at all.
bool fill_syntax_table(const byte_table& response, const unicode_map& server, const unicode_map& client,
                       byte_table& syntax, byte_table& lacking) {
    bool lacks = false;
    for (int b = 0; b < 256; ++b) {
        syntax[b] = response[b];
        lacking[b] = 0;
        if (!is_lacking(server, client, b)) continue;
        lacks = true;
        lacking[b] = 1;
        if (TEXT_SYNTAX.find(static_cast<char>(response[b])) != std::string_view::npos) {
            syntax[b] = static_cast<std::uint8_t>(REPLACEMENT_BYTE);
        }
    }
    return lacks;
}

void fill_identity(byte_table& table) {
    for (int b = 0; b < 256; ++b) table[b] = static_cast<std::uint8_t>(b);
}

// Escapes of high bytes: a character both pages have among them goes
// where the byte tables send it; the server bytes left over take the
// client bytes left over in order, so the map can be turned round.
void fill_escapes(byte_table& response, byte_table& request, const unicode_map& server, const unicode_map& client) {
    fill_identity(response);
    bool server_paired[256] = {};
    bool client_taken[256] = {};
    for (int b = FIRST_HIGH; b < 256; ++b) {
        const int code = lowest_byte(client, server[b], FIRST_HIGH);
        if (code < 0 || client_taken[code]) continue;
        response[b] = static_cast<std::uint8_t>(code);
        server_paired[b] = client_taken[code] = true;
    }
    int next_free = FIRST_HIGH;
    for (int b = FIRST_HIGH; b < 256; ++b) {
        if (server_paired[b]) continue;
        while (client_taken[next_free]) ++next_free;
        response[b] = static_cast<std::uint8_t>(next_free);
        client_taken[next_free] = true;
    }
    for (int b = 0; b < 256; ++b) request[response[b]] = static_cast<std::uint8_t>(b);
}

// The tables of one server code page f for client code page t.
void fill_pair(translation_tables& tables, int f, int t, const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    byte_table& response = tables.response_tables[f];
    byte_table& request = tables.request_tables[f];
    if (f == t) {
        fill_identity(response);
        fill_identity(tables.response_syntax_tables[f]);
        tables.response_lacks[f] = 0;
        tables.response_lacking_bytes[f].fill(0);
        fill_identity(request);
        fill_identity(tables.response_escapes[f]);
        fill_identity(tables.request_escapes[f]);
        return;
    }
    const unicode_map server = table_characters(f, data[CODEPAGE_USER]);
    const unicode_map client = table_characters(t, data[CODEPAGE_USER]);
    for (int b = 0; b < 256; ++b) {
        response[b] = b < FIRST_TRANSLATED ? static_cast<std::uint8_t>(b) : to_client(server, client, b);
        request[b] = b < FIRST_TRANSLATED ? static_cast<std::uint8_t>(b) : to_server(client, server, b);
    }
    tables.response_lacks[f] = fill_syntax_table(response, server, client, tables.response_syntax_tables[f],
                                                 tables.response_lacking_bytes[f])
                                   ? 1
                                   : 0;
    fill_escapes(tables.response_escapes[f], tables.request_escapes[f], server, client);
}

const byte_table* table_of(int direction, int codepage, const std::array<byte_table, CODEPAGE_COUNT>& responses,
                           const std::array<byte_table, CODEPAGE_COUNT>& requests) {
    if (!is_codepage_index(codepage)) {
        return nullptr;
    }
    if (direction == 1) {
        return &responses[codepage];
    }
    if (direction == 2) {
        return &requests[codepage];
    }
    return nullptr;
}

}  // namespace

const byte_table* translation_table(int direction, int codepage, const translation_tables& tables) {
    return table_of(direction, codepage, tables.response_tables, tables.request_tables);
}

const byte_table* response_table(int codepage, bool syntax, const translation_tables& tables) {
    if (!is_codepage_index(codepage)) return nullptr;
    return syntax ? &tables.response_syntax_tables[codepage] : &tables.response_tables[codepage];
}

bool response_lacks_characters(int codepage, const translation_tables& tables) {
    return is_codepage_index(codepage) && tables.response_lacks[codepage] != 0;
}

bool response_lacks_in(const char* text, int count, int codepage, const translation_tables& tables) {
    if (!response_lacks_characters(codepage, tables) || text == nullptr) return false;
    const byte_table& lacking = tables.response_lacking_bytes[codepage];
    for (int i = 0; i < count; ++i) {
        if (lacking[static_cast<unsigned char>(text[i])] != 0) return true;
    }
    return false;
}

const byte_table* escape_table(int direction, int codepage, const translation_tables& tables) {
    return table_of(direction, codepage, tables.response_escapes, tables.request_escapes);
}

translation_tables make_tables(int to_codepage, const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    translation_tables tables;
    for (int f = 0; f < CODEPAGE_COUNT; ++f) {
        if (is_converted_client_page(to_codepage)) {
            // A UTF-8 or transliterating client's text is converted with the
            // Unicode pages, not byte for byte: these tables must leave every
            // byte as it is.
            fill_pair(tables, f, f, data);
        } else {
            // An unknown client code page is taken as CP 866, as unknown
            // configuration numbers are.
            fill_pair(tables, f, is_codepage_index(to_codepage) ? to_codepage : CODEPAGE_866, data);
        }
    }
    return tables;
}

void translate_block(char* start, int count, int direction, int codepage, const translation_tables& tables) {
    const byte_table* table = translation_table(direction, codepage, tables);
    if (table == nullptr || start == nullptr || count <= 0) {
        return;
    }
    translate_bytes(reinterpret_cast<unsigned char*>(start), static_cast<std::size_t>(count), *table);
}

void translate_response_block(char* start, int count, int codepage, bool syntax, const translation_tables& tables) {
    const byte_table* table = response_table(codepage, syntax, tables);
    if (table == nullptr || start == nullptr || count <= 0) return;
    translate_bytes(reinterpret_cast<unsigned char*>(start), static_cast<std::size_t>(count), *table);
}

void translate_block(char* start, int count, int direction, int codepage, const translation_tables* tables) {
    if (tables != nullptr) {
        translate_block(start, count, direction, codepage, *tables);
    }
}
