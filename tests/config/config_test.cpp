/*
 * Feeds small configuration texts to parse_config and checks its result: 0 for a good file,
 * otherwise the number of the first faulty line. parse_text puts the bytes into a temporary file
 * and parses it with the program's own table, which writes into the global options. Each parse
 * starts by restoring defaults, so tests can share options in any order. expect_cases compares the
 * options it prints with a changed copy of the defaults, while later tests bring small tables with
 * variables of their own or collect the error messages.
 */
#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "control/config.h"

namespace {

using namespace std::string_literals;

// An open file holding exactly these bytes, closed when done.
class text_file {
public:
    // Written by length, so NUL bytes reach the file too. The rewind is needed because the parser
    // reads from the current position, which is the end after writing. get() returns null if no
    // temporary file could be made.
    explicit text_file(const std::string& bytes) : file_(std::tmpfile()) {
        if (file_ == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
    }
    ~text_file() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // A copy would close the same FILE a second time.
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

int parse_text(const std::string& bytes) {
    text_file file(bytes);
    // Neither zero nor a line number, so a missing temporary file cannot pass for a result.
    if (file.get() == nullptr) return -100;
    return parse_config(file.get(), config_keywords.data(), CONFIG_KEYWORD_COUNT);
}

// Turns options into one line of text, so that a failed comparison shows the values by name. A
// field left out here is not compared by expect_cases; LogLevel, HeadLimit, Listen and ClientPage
// are left out and have tests of their own.
std::string describe(const option_values& o) {
    std::ostringstream out;
    out << "Port=" << o.Port << " ProxyPort=" << o.ProxyPort << " Proxy='" << o.Proxy << "' AllTranslate=" << o.AllTranslate
        << " HexTranslate=" << o.HexTranslate << " FromCharset=" << o.FromCharset << " ToCharset=" << o.ToCharset
        << " Order=" << o.Order << " ReplaceMime=" << o.ReplaceMime << " ReplaceMeta=" << o.ReplaceMeta
        << " Ansi=" << o.Ansi << " Unattended=" << o.Unattended << " Log='" << o.Log << "' SendBuffer=" << o.SendBuffer
        << " ReceiveBuffer=" << o.ReceiveBuffer << " Linger=" << o.Linger << " LingerTime=" << o.LingerTime
        << " MaxThreads=" << o.MaxThreads << " InputQueue=" << o.InputQueue << " OneThread=" << o.OneThread
        << " CutAlive=" << o.CutAlive << " FastDetectHeader=" << o.FastDetectHeader << " HostName='" << o.HostName
        << "' HostIp='" << o.HostIp << "' ReplaceHost=" << o.ReplaceHost << " MultiHomed=" << o.MultiHomed
        << " UserCharset='" << o.UserCharset << "'"
        << " ProxyTls=" << o.ProxyTls << " ProxyTlsVerify=" << o.ProxyTlsVerify << " ProxyCaFile='" << o.ProxyCaFile
        << "' ProxyServerName='" << o.ProxyServerName << "' RequestTimeout=" << o.RequestTimeout
        << " IdleTimeout=" << o.IdleTimeout << " LackingCharacters=" << o.LackingCharacters
        << " Workers=" << o.Workers << " MaxConnections=" << o.MaxConnections << " MaxPerAddress=" << o.MaxPerAddress
        << " Forward=" << o.Forward << " AllowFrom='" << o.AllowFrom << "' ForwardAllow='" << o.ForwardAllow
        << "' ForwardConnect='" << o.ForwardConnect << "' ForwardTls=" << o.ForwardTls
        << " ForwardTlsMemory=" << o.ForwardTlsMemory;
    return out.str();
}

// One file text, the number parse_config must return for it, and the change that turns default
// options into the expected ones.
struct config_case {
    const char* name;
    std::string text;
    int result;
    std::function<void(option_values&)> change;
};

// For files that set nothing or whose first line is already at fault: the options must equal the
// defaults.
void no_change(option_values&) {}

// Runs each case on options spoiled beforehand: the parser must put every
// default back itself.
void expect_cases(const std::vector<config_case>& cases) {
    for (const config_case& c : cases) {
        // None of these is a default, so a parser that left one standing would fail even the empty
        // file.
        options.Port = 1;
        options.Proxy = "spoiled";
        options.ReplaceHost = 7;
        options.UserCharset = "spoiled";
        options.LackingCharacters = 9;
        // Starts from the struct's own initial values, so the comparison also holds them equal to
        // the defaults that the parser restores.
        option_values expected;
        c.change(expected);
        EXPECT_EQ(parse_text(c.text), c.result) << c.name;
        EXPECT_EQ(describe(options), describe(expected)) << c.name;
    }
}

TEST(config_file, defaults_comments_and_blank_lines) {
    // Spaces, tabs and backslashes count as blank before a comment or a line end. The s suffix on
    // the last text keeps its NUL, which a plain literal would take for its end.
    expect_cases({
        {"empty file", "", 0, no_change},
        {"comments and blanks", "; a comment\n# another\n\n  \t\\\r\n\\\\\n   ;indented\n\t#x", 0, no_change},
        {"no final line feed", "Port 81", 0, [](option_values& o) { o.Port = 81; }},
        {"a NUL starts a piece", "\0\n"s, 0, no_change},
    });
}

TEST(config_file, forward_keywords) {
    // Forward begins the names of several other keywords, so each name must match up to its
    // separator. The words of ForwardTls are taken in any case, and an unknown word is an error
    // that leaves the default.
    expect_cases({
        {"Forward is not ForwardTls", "forward yes\n", 0, [](option_values& o) { o.Forward = 1; }},
        {"every forward keyword",
         "AllowFrom 10.0.0.0/8,127.0.0.1\nForwardAllow 192.168.0.0/16\nForwardConnect 443,563\n"
         "ForwardTls ALWAYS\nForwardTlsMemory 60\n",
         0, [](option_values& o) {
             o.AllowFrom = "10.0.0.0/8,127.0.0.1";
             o.ForwardAllow = "192.168.0.0/16";
             o.ForwardConnect = "443,563";
             o.ForwardTls = FORWARD_TLS_ALWAYS;
             o.ForwardTlsMemory = 60;
         }},
        {"ForwardTls never", "forwardtls = never\n", 0, [](option_values& o) { o.ForwardTls = FORWARD_TLS_NEVER; }},
        {"ForwardTls takes only its words", "ForwardTls = sometimes\n", 1, no_change},
    });
}

TEST(config_file, separators_case_and_keyword_boundaries) {
    // A separator must follow the keyword, so Port81 is an error, while a backslash will do.
    // Several names begin with another keyword: ProxyPort must not be read as Proxy. With a space
    // between, Proxy Port = 3128 is Proxy with the value Port, since a text value ends at the
    // first space.
    expect_cases({
        {"equals", "PORT=81\n", 0, [](option_values& o) { o.Port = 81; }},
        {"colon", "port : 81\n", 0, [](option_values& o) { o.Port = 81; }},
        {"tabs before", "\t\t\tPort 81\n", 0, [](option_values& o) { o.Port = 81; }},
        {"backslashes", "\\ Port\\81\n", 0, [](option_values& o) { o.Port = 81; }},
        {"no separator", "Port81\n", 1, no_change},
        {"keyword alone", "Port\n", 1, no_change},
        {"unknown keyword", "Colour = red\n", 1, no_change},
        {"ProxyPort is not Proxy", "ProxyPort = 3128\n", 0, [](option_values& o) { o.ProxyPort = 3128; }},
        {"LingerTime is not Linger", "LingerTime = 30\n", 0, [](option_values& o) { o.LingerTime = 30; }},
        {"Proxy Port is Proxy", "Proxy Port = 3128\n", 0, [](option_values& o) { o.Proxy = "Port"; }},
        {"ProxyTls is not Proxy", "ProxyTls = on\n", 0, [](option_values& o) { o.ProxyTls = 1; }},
        {"ProxyTlsVerify is not ProxyTls", "ProxyTlsVerify = off\n", 0,
         [](option_values& o) { o.ProxyTlsVerify = 0; }},
        {"ProxyServerName is not Proxy", "proxyservername = www.example.ru\n", 0,
         [](option_values& o) { o.ProxyServerName = "www.example.ru"; }},
        {"ProxyCaFile takes a path", "ProxyCaFile: certs/ca.pem\n", 0,
         [](option_values& o) { o.ProxyCaFile = "certs/ca.pem"; }},
        {"every keyword",
         "port 1\nproxyport 2\nproxy p\nalltranslate 1\nhextranslate 0\nfromcharset 866\ntocharset 8859\n"
         "order 1\nreplacemime -1\nreplacemeta 1\nansi 1\nunattended 1\nlog l\nsendbuffer 3\nreceivebuffer 4\n"
         "linger 1\nlingertime 5\nmaxthreads 6\ninputqueue 7\nonethread 1\ncutalive 1\nfastdetectheader 0\n"
         "hostname h\nhostip i\nreplacehost 0\nmultihomed 1\nusercharset x-u\nproxytls 1\nproxytlsverify 0\n"
         "proxycafile c\nproxyservername n\nrequesttimeout 8\nidletimeout 9\nlackingcharacters standin\n",
         0, [](option_values& o) {
             // Assigned by position, so the values must stand in the order of the struct's fields;
             // a field added among them would shift the rest. Fields after the last value keep
             // their defaults.
             o = {1, 2, "p", 1, 0, 866, 8859, 1, -1, 1, 1, 1, "l", 3, 4, 1, 5, 6, 7, 1, 1, 0, "h", "i", 0, 1, "x-u", 1, 0, "c",
                  "n", 8, 9, LACKING_STANDIN};
         }},
    });
}

TEST(config_file, booleans) {
    struct bool_case {
        const char* value;
        int stored;  // -1: the line is an error
    };
    // Only the words themselves: a word inside another, or in a comment after
    // the value, decides nothing.
    const bool_case cases[] = {{"yes", 1},        {"ON", 1},      {"rulezzz", 1},     {"1", 1},         {"no", 0},
                               {"Off", 0},        {"suxx", 0},    {"0", 0},           {"TRUE", 1},      {"false", 0},
                               {"none", -1},      {"10", -1},     {"2", -1},          {"", -1},         {"no ; but on", 0},
                               {"maybe", -1},     {"NO\r", 0},    {"monday", -1},     {"nonsense", -1}, {"yes no", -1},
                               {"off # on", 0},   {"rule", -1},   {"onn", -1},        {"yes;", 1}};
    // A comment after the value is dropped before the word is judged: off # on stores 0, and yes;
    // stores 1 though no space parts them. An empty value is an error, as are two words.
    for (const bool_case& c : cases) {
        const int result = parse_text("Ansi = "s + c.value + "\n");
        if (c.stored < 0) {
            EXPECT_EQ(result, 1) << c.value;
        } else {
            EXPECT_EQ(result, 0) << c.value;
            EXPECT_EQ(options.Ansi, c.stored) << c.value;
        }
    }
    // ReplaceHost has a third state: 2 when the file does not mention it, while the boolean words
    // store 1 or 0.
    EXPECT_EQ(parse_text(""), 0);
    EXPECT_EQ(options.ReplaceHost, 2);
    EXPECT_EQ(parse_text("ReplaceHost yes\n"), 0);
    EXPECT_EQ(options.ReplaceHost, 1);
}

// The whole word must match. Unlike the booleans, a semicolon right after the word spoils it, so
// entity; is an error while a comment after a space is dropped.
TEST(config_file, lacking_characters_takes_one_of_its_words_in_any_case) {
    struct choice_case {
        const char* value;
        std::int32_t stored;  // -1: the line is an error
    };
    const choice_case cases[] = {{"entity", LACKING_ENTITY},   {"ENTITY\r", LACKING_ENTITY},
                                 {"standin", LACKING_STANDIN}, {"StandIn ; look-alikes", LACKING_STANDIN},
                                 {"?", LACKING_QUESTION},      {"? # always", LACKING_QUESTION},
                                 {"", -1},                     {"entities", -1},
                                 {"stand-in", -1},             {"entity;", -1},
                                 {"??", -1},                   {"1", -1}};
    for (const choice_case& c : cases) {
        // No choice has this value, so a good line must really store its own.
        options.LackingCharacters = 7;
        const int result = parse_text("Port 81\nLackingCharacters = "s + c.value + "\n");
        if (c.stored < 0) {
            EXPECT_EQ(result, 2) << c.value;
        } else {
            EXPECT_EQ(result, 0) << c.value;
            EXPECT_EQ(options.LackingCharacters, c.stored) << c.value;
        }
    }
    // An unset keyword falls back to entity, whatever the last case left behind.
    EXPECT_EQ(parse_text("; nothing set\n"), 0);
    EXPECT_EQ(options.LackingCharacters, LACKING_ENTITY);
}

TEST(config_file, log_level_takes_one_of_its_words_and_max_threads_a_workable_count) {
    struct value_case {
        const char* line;
        // Points into the global options, so one loop can check fields of different keywords.
        std::int32_t* target;
        std::int32_t stored;  // -1: the line is an error
    };
    // The counts are tried on both sides of their lower limits: MaxThreads takes 4 and refuses 3,
    // HeadLimit takes 1024 and refuses 1023. LogLevel takes whole words, so error is refused
    // beside errors, and so is a number.
    const value_case cases[] = {
        {"LogLevel = all", &options.LogLevel, LOG_LEVEL_ALL},
        {"LogLevel Connections", &options.LogLevel, LOG_LEVEL_CONNECTIONS},
        {"loglevel errors ; quiet", &options.LogLevel, LOG_LEVEL_ERRORS},
        {"LogLevel error", &options.LogLevel, -1},
        {"LogLevel 2", &options.LogLevel, -1},
        {"MaxThreads 4", &options.MaxThreads, FEWEST_MAX_THREADS},
        {"MaxThreads 1000", &options.MaxThreads, 1000},
        {"MaxThreads 3", &options.MaxThreads, -1},
        {"MaxThreads 0", &options.MaxThreads, -1},
        {"MaxThreads -5", &options.MaxThreads, -1},
        {"HeadLimit 131072", &options.HeadLimit, 131072},
        {"headlimit = 1024", &options.HeadLimit, 1024},
        {"HeadLimit 1023", &options.HeadLimit, -1},
        {"HeadLimit 0", &options.HeadLimit, -1},
    };
    for (const value_case& c : cases) {
        *c.target = 77;
        const int result = parse_text("Port 81\n"s + c.line + "\n");
        // A refused value is known by its line number, 2; what the field then holds is not checked
        // here.
        if (c.stored < 0) {
            EXPECT_EQ(result, 2) << c.line;
        } else {
            EXPECT_EQ(result, 0) << c.line;
            EXPECT_EQ(*c.target, c.stored) << c.line;
        }
    }
    // A file that sets nothing brings back all three defaults, although the cases have just
    // changed these fields.
    EXPECT_EQ(parse_text("; nothing set\n"), 0);
    EXPECT_EQ(options.LogLevel, LOG_LEVEL_ALL);
    EXPECT_EQ(options.MaxThreads, 255);
    EXPECT_EQ(options.HeadLimit, 65536);
}

TEST(config_file, workers_takes_a_number_or_auto) {
    struct count_case {
        const char* value;
        std::int32_t stored;
    };
    // The word is taken in any case, before a carriage return or a comment, and stored as
    // COUNT_AUTO. Zero is a valid count here, unlike for MaxThreads.
    const count_case cases[] = {{"auto", COUNT_AUTO}, {"AUTO\r", COUNT_AUTO}, {"Auto ; per processor", COUNT_AUTO},
                                {"4", 4},             {"0", 0},            {"12 # threads", 12}};
    for (const count_case& c : cases) {
        options.Workers = 99;
        EXPECT_EQ(parse_text("Port 81\nWorkers = "s + c.value + "\n"), 0) << c.value;
        EXPECT_EQ(options.Workers, c.stored) << c.value;
    }
    EXPECT_EQ(parse_text("MaxConnections 50000\nMaxPerAddress = 8\n"), 0);
    EXPECT_EQ(options.MaxConnections, 50000);
    EXPECT_EQ(options.MaxPerAddress, 8);
    // The last case left 12 here, so the 0 comes from the parse just done, whose file does not
    // name Workers.
    EXPECT_EQ(options.Workers, 0) << "Workers is off unless set";
}

TEST(config_file, integers) {
    struct int_case {
        const char* keyword;
        const char* value;
        std::int32_t stored;  // with ok false: the value is an error and the default stays
        bool ok;
    };
    // The values stand at and just past the limits. 65616 is 65536 + 80 and would pass as port 80
    // if it were cut to 16 bits; 2147483648 is one more than a 32-bit integer holds; the row of
    // nines does not fit 64 bits either. An address may stand before a port, but a host name may
    // not.
    const int_case cases[] = {{"Port", "80 ; web", 80, true},
                              {"Port", "80;web", 80, true},
                              {"Port", "+8080", 8080, true},
                              {"Port", "65535", 65535, true},
                              {"Port", "1", 1, true},
                              {"Port", "x", 8080, false},
                              {"Port", "", 8080, false},
                              {"Port", "80-90", 8080, false},
                              {"Port", "80 90", 8080, false},
                              {"Port", "0", 8080, false},
                              {"Port", "65536", 8080, false},
                              {"Port", "65616", 8080, false},
                              {"Port", "127.0.0.1:24215", 24215, true},
                              {"Port", "[::1]:8081", 8081, true},
                              {"Port", "[::]:8082", 8082, true},
                              {"Port", "localhost:8083", 8080, false},
                              {"Port", "127.0.0.1:", 8080, false},
                              {"Port", "--5", 8080, false},
                              {"Port", "99999999999999999999", 8080, false},
                              {"SendBuffer", "-1", -1, true},
                              {"SendBuffer", "2147483647", INT_MAX, true},
                              {"SendBuffer", "2147483648", -1, false},
                              {"SendBuffer", "-2", -1, false},
                              {"SendBuffer", "64k", -1, false},
                              {"Order", "0", 0, true},
                              {"Order", "5", 4, false},
                              {"ReplaceMime", "-1", -1, true},
                              {"ReplaceMime", "3", 3, true},
                              {"ReplaceMime", "4", 2, false}};
    for (const int_case& c : cases) {
        // The file has one line, so a refused value must return 1.
        EXPECT_EQ(parse_text(std::string(c.keyword) + " = " + c.value + "\n"), c.ok ? 0 : 1) << c.keyword << c.value;
        // Finds the field that belongs to the keyword. Any name other than the first three falls
        // through to ReplaceMime, so a new keyword in the table needs a branch here.
        const std::int32_t stored = std::string(c.keyword) == "Port"         ? options.Port
                                    : std::string(c.keyword) == "SendBuffer" ? options.SendBuffer
                                    : std::string(c.keyword) == "Order"      ? options.Order
                                                                             : options.ReplaceMime;
        // After an error this is the default: 8080 for Port, -1 for SendBuffer, 4 for Order and 2
        // for ReplaceMime.
        EXPECT_EQ(stored, c.stored) << c.keyword << " " << c.value;
    }
}

// An address before the port binds to it alone; the any-addresses keep
// every address of both families.
TEST(config_file, a_port_line_may_name_the_listening_address) {
    struct listen_case {
        const char* value;
        const char* host_ip;  // HostIp after the line
        std::int32_t multi_homed;
    };
    const listen_case cases[] = {{"127.0.0.2:8081", "127.0.0.2", 1},
                                 {"[::1]:8081", "[::1]", 1},
                                 {"[::]:8081", "127.0.0.1", 0},
                                 {"0.0.0.0:8081", "127.0.0.1", 0},
                                 {"8081", "127.0.0.1", 0}};
    for (const listen_case& c : cases) {
        EXPECT_EQ(parse_text("Port = "s + c.value + "\n"), 0) << c.value;
        EXPECT_EQ(options.Port, 8081) << c.value;
        EXPECT_EQ(options.HostIp, c.host_ip) << c.value;
        EXPECT_EQ(options.MultiHomed, c.multi_homed) << c.value;
    }
}

TEST(config_file, code_pages_by_number_or_charset_label) {
    struct page_case {
        const char* value;
        std::int32_t stored;  // -1: an error
    };
    // Labels are reduced to the same few numbers as the plain values: koi8-r and KOI8-U both give
    // 0, and utf-8 gives 65001. A number outside the set is refused, even one like 1250 that looks
    // like a code page.
    const page_case cases[] = {{"0", 0},          {"1251", 1251},      {"8859", 8859},          {"866", 866},
                               {"1", 1},          {"65001", 65001},    {"koi8-r", 0},           {"KOI8-U", 0},
                               {"windows-1251", 1251}, {"cp1251 ; server", 1251}, {"iso-8859-5", 8859},
                               {"ibm866", 866},   {"utf-8", 65001},    {"x-mac-cyrillic", 1},   {"windows-1215", -1},
                               {"1250", -1},      {"abc", -1},         {"", -1},                {"2", -1},
                               {"utf-8 koi8-r", -1}};
    for (const page_case& c : cases) {
        // The same value goes to both keywords. If it is bad, both lines are at fault and the
        // first one counts, so the result is 1.
        const int result = parse_text("FromCharset = "s + c.value + "\nToCharset " + c.value + "\n");
        EXPECT_EQ(result, c.stored < 0 ? 1 : 0) << c.value;
        // A refused page leaves the default, 1251.
        EXPECT_EQ(options.FromCharset, c.stored < 0 ? 1251 : c.stored) << c.value;
        if (c.stored >= 0) {
            EXPECT_EQ(options.ToCharset, c.stored) << c.value;
        }
    }
}

TEST(config_file, addresses_are_host_names_or_dotted_addresses) {
    struct address_case {
        const char* value;
        const char* stored;  // null: an error
    };
    const address_case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"www.example.ru", "www.example.ru"},
                                  {"my-host_1", "my-host_1"}, {"10.1.2.3 ; office", "10.1.2.3"},
                                  {"::1", nullptr},          {"1.2.3", nullptr},
                                  {"256.1.1.1", nullptr},    {"1.2.3.4.5", nullptr},
                                  {"1.2.3.4:80", nullptr},   {"", nullptr},
                                  {"-host", nullptr},        {"host/path", nullptr}};
    for (const address_case& c : cases) {
        const int result = parse_text("Proxy = "s + c.value + "\nHostIp " + c.value + "\n");
        EXPECT_EQ(result, c.stored == nullptr ? 1 : 0) << c.value;
        EXPECT_EQ(options.Proxy, c.stored == nullptr ? "localhost" : c.stored) << c.value;
        if (c.stored != nullptr) {
            EXPECT_EQ(options.HostIp, c.stored) << c.value;
        }
    }
}

TEST(config_file, strings) {
    struct string_case {
        std::string value;
        const char* stored;
    };
    // The value ends at the first space, carriage return or byte outside ASCII, and what follows
    // is ignored without an error; it may even be empty. A semicolon or hash inside the word
    // belongs to it. One literal is split because the letters c and d would otherwise be read as
    // part of the hex escape.
    const string_case cases[] = {{"my log.txt", "my"},
                                 {"/var/log/relay.log\r", "/var/log/relay.log"},
                                 {"", ""},
                                 {"\xC0\xC1 name", ""},
                                 {"ab\xFF" "cd", "ab"},
                                 {"x;y#z", "x;y#z"}};
    for (const string_case& c : cases) {
        EXPECT_EQ(parse_text("Log = " + c.value + "\n"), 0) << c.value;
        EXPECT_EQ(options.Log, c.stored) << c.value;
    }
}

TEST(config_file, a_repeated_keyword_is_an_error_at_its_own_line) {
    expect_cases({
        {"second Port", "Port 1\n; note\nLog x\nport 2\nAnsi 1\n", 4, [](option_values& o) {
             o.Port = 1;
             o.Log = "x";
         }},
        {"bad boolean keeps earlier lines", "Port 5\nAnsi 2\nLog y\n", 2, [](option_values& o) { o.Port = 5; }},
    });
}

// These two keywords may repeat. Their values are joined by line feeds in file order, without the
// keyword, the separator and any comment, and nothing follows the last one.
TEST(config_file, listen_and_client_page_may_come_back_and_keep_every_line) {
    ASSERT_EQ(parse_text("Listen 8081 866\nClientPage agent Lynx/2 koi8-r\nlisten = [::1]:8082 65001\n"
                         "Listen 127.0.0.1:8083\nClientPage from 10.0.0.0/8 translit ; a comment\n"
                         "ClientPage accept windows-1251 1251\n"),
              0);
    EXPECT_EQ(options.Listen, "8081 866\n[::1]:8082 65001\n127.0.0.1:8083");
    EXPECT_EQ(options.ClientPage, "agent Lynx/2 koi8-r\nfrom 10.0.0.0/8 translit\naccept windows-1251 1251");
    // A new parse empties both lists; otherwise lines from an earlier file would pile up.
    ASSERT_EQ(parse_text("Port 8080\n"), 0);
    EXPECT_EQ(options.Listen, "");
    EXPECT_EQ(options.ClientPage, "");
}

TEST(config_file, a_listen_or_client_page_line_that_cannot_be_used_says_why) {
    struct bad_case {
        std::string line;
        std::string message;
    };
    // Each message quotes the part at fault and not the whole line: for path /koi 866 that is
    // /koi, which lacks its closing slash. fe80::1:8081 fails because an IPv6 address needs
    // brackets to part it from the port, and /33 because an IPv4 address has 32 bits.
    const bad_case cases[] = {
        {"Listen 0", "Listen '0' is not [ADDR:]PORT (a port from 1 to 65535) ."},
        {"Listen fe80::1:8081", "Listen 'fe80::1:8081' is not [ADDR:]PORT (a port from 1 to 65535) ."},
        {"Listen host:8081", "Listen 'host:8081' is not [ADDR:]PORT (a port from 1 to 65535) ."},
        {"Listen 8081 koi9", "Listen 'koi9' is not a code page ."},
        {"Listen 8081 866 more", "Listen 'more' follows the page ."},
        {"ClientPage agent 866", "ClientPage 'agent ' is not a condition and a page ."},
        {"ClientPage agent ([ 866", "ClientPage '([' is not a pattern ."},
        {"ClientPage from 10.0.0.0/33 866", "ClientPage '10.0.0.0/33' is not an address range (a.b.c.d/n or [v6]/n) ."},
        {"ClientPage from nowhere 866", "ClientPage 'nowhere' is not an address range (a.b.c.d/n or [v6]/n) ."},
        {"ClientPage accept koi8-r 12", "ClientPage '12' is not a code page ."},
        {"ClientPage near 10.0.0.1 866", "ClientPage 'near' is not agent, accept, from or path ."},
        {"ClientPage path koi 866", "ClientPage 'koi' is not a path prefix (/name/) ."},
        {"ClientPage path /koi 866", "ClientPage '/koi' is not a path prefix (/name/) ."},
        {"ClientPage path // 866", "ClientPage '//' is not a path prefix (/name/) ."},
        {"ClientPage path /koi/ 12", "ClientPage '12' is not a code page ."},
    };
    for (const bad_case& c : cases) {
        text_file file(c.line + "\n");
        ASSERT_NE(file.get(), nullptr);
        std::vector<config_error> errors;
        // With a list passed in, the parser adds a line number and a message for each fault; the
        // result is still the first faulty line.
        EXPECT_EQ(parse_config(file.get(), config_keywords.data(), CONFIG_KEYWORD_COUNT, &errors), 1) << c.line;
        // Must stop the test here, as the next line reads the first element.
        ASSERT_EQ(errors.size(), 1u) << c.line;
        EXPECT_EQ(errors[0].message, c.message) << c.line;
    }
}

TEST(config_file, lines_are_read_in_pieces_of_127_bytes) {
    // 200 characters do not fit one piece. The first piece takes the semicolon and 126 letters;
    // the other 73 letters come as a piece of their own, which no longer starts a comment and is
    // an error. After the Port line that is piece 3.
    const std::string comment_200 = ";" + std::string(199, 'x') + "\n";
    // 126 characters and the line feed fill one piece exactly, so the second Port is at 2.
    const std::string line_126 = "Port 81" + std::string(126 - 7, ' ') + "\n";
    // One character more fills the piece before the line feed, which then makes a blank piece of
    // its own, so the second Port is at 3. The number returned thus counts pieces, which equal
    // lines as long as none is longer than 126 characters.
    const std::string line_127 = "Port 81" + std::string(127 - 7, ' ') + "\n";
    expect_cases({
        {"long comment", "Port 9\n" + comment_200, 3, [](option_values& o) { o.Port = 9; }},
        {"long comment continued by a keyword", ";" + std::string(126, 'x') + "Port 81\n", 0,
         [](option_values& o) { o.Port = 81; }},
        {"126 characters are one line", line_126 + "Port 82\n", 2, [](option_values& o) { o.Port = 81; }},
        {"127 characters are two", line_127 + "Port 82\n", 3, [](option_values& o) { o.Port = 81; }},
        {"thousands of digits", "Port " + std::string(5000, '9') + "\n", 1, no_change},
    });
}

TEST(config_file, binary_bytes) {
    // A NUL hides the rest of its piece but not the next line: Port 81 counts, the junk behind the
    // NUL is dropped, and Log is still read. Other stray bytes at the start of a line are an
    // error.
    expect_cases({
        {"junk line", "\x01\x02\xff\xfe\n", 1, no_change},
        {"NUL ends the text of its piece", "Port 81\0junk\nLog z\n"s, 0, [](option_values& o) {
             o.Port = 81;
             o.Log = "z";
         }},
        {"junk after a good line", "Port 81\n\x7f\x80\n", 2, [](option_values& o) { o.Port = 81; }},
    });
}

TEST(config_file, any_content_gives_zero_or_a_line_number) {
    // The fixed seed and the plain remainders below give the same bytes on every run, so a failing
    // round can be repeated.
    std::mt19937 random(20240505);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(random() % 3000, '\0');
        // Even rounds draw from letters of real keywords, separators and line ends, which gets
        // further into the parser than the random bytes of the odd rounds.
        const bool keyword_soup = round % 2 == 0;
        const std::string soup = "PortProxyLogAnsiYesNo =:;#\\\t\r\n 0123456789-+";
        for (char& c : bytes) c = keyword_soup ? soup[random() % soup.size()] : static_cast<char>(random() % 256);
        const int result = parse_text(bytes);
        // Stops at the first bad round and names it. An empty text must give 0, since the upper
        // limit is then 0 too.
        ASSERT_GE(result, 0) << round;
        // Every piece holds at least one byte.
        ASSERT_LE(result, static_cast<int>(bytes.size())) << round;
    }
}

