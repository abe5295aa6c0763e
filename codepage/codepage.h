// Code page files, the translation tables built from them and their use.
#pragma once

#include <array>
#include <cstdint>

#include "codepage/translation_tables.h"

enum codepage_index : int {
    CODEPAGE_KOI8 = 0,
    CODEPAGE_1251 = 1,
    CODEPAGE_ISO88595 = 2,
    CODEPAGE_USER = 3,
    CODEPAGE_866 = 4,
    // Not a single-byte page: no code page file and no byte tables, so it
    // lies past CODEPAGE_COUNT.
    CODEPAGE_UTF8 = 5,
    // A client page only: Cyrillic written in Latin letters (translit.h),
    // declared as US-ASCII. No server's text is ever taken as it.
    CODEPAGE_TRANSLIT = 6,
};

// Every page with a name, UTF-8 and the transliteration included.
constexpr int CODEPAGE_NAME_COUNT = CODEPAGE_COUNT + 2;

constexpr int CODEPAGE_FILE_COUNT = 4;
constexpr int CODEPAGE_FILE_SIZE = 224;

constexpr std::array<const char*, CODEPAGE_NAME_COUNT> charset_names = {
    "koi8-r", "windows-1251", "iso-8859-5", "your", "cp866", "utf-8", "us-ascii"};
constexpr std::array<const char*, CODEPAGE_FILE_COUNT> codepage_file_names = {
    "koi_866.cdp", "win_866.cdp", "iso_866.cdp", "tmp_866.cdp"};

using codepage_file = std::array<std::uint8_t, CODEPAGE_FILE_SIZE>;
extern std::array<codepage_file, CODEPAGE_FILE_COUNT> codepage_data;

int codepage_from_number(long number);
// The same for a client's page, which may also be the transliteration
// (20127, the number other systems give US-ASCII).
int client_codepage_from_number(long number);
// Whether a client's text of the page is written character by character
// rather than through the byte tables (UTF-8, the transliteration).
constexpr bool is_converted_client_page(int page) { return page == CODEPAGE_UTF8 || page == CODEPAGE_TRANSLIT; }
// Fills codepage_data[index] from the file, found as codepage_search.h
// says; on failure prints "Codepage file %s not loaded\n" (with the places
// looked in for a bare name) to standard error and returns false (start-up
// then ends the process with status 4).
bool load_codepage_file(int index, const char* file_name);
// The page's lowest code for a CP 866 value, or -1 when it has none.
int find_cp866(std::uint8_t value, const codepage_file& data);
// The same, with the value itself when the page has none.
std::uint8_t from_cp866(std::uint8_t value, const codepage_file& data);
// Tables for a given client code page from the pages' Unicode mappings
// (the user's page through its file and CP 866). Every character both
// pages have maps exactly; in responses one the client lacks becomes its
// one-byte stand-in (stand_ins.h) or '?', in requests one the server lacks
// keeps its byte.
translation_tables make_tables(int to_codepage, const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data);
// A set equal to tables that lives as long as the process: an equal set
// kept before, or a new copy. Never freed, so readers may hold the
// pointer without a reference count.
const translation_tables* keep_tables(const translation_tables& tables);
// The table a direction uses for a server code page: response_tables for
// direction 1, request_tables for 2; null for any other direction or an
// index outside 0..4.
const byte_table* translation_table(int direction, int codepage, const translation_tables& tables);
// The response table for a server code page; syntax: the text has markup
// or code syntax of its own, where no stand-in may be syntax. Null for an
// index outside 0..4.
const byte_table* response_table(int codepage, bool syntax, const translation_tables& tables);
// Whether text of the server code page holds characters the client's page
// lacks, so that the byte tables can only give stand-ins for them.
bool response_lacks_characters(int codepage, const translation_tables& tables);
// Whether count bytes of text of the server code page hold one of those
// characters.
bool response_lacks_in(const char* text, int count, int codepage, const translation_tables& tables);
// The same for %XX escapes: response_escapes or request_escapes.
const byte_table* escape_table(int direction, int codepage, const translation_tables& tables);
// Direction 1 through response_tables, 2 through request_tables, anything
// else leaves the block alone.
void translate_block(char* start, int count, int direction, int codepage, const translation_tables& tables);
// A response block through response_table(codepage, syntax, tables).
void translate_response_block(char* start, int count, int codepage, bool syntax, const translation_tables& tables);
// The same through the tables a settings record holds; null tables (none
// built yet) leave the block alone.
void translate_block(char* start, int count, int direction, int codepage, const translation_tables* tables);
