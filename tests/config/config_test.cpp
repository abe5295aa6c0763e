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
    explicit text_file(const std::string& bytes) : file_(std::tmpfile()) {
        if (file_ == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
    }
    ~text_file() {
        if (file_ != nullptr) std::fclose(file_);
    }
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

int parse_text(const std::string& bytes) {
    text_file file(bytes);
    if (file.get() == nullptr) return -100;
    return parse_config(file.get(), config_keywords.data(), CONFIG_KEYWORD_COUNT);
}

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
        << " Workers=" << o.Workers << " MaxConnections=" << o.MaxConnections << " MaxPerAddress=" << o.MaxPerAddress;
    return out.str();
}

struct config_case {
    const char* name;
    std::string text;
    int result;
    std::function<void(option_values&)> change;
};

void no_change(option_values&) {}

// Runs each case on options spoiled beforehand: the parser must put every
// default back itself.
void expect_cases(const std::vector<config_case>& cases) {
    for (const config_case& c : cases) {
        options.Port = 1;
        options.Proxy = "spoiled";
        options.ReplaceHost = 7;
        options.UserCharset = "spoiled";
        options.LackingCharacters = 9;
        option_values expected;
        c.change(expected);
        EXPECT_EQ(parse_text(c.text), c.result) << c.name;
        EXPECT_EQ(describe(options), describe(expected)) << c.name;
    }
}

TEST(config_file, defaults_comments_and_blank_lines) {
    expect_cases({
        {"empty file", "", 0, no_change},
        {"comments and blanks", "; a comment\n# another\n\n  \t\\\r\n\\\\\n   ;indented\n\t#x", 0, no_change},
        {"no final line feed", "Port 81", 0, [](option_values& o) { o.Port = 81; }},
        {"a NUL starts a piece", "\0\n"s, 0, no_change},
    });
}

TEST(config_file, separators_case_and_keyword_boundaries) {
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
    const bool_case cases[] = {{"yes", 1},     {"ON", 1},       {"rulezzz", 1},   {"1", 1},   {"no", 0},
                               {"Off", 0},     {"suxx", 0},     {"0", 0},         {"none", 1}, {"10", 1},
                               {"2", -1},      {"", -1},        {"no ; but on", 1}, {"maybe", -1}, {"NO\r", 0}};
    for (const bool_case& c : cases) {
        const int result = parse_text("Ansi = "s + c.value + "\n");
        if (c.stored < 0) {
            EXPECT_EQ(result, 1) << c.value;
        } else {
            EXPECT_EQ(result, 0) << c.value;
            EXPECT_EQ(options.Ansi, c.stored) << c.value;
        }
    }
    EXPECT_EQ(parse_text(""), 0);
    EXPECT_EQ(options.ReplaceHost, 2);
    EXPECT_EQ(parse_text("ReplaceHost yes\n"), 0);
    EXPECT_EQ(options.ReplaceHost, 1);
}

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
        options.LackingCharacters = 7;
        const int result = parse_text("Port 81\nLackingCharacters = "s + c.value + "\n");
        if (c.stored < 0) {
            EXPECT_EQ(result, 2) << c.value;
        } else {
            EXPECT_EQ(result, 0) << c.value;
            EXPECT_EQ(options.LackingCharacters, c.stored) << c.value;
        }
    }
    EXPECT_EQ(parse_text("; nothing set\n"), 0);
    EXPECT_EQ(options.LackingCharacters, LACKING_ENTITY);
}

TEST(config_file, log_level_takes_one_of_its_words_and_max_threads_a_workable_count) {
    struct value_case {
        const char* line;
        std::int32_t* target;
        std::int32_t stored;  // -1: the line is an error
    };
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
        if (c.stored < 0) {
            EXPECT_EQ(result, 2) << c.line;
        } else {
            EXPECT_EQ(result, 0) << c.line;
            EXPECT_EQ(*c.target, c.stored) << c.line;
        }
    }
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
    EXPECT_EQ(options.Workers, 0) << "Workers is off unless set";
}

TEST(config_file, integers) {
    struct int_case {
        const char* value;
        std::int32_t stored;
    };
    const int_case cases[] = {{"80 ; web", 80},
                              {"+8080", 8080},
                              {"x", 0},
                              {"", 0},
                              {"80-90", 80},
                              {"-1", -1},
                              {"--5", 0},
                              {"99999999999999999999", INT_MAX},
                              {"-99999999999999999999", INT_MIN},
                              {"2147483647", INT_MAX},
                              {"-2147483648", INT_MIN}};
    for (const int_case& c : cases) {
        EXPECT_EQ(parse_text("Port = "s + c.value + "\n"), 0) << c.value;
        EXPECT_EQ(options.Port, c.stored) << c.value;
    }
}

TEST(config_file, strings) {
    struct string_case {
        std::string value;
        const char* stored;
    };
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

TEST(config_file, lines_are_read_in_pieces_of_127_bytes) {
    const std::string comment_200 = ";" + std::string(199, 'x') + "\n";
    const std::string line_126 = "Port 81" + std::string(126 - 7, ' ') + "\n";
    const std::string line_127 = "Port 81" + std::string(127 - 7, ' ') + "\n";
    expect_cases({
        {"long comment", "Port 9\n" + comment_200, 3, [](option_values& o) { o.Port = 9; }},
        {"long comment continued by a keyword", ";" + std::string(126, 'x') + "Port 81\n", 0,
         [](option_values& o) { o.Port = 81; }},
        {"126 characters are one line", line_126 + "Port 82\n", 2, [](option_values& o) { o.Port = 81; }},
        {"127 characters are two", line_127 + "Port 82\n", 3, [](option_values& o) { o.Port = 81; }},
        {"thousands of digits", "Port " + std::string(5000, '9') + "\n", 2, [](option_values& o) { o.Port = INT_MAX; }},
    });
}

TEST(config_file, binary_bytes) {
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
    std::mt19937 random(20240505);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(random() % 3000, '\0');
        const bool keyword_soup = round % 2 == 0;
        const std::string soup = "PortProxyLogAnsiYesNo =:;#\\\t\r\n 0123456789-+";
        for (char& c : bytes) c = keyword_soup ? soup[random() % soup.size()] : static_cast<char>(random() % 256);
        const int result = parse_text(bytes);
        ASSERT_GE(result, 0) << round;
        // Every piece holds at least one byte.
        ASSERT_LE(result, static_cast<int>(bytes.size())) << round;
    }
}

int own_flag = 0;
std::int32_t own_number = 0;
std::string own_text;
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
    EXPECT_EQ(parse_config(file.get(), own_table, 3), 0);
    EXPECT_EQ(own_flag, 1);
    EXPECT_EQ(own_text, "abc");  // cut to the buffer size less the terminator
    EXPECT_EQ(own_number, 17);

    text_file unknown_type("bad 1\n");
    EXPECT_EQ(parse_config(unknown_type.get(), own_table, 5), 1);
    text_file uncompiled("broken 1\n");
    EXPECT_EQ(parse_config(uncompiled.get(), own_table, 5), 1);
}

TEST(config_file, no_rows_accept_only_comments) {
    text_file comments("; only\n\n");
    EXPECT_EQ(parse_config(comments.get(), own_table, 0), 0);
    text_file keyword("num 1\n");
    EXPECT_EQ(parse_config(keyword.get(), own_table, -3), 1);
}

TEST(config_file, a_read_error_is_not_taken_for_the_end) {
    std::FILE* directory = std::fopen("/", "r");
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(parse_config(directory, config_keywords.data(), CONFIG_KEYWORD_COUNT), 1);
    std::fclose(directory);
}

}  // namespace
