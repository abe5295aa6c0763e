// The configuration file: a table of keyword patterns, one row per option,
// and the parser that reads keyword lines into the options.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "control/settings.h"
#include "log/log.h"

enum config_value_type : int {
    CFG_FLAG = 0,
    CFG_BOOL = 1,
    CFG_STRING = 2,
    CFG_INT = 3,
    CFG_CHOICE = 4,   // one of a row's words, any letter case; stores its position
    CFG_PAGE = 5,     // a code page number or a charset label; stores the number
    CFG_PORT = 6,     // a whole number from 1 to 65535
    CFG_ADDRESS = 7,  // a host name or a dotted IPv4 address, as text
    CFG_LIST = 8,     // words parted by commas or blanks, as text "a,b,c"
    CFG_COUNT = 9,    // a whole number, or the word auto in any letter case, stored as COUNT_AUTO
    // The two keywords that may come back: each line adds one value, and
    // the values are kept as text, one line each.
    CFG_LISTEN = 10,       // [ADDR:]PORT [PAGE]: one more listener
    CFG_CLIENT_PAGE = 11,  // a condition and a page: one more rule for a client's page
};

// The smallest HeadLimit: a request line and a few fields.
constexpr std::int32_t HEAD_LIMIT_LEAST = 1024;
// A CFG_COUNT left for start-up to choose.
constexpr std::int32_t COUNT_AUTO = -1;

// The kinds stored through text_target; every other kind through number_target.
constexpr bool is_repeated_kind(int type) { return type == CFG_LISTEN || type == CFG_CLIENT_PAGE; }
constexpr bool is_text_kind(int type) {
    return type == CFG_STRING || type == CFG_ADDRESS || type == CFG_LIST || is_repeated_kind(type);
}

constexpr std::int32_t NO_LOWER_LIMIT = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t NO_UPPER_LIMIT = std::numeric_limits<std::int32_t>::max();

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
    const char* name = nullptr;  // the keyword as messages and --KEYWORD spell it
    std::int32_t minimum = NO_LOWER_LIMIT;  // CFG_INT: the values allowed
    std::int32_t maximum = NO_UPPER_LIMIT;
    bool* given_target = nullptr;  // set when a value is given for the keyword, cleared with the default
};

constexpr config_keyword number_row(const char* pattern, int type, std::int32_t& target, std::int32_t value,
                                    const char* name = nullptr) {
    return {pattern, type, &target, nullptr, 0, value, nullptr, nullptr, 0, name};
}
// A CFG_INT row whose values lie from minimum to maximum.
constexpr config_keyword range_row(const char* pattern, std::int32_t& target, std::int32_t value, const char* name,
                                   std::int32_t minimum, std::int32_t maximum) {
    return {pattern, CFG_INT, &target, nullptr, 0, value, nullptr, nullptr, 0, name, minimum, maximum};
}
constexpr config_keyword text_row(const char* pattern, std::string& target, const char* value,
                                  const char* name = nullptr, int type = CFG_STRING) {
    return {pattern, type, nullptr, &target, 0, 0, value, nullptr, 0, name};
}

// The row, noting in given whether its keyword was given a value.
constexpr config_keyword noted_row(config_keyword row, bool& given) {
    row.given_target = &given;
    return row;
}

template <std::size_t N>
constexpr config_keyword choice_row(const char* pattern, std::int32_t& target, const std::array<const char*, N>& words,
                                    std::int32_t value, const char* name = nullptr) {
    return {pattern, CFG_CHOICE, &target, nullptr, 0, value, nullptr, words.data(), static_cast<int>(N), name};
}

// LackingCharacters: the position of a word is its lacking_mode.
inline constexpr std::array<const char*, 3> lacking_mode_words = {"entity", "standin", "?"};
static_assert(LACKING_ENTITY == 0 && LACKING_STANDIN == 1 && LACKING_QUESTION == 2);

// LogLevel: the position of a word is its log_level_kind.
inline constexpr std::array<const char*, 3> log_level_words = {"all", "connections", "errors"};
static_assert(LOG_LEVEL_ALL == 0 && LOG_LEVEL_CONNECTIONS == 1 && LOG_LEVEL_ERRORS == 2);

// ForwardTls: the position of a word is its forward_tls_mode.
inline constexpr std::array<const char*, 3> forward_tls_words = {"redirect", "always", "never"};
static_assert(FORWARD_TLS_REDIRECT == 0 && FORWARD_TLS_ALWAYS == 1 && FORWARD_TLS_NEVER == 2);

constexpr int CONFIG_KEYWORD_COUNT = 53;

