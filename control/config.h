// The configuration file: a table of keyword patterns, one row per option,
// and the parser that reads keyword lines into the options.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "control/settings.h"
#include "log/log.h"

enum config_value_type : int {
    CFG_FLAG = 0,
    CFG_BOOL = 1,
    CFG_STRING = 2,
    CFG_INT = 3,
    CFG_CHOICE = 4,  // one of a row's words, any letter case; stores its position
    CFG_COUNT = 5,   // a number, or the word auto in any letter case, stored as COUNT_AUTO
};

// The smallest HeadLimit: a request line and a few fields.
constexpr std::int32_t HEAD_LIMIT_LEAST = 1024;
// A CFG_COUNT left for start-up to choose.
constexpr std::int32_t COUNT_AUTO = -1;

struct config_keyword {
    const char* pattern;          // recognises the keyword at the start of a line
    int value_type;               // a config_value_type
    std::int32_t* number_target;  // CFG_FLAG, CFG_BOOL, CFG_INT
    std::string* text_target;     // CFG_STRING
    int maximum_length;           // CFG_STRING: 0 = any length, M > 0 = at most M - 1 characters
    std::int32_t default_number;
    const char* default_text;
    const char* const* choice_words = nullptr;  // CFG_CHOICE: the words, in the order of the numbers
    int choice_count = 0;
    std::int32_t least_number = INT32_MIN;  // CFG_INT: a smaller value is an error
};

constexpr config_keyword number_row(const char* pattern, int type, std::int32_t& target, std::int32_t value) {
    return {pattern, type, &target, nullptr, 0, value, nullptr};
}
constexpr config_keyword bounded_row(const char* pattern, std::int32_t& target, std::int32_t value,
                                     std::int32_t least) {
    return {pattern, CFG_INT, &target, nullptr, 0, value, nullptr, nullptr, 0, least};
}
constexpr config_keyword text_row(const char* pattern, std::string& target, const char* value) {
    return {pattern, CFG_STRING, nullptr, &target, 0, 0, value};
}

template <std::size_t N>
constexpr config_keyword choice_row(const char* pattern, std::int32_t& target, const std::array<const char*, N>& words,
                                    std::int32_t value) {
    return {pattern, CFG_CHOICE, &target, nullptr, 0, value, nullptr, words.data(), static_cast<int>(N)};
}

// LackingCharacters: the position of a word is its lacking_mode.
inline constexpr std::array<const char*, 3> lacking_mode_words = {"entity", "standin", "?"};
static_assert(LACKING_ENTITY == 0 && LACKING_STANDIN == 1 && LACKING_QUESTION == 2);

// LogLevel: the position of a word is its log_level_kind.
inline constexpr std::array<const char*, 3> log_level_words = {"all", "connections", "errors"};
static_assert(LOG_LEVEL_ALL == 0 && LOG_LEVEL_CONNECTIONS == 1 && LOG_LEVEL_ERRORS == 2);

constexpr int CONFIG_KEYWORD_COUNT = 43;