int own_flag = 0;
std::int32_t own_number = 0;
std::string own_text;
// Rows hold a pattern, a kind, a target for numbers or for text, a buffer size and the defaults.
// The last two rows are broken on purpose, one by an unknown kind and one by a pattern with an
// unclosed group, so they must stay last: the count passed in decides whether they take part.
const config_keyword own_table[] = {
    {"^[Ff][Ll][Aa][Gg][ =]+", CFG_FLAG, &own_flag, nullptr, 0, 0, nullptr},
    {"^[Nn][Aa][Mm][Ee][ =]+", CFG_STRING, nullptr, &own_text, 4, 0, "dflt"},
    {"^[Nn][Uu][Mm][ =]+", CFG_INT, &own_number, nullptr, 0, 17, nullptr},
    {"^[Bb][Aa][Dd][ =]+", 99, &own_number, nullptr, 0, 17, nullptr},
    {"^[Bb][Rr][Oo][Kk][Ee][Nn]([ =]+", CFG_INT, &own_number, nullptr, 0, 17, nullptr},
};

TEST(config_file, a_table_of_its_own) {
    text_file file("flag =\nname abcdef\n");
    ASSERT_NE(file.get(), nullptr);
    // A count of 3 leaves the two broken rows out.
    EXPECT_EQ(parse_config(file.get(), own_table, 3), 0);
    // A flag needs no value: naming the keyword sets it to 1.
    EXPECT_EQ(own_flag, 1);
    EXPECT_EQ(own_text, "abc");  // cut to the buffer size less the terminator
    // The file does not name this keyword, so the parser has stored the row's default.
    EXPECT_EQ(own_number, 17);

    // The pattern matches, but the row's kind is unknown, so the line is an error.
    text_file unknown_type("bad 1\n");
    EXPECT_EQ(parse_config(unknown_type.get(), own_table, 5), 1);
    // A pattern that does not compile matches nothing, so its keyword is as unknown as any other
    // word.
    text_file uncompiled("broken 1\n");
    EXPECT_EQ(parse_config(uncompiled.get(), own_table, 5), 1);
}