// Every pattern: leading spaces, tabs and backslashes, the keyword in any
// letter case, then at least one space, tab, backslash, '=' or ':'.
inline constexpr std::array<config_keyword, CONFIG_KEYWORD_COUNT> config_keywords = {
    number_row("^[ \\\t]*[Pp][Oo][Rr][Tt][ \\\t=:]+", CFG_PORT, options.Port, 8080, "Port"),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Pp][Oo][Rr][Tt][ \\\t=:]+", CFG_PORT, options.ProxyPort, 80, "ProxyPort"),
    noted_row(text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][ \\\t=:]+", options.Proxy, "localhost", "Proxy", CFG_ADDRESS),
              process.proxy_given),
    number_row("^[ \\\t]*[Aa][Ll][Ll][Tt][Rr][Aa][Nn][Ss][Ll][Aa][Tt][Ee][ \\\t=:]+", CFG_BOOL,
               options.AllTranslate, 0, "AllTranslate"),
    number_row("^[ \\\t]*[Hh][Ee][Xx][Tt][Rr][Aa][Nn][Ss][Ll][Aa][Tt][Ee][ \\\t=:]+", CFG_BOOL,
               options.HexTranslate, 1, "HexTranslate"),
    number_row("^[ \\\t]*[Ff][Rr][Oo][Mm][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", CFG_PAGE,
               options.FromCharset, 1251, "FromCharset"),
    number_row("^[ \\\t]*[Tt][Oo][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", CFG_PAGE, options.ToCharset, 0, "ToCharset"),
    range_row("^[ \\\t]*[Oo][Rr][Dd][Ee][Rr][ \\\t=:]+", options.Order, 4, "Order", 0, 4),
    range_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Mm][Ii][Mm][Ee][ \\\t=:]+",
              options.ReplaceMime, 2, "ReplaceMime", -1, 3),
    range_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Mm][Ee][Tt][Aa][ \\\t=:]+",
              options.ReplaceMeta, 0, "ReplaceMeta", -1, 2),
    number_row("^[ \\\t]*[Aa][Nn][Ss][Ii][ \\\t=:]+", CFG_BOOL, options.Ansi, 0, "Ansi"),
    number_row("^[ \\\t]*[Uu][Nn][Aa][Tt][Tt][Ee][Nn][Dd][Ee][Dd][ \\\t=:]+", CFG_BOOL,
               options.Unattended, 0, "Unattended"),
    text_row("^[ \\\t]*[Ll][Oo][Gg][ \\\t=:]+", options.Log, "stderr", "Log"),
    range_row("^[ \\\t]*[Ss][Ee][Nn][Dd][Bb][Uu][Ff][Ff][Ee][Rr][ \\\t=:]+",
              options.SendBuffer, -1, "SendBuffer", -1, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Bb][Uu][Ff][Ff][Ee][Rr][ \\\t=:]+",
              options.ReceiveBuffer, -1, "ReceiveBuffer", -1, NO_UPPER_LIMIT),
    number_row("^[ \\\t]*[Ll][Ii][Nn][Gg][Ee][Rr][ \\\t=:]+", CFG_BOOL, options.Linger, 0, "Linger"),
    range_row("^[ \\\t]*[Ll][Ii][Nn][Gg][Ee][Rr][Tt][Ii][Mm][Ee][ \\\t=:]+",
              options.LingerTime, 240, "LingerTime", 0, 65535),
    range_row("^[ \\\t]*[Mm][Aa][Xx][Tt][Hh][Rr][Ee][Aa][Dd][Ss][ \\\t=:]+",
              options.MaxThreads, 255, "MaxThreads", FEWEST_MAX_THREADS, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Ii][Nn][Pp][Uu][Tt][Qq][Uu][Ee][Uu][Ee][ \\\t=:]+",
              options.InputQueue, 128, "InputQueue", 1, 65535),
    number_row("^[ \\\t]*[Oo][Nn][Ee][Tt][Hh][Rr][Ee][Aa][Dd][ \\\t=:]+", CFG_BOOL, options.OneThread, 0, "OneThread"),
    number_row("^[ \\\t]*[Cc][Uu][Tt][Aa][Ll][Ii][Vv][Ee][ \\\t=:]+", CFG_BOOL, options.CutAlive, 0, "CutAlive"),
    number_row("^[ \\\t]*[Ff][Aa][Ss][Tt][Dd][Ee][Tt][Ee][Cc][Tt][Hh][Ee][Aa][Dd][Ee][Rr][ \\\t=:]+", CFG_BOOL,
               options.FastDetectHeader, 1, "FastDetectHeader"),
    number_row("^[ \\\t]*[Ll][Oo][Ss][Ss][Ll][Ee][Ss][Ss][Ss][Ii][Nn][Gg][Ll][Ee][Bb][Yy][Tt][Ee][ \\\t=:]+", CFG_BOOL,
               options.LosslessSingleByte, 1, "LosslessSingleByte"),
    text_row("^[ \\\t]*[Hh][Oo][Ss][Tt][Nn][Aa][Mm][Ee][ \\\t=:]+", options.HostName, "localhost", "HostName"),
    text_row("^[ \\\t]*[Hh][Oo][Ss][Tt][Ii][Pp][ \\\t=:]+", options.HostIp, "127.0.0.1", "HostIp", CFG_ADDRESS),
    // 2 only through the default: start-up resolves it once.
    number_row("^[ \\\t]*[Rr][Ee][Pp][Ll][Aa][Cc][Ee][Hh][Oo][Ss][Tt][ \\\t=:]+", CFG_BOOL,
               options.ReplaceHost, 2, "ReplaceHost"),
    number_row("^[ \\\t]*[Mm][Uu][Ll][Tt][Ii][Hh][Oo][Mm][Ee][Dd][ \\\t=:]+", CFG_BOOL,
               options.MultiHomed, 0, "MultiHomed"),
    text_row("^[ \\\t]*[Uu][Ss][Ee][Rr][Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t=:]+", options.UserCharset,
             DEFAULT_USER_CHARSET_LABEL.data(), "UserCharset"),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Tt][Ll][Ss][ \\\t=:]+", CFG_BOOL, options.ProxyTls, 0, "ProxyTls"),
    number_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Tt][Ll][Ss][Vv][Ee][Rr][Ii][Ff][Yy][ \\\t=:]+", CFG_BOOL,
               options.ProxyTlsVerify, 1, "ProxyTlsVerify"),
    // Empty: the system's trust store.
    text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Cc][Aa][Ff][Ii][Ll][Ee][ \\\t=:]+", options.ProxyCaFile, "", "ProxyCaFile"),
    // Empty: the Proxy value, filled in at start-up.
    text_row("^[ \\\t]*[Pp][Rr][Oo][Xx][Yy][Ss][Ee][Rr][Vv][Ee][Rr][Nn][Aa][Mm][Ee][ \\\t=:]+", options.ProxyServerName,
             "", "ProxyServerName"),
    range_row("^[ \\\t]*[Rr][Ee][Qq][Uu][Ee][Ss][Tt][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+",
              options.RequestTimeout, 30, "RequestTimeout", 0, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Ii][Dd][Ll][Ee][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+",
              options.IdleTimeout, 300, "IdleTimeout", 0, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Hh][Ee][Aa][Dd][Ll][Ii][Mm][Ii][Tt][ \\\t=:]+", options.HeadLimit, 65536, "HeadLimit",
              HEAD_LIMIT_LEAST, NO_UPPER_LIMIT),
    choice_row("^[ \\\t]*[Ll][Aa][Cc][Kk][Ii][Nn][Gg][Cc][Hh][Aa][Rr][Aa][Cc][Tt][Ee][Rr][Ss][ \\\t=:]+",
               options.LackingCharacters, lacking_mode_words, LACKING_ENTITY, "LackingCharacters"),
    range_row("^[ \\\t]*[Ss][Hh][Uu][Tt][Dd][Oo][Ww][Nn][Tt][Ii][Mm][Ee][Oo][Uu][Tt][ \\\t=:]+",
              options.ShutdownTimeout, 30, "ShutdownTimeout", 0, NO_UPPER_LIMIT),
    // 0: no status port.
    range_row("^[ \\\t]*[Ss][Tt][Aa][Tt][Uu][Ss][Pp][Oo][Rr][Tt][ \\\t=:]+", options.StatusPort, 0, "StatusPort", 0,
              65535),
    text_row("^[ \\\t]*[Ss][Tt][Aa][Tt][Uu][Ss][Aa][Dd][Dd][Rr][Ee][Ss][Ss][ \\\t=:]+", options.StatusAddress,
             "127.0.0.1", "StatusAddress", CFG_ADDRESS),
    text_row("^[ \\\t]*[Tt][Ee][Xx][Tt][Tt][Yy][Pp][Ee][Ss][ \\\t=:]+", options.TextTypes,
             DEFAULT_TEXT_TYPES_LIST.data(), "TextTypes", CFG_LIST),
    choice_row("^[ \\\t]*[Ll][Oo][Gg][Ll][Ee][Vv][Ee][Ll][ \\\t=:]+", options.LogLevel, log_level_words, 0,
               "LogLevel"),
    number_row("^[ \\\t]*[Ww][Oo][Rr][Kk][Ee][Rr][Ss][ \\\t=:]+", CFG_COUNT, options.Workers, 0, "Workers"),
    range_row("^[ \\\t]*[Mm][Aa][Xx][Cc][Oo][Nn][Nn][Ee][Cc][Tt][Ii][Oo][Nn][Ss][ \\\t=:]+",
              options.MaxConnections, 10000, "MaxConnections", 1, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Mm][Aa][Xx][Pp][Ee][Rr][Aa][Dd][Dd][Rr][Ee][Ss][Ss][ \\\t=:]+",
              options.MaxPerAddress, 256, "MaxPerAddress", 1, NO_UPPER_LIMIT),
    range_row("^[ \\\t]*[Uu][Pp][Ss][Tt][Rr][Ee][Aa][Mm][Kk][Ee][Ee][Pp][Aa][Ll][Ii][Vv][Ee][ \\\t=:]+",
              options.UpstreamKeepAlive, 0, "UpstreamKeepAlive", 0, NO_UPPER_LIMIT),
    number_row("^[ \\\t]*[Ff][Oo][Rr][Ww][Aa][Rr][Dd][ \\\t=:]+", CFG_BOOL, options.Forward, 0, "Forward"),
    text_row("^[ \\\t]*[Aa][Ll][Ll][Oo][Ww][Ff][Rr][Oo][Mm][ \\\t=:]+", options.AllowFrom, "127.0.0.0/8", "AllowFrom",
             CFG_LIST),
    text_row("^[ \\\t]*[Ff][Oo][Rr][Ww][Aa][Rr][Dd][Aa][Ll][Ll][Oo][Ww][ \\\t=:]+", options.ForwardAllow, "",
             "ForwardAllow", CFG_LIST),
    text_row("^[ \\\t]*[Ff][Oo][Rr][Ww][Aa][Rr][Dd][Cc][Oo][Nn][Nn][Ee][Cc][Tt][ \\\t=:]+", options.ForwardConnect, "",
             "ForwardConnect", CFG_LIST),
    choice_row("^[ \\\t]*[Ff][Oo][Rr][Ww][Aa][Rr][Dd][Tt][Ll][Ss][ \\\t=:]+", options.ForwardTls, forward_tls_words,
               FORWARD_TLS_REDIRECT, "ForwardTls"),
    range_row("^[ \\\t]*[Ff][Oo][Rr][Ww][Aa][Rr][Dd][Tt][Ll][Ss][Mm][Ee][Mm][Oo][Rr][Yy][ \\\t=:]+",
              options.ForwardTlsMemory, 3600, "ForwardTlsMemory", 0, NO_UPPER_LIMIT),
    // Both may be given on many lines; empty: none.
    text_row("^[ \\\t]*[Ll][Ii][Ss][Tt][Ee][Nn][ \\\t=:]+", options.Listen, "", "Listen", CFG_LISTEN),
    text_row("^[ \\\t]*[Cc][Ll][Ii][Ee][Nn][Tt][Pp][Aa][Gg][Ee][ \\\t=:]+", options.ClientPage, "", "ClientPage",
             CFG_CLIENT_PAGE),
};

// One faulty line: its number and what is wrong, as
// "ToCharset 'x' is not a code page (...) .".
struct config_error {
    int line;
    std::string message;
};

// Gives every row's target its default, then reads the file in pieces of
// at most 127 bytes, each counted as one line. Returns 0 when the whole
// file was accepted, otherwise the number of the first faulty piece. Without
// errors it stops there; with them it reads on and adds every faulty piece.
// The file is neither opened nor closed here.
int parse_config(std::FILE* file, const config_keyword* table, int rows, std::vector<config_error>* errors = nullptr);

// Every row's target its default, as parse_config begins.
void store_config_defaults(const config_keyword* table, int rows);

// A page as a CFG_PAGE value takes it, as the number the configuration
// gives it (1251, 866, 20127, ...); false when the text names none.
bool config_page_number(std::string_view text, std::int32_t& number);

// The row whose name is the keyword, in any letter case, or null.
const config_keyword* find_config_keyword(const config_keyword* table, int rows, std::string_view keyword);

// Converts a value as a line of the file would and stores it; false with
// the message when the value is not allowed.
bool set_config_value(const config_keyword& row, std::string_view value, std::string& message);