// Every pattern: leading spaces, tabs and backslashes, the keyword in any
// letter case, then at least one space, tab, backslash, '=' or ':'.
inline constexpr std::array<config_keyword, CONFIG_KEYWORD_COUNT> config_keywords = {
    number_row("^[ \\\t]*[Pp][Oo][Rr][Tt][ \\\t=:]+", CFG_INT, options.Port, 8080),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Pp][Oo][Rr][Tt][ \\\t=:]+", CFG_INT, options.ProxyPort, 80),
    text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][ \\\t=:]+", options.Proxy, "localhost"),
    number_row("^[ \\\t]*[Aa][Ll][Ll][Tt][Rr][Aa][Nn][Ss][Ll][Aa][Tt][Ee][ \\\t=:]+", CFG_BOOL, options.AllTranslate, 0),
    number_row("^[ \\\t]*[Hh][Ee][Xx][Tt][Rr][Aa][Nn][Ss][Ll][Aa][Tt][Ee][ \\\t=:]+", CFG_BOOL, options.HexTranslate, 1),
    number_row("^[ \\\t]*[Ff][Rr][Oo][Mm][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", CFG_INT, options.FromCharset, 1251),
    number_row("^[ \\\t]*[Tt][Oo][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", CFG_INT, options.ToCharset, 0),
    number_row("^[ \\\t]*[Oo][Rr][Dd][Ee][Rr][ \\\t=:]+", CFG_INT, options.Order, 4),
    number_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Mm][Ii][Mm][Ee][ \\\t=:]+", CFG_INT, options.ReplaceMime, 2),
    number_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Mm][Ee][Tt][Aa][ \\\t=:]+", CFG_INT, options.ReplaceMeta, 0),
    number_row("^[ \\\t]*[Aa][Nn][Ss][Ii][ \\\t=:]+", CFG_BOOL, options.Ansi, 0),
    number_row("^[ \\\t]*[Uu][Nn][Aa][Tt][Tt][Ee][Nn][Dd][Ee][Dd][ \\\t=:]+", CFG_BOOL, options.Unattended, 0),
    text_row("^[ \\\t]*[Ll][Oo][Gg][ \\\t=:]+", options.Log, "stderr"),
    number_row("^[ \\\t]*[Ss][Ee][Nn][Dd][Bb][Uu][Ff][Ff][Ee][Rr][ \\\t=:]+", CFG_INT, options.SendBuffer, -1),
    number_row("^[ \\\t]*[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Bb][Uu][Ff][Ff][Ee][Rr][ \\\t=:]+", CFG_INT, options.ReceiveBuffer, -1),
    number_row("^[ \\\t]*[Ll][Ii][Nn][Gg][Ee][Rr][ \\\t=:]+", CFG_BOOL, options.Linger, 0),
    number_row("^[ \\\t]*[Ll][Ii][Nn][Gg][Ee][Rr][Tt][Ii][Mm][Ee][ \\\t=:]+", CFG_INT, options.LingerTime, 240),
    bounded_row("^[ \\\t]*[Mm][Aa][Xx][Tt][Hh][Rr][Ee][Aa][Dd][Ss][ \\\t=:]+", options.MaxThreads, 255,
                FEWEST_MAX_THREADS),
    number_row("^[ \\\t]*[Ii][Nn][Pp][Uu][Tt][Qq][Uu][Ee][Uu][Ee][ \\\t=:]+", CFG_INT, options.InputQueue, 128),
    number_row("^[ \\\t]*[Oo][Nn][Ee][Tt][Hh][Rr][Ee][Aa][Dd][ \\\t=:]+", CFG_BOOL, options.OneThread, 0),
    number_row("^[ \\\t]*[Cc][Uu][Tt][Aa][Ll][Ii][Vv][Ee][ \\\t=:]+", CFG_BOOL, options.CutAlive, 0),
    number_row("^[ \\\t]*[Ff][Aa][Ss][Tt][Dd][Ee][Tt][Ee][Cc][Tt][Hh][Ee][Aa][Dd][Ee][Rr][ \\\t=:]+", CFG_BOOL,
               options.FastDetectHeader, 1),
    text_row("^[ \\\t]*[Hh][Oo][Ss][Tt][Nn][Aa][Mm][Ee][ \\\t=:]+", options.HostName, "localhost"),
    text_row("^[ \\\t]*[Hh][Oo][Ss][Tt][Ii][Pp][ \\\t=:]+", options.HostIp, "127.0.0.1"),
    // 2 only through the default: start-up resolves it once.
    number_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Hh][Oo][Ss][Tt][ \\\t=:]+", CFG_BOOL, options.ReplaceHost, 2),
    number_row("^[ \\\t]*[Mm][Uu][Ll][Tt][Ii][Hh][Oo][Mm][Ee][Dd][ \\\t=:]+", CFG_BOOL, options.MultiHomed, 0),
    text_row("^[ \\\t]*[Uu][Ss][Ee][Rr][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", options.UserCharset,
             DEFAULT_USER_CHARSET_LABEL.data()),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Tt][Ll][Ss][ \\\t=:]+", CFG_BOOL, options.ProxyTls, 0),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Tt][Ll][Ss][Vv][Ee][Rr][Ii][Ff][Yy][ \\\t=:]+", CFG_BOOL,
               options.ProxyTlsVerify, 1),
    // Empty: the system's trust store.
    text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Cc][Aa][Ff][Ii][Ll][Ee][ \\\t=:]+", options.ProxyCaFile, ""),
    // Empty: the Proxy value, filled in at start-up.
    text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Ss][Ee][Rr][Vv][Ee][Rr][Nn][Aa][Mm][Ee][ \\\t=:]+", options.ProxyServerName,
             ""),
    number_row("^[ \\\t]*[Rr][Ee][Qq][Uu][Ee][Ss][Tt][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+", CFG_INT,
               options.RequestTimeout, 30),
    number_row("^[ \\\t]*[Ii][Dd][Ll][Ee][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+", CFG_INT, options.IdleTimeout, 300),
    bounded_row("^[ \\\t]*[Hh][Ee][Aa][Dd][Ll][Ii][Mm][Ii][Tt][ \\\t=:]+", options.HeadLimit, 65536, HEAD_LIMIT_LEAST),
    choice_row("^[ \\\t]*[Ll][Aa][Cc][Kk][Ii][Nn][Gg][Cc][Hh][Aa][Rr][Aa][Cc][Tt][Ee][Rr][Ss][ \\\t=:]+",
               options.LackingCharacters, lacking_mode_words, LACKING_ENTITY),
    number_row("^[ \\\t]*[Ss][Hh][Uu][Tt][Dd][Oo][Ww][Nn][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+", CFG_INT,
               options.ShutdownTimeout, 30),
    number_row("^[ \\\t]*[Ss][Tt][Aa][Tt][Uu][Ss][Pp][Oo][Rr][Tt][ \\\t=:]+", CFG_INT, options.StatusPort, 0),
    text_row("^[ \\\t]*[Ss][Tt][Aa][Tt][Uu][Ss][Aa][Dd][Dd][Rr][Ee][Ss][Ss][ \\\t=:]+", options.StatusAddress,
             "127.0.0.1"),
    text_row("^[ \\\t]*[Tt][Ee][Xx][Tt][Tt][Yy][Pp][Ee][Ss][ \\\t=:]+", options.TextTypes,
             DEFAULT_TEXT_TYPES_LIST.data()),
    choice_row("^[ \\\t]*[Ll][Oo][Gg][Ll][Ee][Vv][Ee][Ll][ \\\t=:]+", options.LogLevel, log_level_words, 0),
    number_row("^[ \\\t]*[Ww][Oo][Rr][Kk][Ee][Rr][Ss][ \\\t=:]+", CFG_COUNT, options.Workers, 0),
    number_row("^[ \\\t]*[Mm][Aa][Xx][Cc][Oo][Nn][Nn][Ee][Cc][Tt][Ii][Oo][Nn][Ss][ \\\t=:]+", CFG_INT,
               options.MaxConnections, 10000),
    number_row("^[ \\\t]*[Mm][Aa][Xx][Pp][Ee][Rr][Aa][Dd][Dd][Rr][Ee][Ss][Ss][ \\\t=:]+", CFG_INT,
               options.MaxPerAddress, 256),
};

// Gives every row's target its default, then reads the file in pieces of
// at most 127 bytes, each counted as one line. Returns 0 when the whole
// file was accepted, otherwise the number of the piece at which reading
// stopped. The file is neither opened nor closed here.
int parse_config(std::FILE* file, const config_keyword* table, int rows);