std::string own_list;
std::int32_t own_range = 0;
std::int32_t own_port = 0;
// Rows made by the helpers, each with its target, default and limits. The port row gives no name,
// so its message speaks of the value alone.
const config_keyword kind_table[] = {
    text_row("^[Ll][Ii][Ss][Tt][ =]+", own_list, "a,b", "List", CFG_LIST),
    range_row("^[Rr][Aa][Nn][Gg][Ee][ =]+", own_range, 5, "Range", 1, 9),
    number_row("^[Pp][Oo][Rr][Tt][ =]+", CFG_PORT, own_port, 80),
};

// Each kind is one row; a faulty value names the row's keyword (or a
// neutral subject for a row without a name) and what the kind allows.
TEST(config_file, every_faulty_line_is_collected_with_its_message) {
    // The errors are listed in file order; list and range are what the two targets must hold
    // afterwards.
    struct kind_case {
        std::string text;
        std::vector<config_error> errors;
        std::string list;
        std::int32_t range;
    };
    const kind_case cases[] = {
        {"list text/html, text/plain  application/xml ; types\nrange 9\n", {}, "text/html,text/plain,application/xml",
         9},
        {"list ,\nrange 10\nport 0\nrange 2\nwhat\n",
         {{1, "List ',' is not a list (words parted by commas or spaces) ."},
          {2, "Range '10' is not a whole number from 1 to 9 ."},
          {3, "The value '0' is not a port (1 to 65535) ."},
          {4, "Range is set a second time ."},
          {5, "'what' is no keyword line ."}},
         "a,b", 5},
        {"list \xC0x\n", {{1, "List '\xC0x' is not a list (words parted by commas or spaces) ."}}, "a,b", 5},
    };
    for (const kind_case& c : cases) {
        text_file file(c.text);
        ASSERT_NE(file.get(), nullptr);
        std::vector<config_error> errors;
        const int first = parse_config(file.get(), kind_table, 3, &errors);
        // With or without a list of errors, the result is 0 or the line of the first fault.
        EXPECT_EQ(first, c.errors.empty() ? 0 : c.errors.front().line) << c.text;
        // The sizes must agree before the loop below may index both lists.
        ASSERT_EQ(errors.size(), c.errors.size()) << c.text;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].line, c.errors[i].line) << c.text;
            EXPECT_EQ(errors[i].message, c.errors[i].message) << c.text;
        }
        EXPECT_EQ(own_list, c.list) << c.text;
        EXPECT_EQ(own_range, c.range) << c.text;
    }
}

// With no rows, comments and blank lines still pass and any other line is an error. A negative
// count acts like zero and must not be used to walk the table.
TEST(config_file, no_rows_accept_only_comments) {
    text_file comments("; only\n\n");
    EXPECT_EQ(parse_config(comments.get(), own_table, 0), 0);
    text_file keyword("num 1\n");
    EXPECT_EQ(parse_config(keyword.get(), own_table, -3), 1);
}

TEST(config_file, a_read_error_is_not_taken_for_the_end) {
    // A directory can be opened for reading, but reading from it fails. A parser that took the
    // failed read for the end of the file would return 0, as for an empty file; 1 is expected.
    std::FILE* directory = std::fopen("/", "r");
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(parse_config(directory, config_keywords.data(), CONFIG_KEYWORD_COUNT), 1);
    std::fclose(directory);
}

}  // namespace
