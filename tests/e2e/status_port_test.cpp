// The status port of the real program: /metrics read by a strict parser
// of the Prometheus text format, counters that move with the traffic, and
// the HTML page in the client's code page.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

// The bound for each single wait, not for a whole test; a wait that succeeds early returns early.
constexpr int WAIT_MS = 15000;
const std::string TEXT_UTF8 = "Привет, мир";

// One exposition, checked line by line: every line ends in a line feed;
// each metric has one # HELP and one # TYPE before its samples and its
// samples in one group; a counter's name ends in _total; names, label
// names and escapes are those the format allows; no series twice; every
// value a number. A fault is a text in errors.
struct exposition {
    // The key is the series text exactly as printed, labels included, so tests look a value up by
    // the same spelling and label order as the program writes.
    std::map<std::string, double> samples;  // name{labels} -> value
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::vector<std::string> errors;
};

// Metric names may hold colons and label names may not, hence the flag. The casts matter because
// the cctype functions are undefined for negative char values.
bool is_name(const std::string& name, bool colon_allowed) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && !(colon_allowed && ch == ':')) return false;
    }
    return true;
}

// Reads {a="b",c="d"} from the position; false on any fault.
bool read_labels(const std::string& line, std::size_t& at) {
    // A sample without labels is valid: at stays on the space after the name and the caller goes
    // on to the value.
    if (at >= line.size() || line[at] != '{') return true;
    ++at;
    std::set<std::string> seen;
    while (at < line.size() && line[at] != '}') {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos) return false;
        const std::string name = line.substr(at, equals - at);
        // insert() reports false for a name already in the set, which is how {x="1",x="2"} is
        // refused.
        if (!is_name(name, false) || !seen.insert(name).second) return false;
        at = equals + 1;
        if (at >= line.size() || line[at] != '"') return false;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // The increment steps onto the escaped character, so an escaped quote does not end the
            // value. In k="v\"" the backslash moves at to the inner quote, the loop moves past it,
            // and the next quote closes the value. The size test must come first, or a backslash
            // at the line's end would read beyond it.
            if (line[at] == '\\' && (at + 1 >= line.size() || std::string("\\\"n").find(line[++at]) == std::string::npos))
                return false;
        }
        // The value ran to the end of the line without its closing quote.
        if (at >= line.size()) return false;
        ++at;
        // A comma after the last pair is accepted too, as the loop then finds the closing brace
        // and stops.
        if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return false;
    ++at;
    return true;
}

// Handles a line that starts with #. A kind other than HELP or TYPE is an ordinary remark and is
// passed over without an error.
void read_comment(exposition& e, const std::string& line, const std::string& current) {
    std::istringstream words(line);
    std::string hash, kind, name, rest;
    words >> hash >> kind >> name;
    // The extraction above stops before the space that follows the name, so rest keeps that space:
    // " counter" for a TYPE line. That is why a help text needs at least two characters here and
    // the type is taken from position 1.
    std::getline(words, rest);
    if (kind == "HELP") {
        if (!is_name(name, true) || rest.size() < 2 || !e.helped.insert(name).second) e.errors.push_back(line);
    } else if (kind == "TYPE") {
        const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
        // The order of the tests matters: an empty rest fails the type lookup first, so substr(1)
        // is never reached on it. The two lower_bound calls enclose the stored series whose text
        // begins with this name, so a TYPE that comes after its own samples is a fault. The
        // comparison with current also catches a sample that was refused and therefore never
        // stored.
        if (!types.count(rest.substr(rest.empty() ? 0 : 1)) || !e.types.emplace(name, rest.substr(1)).second ||
            e.samples.lower_bound(name) != e.samples.lower_bound(name + "\x7f") || name == current)
            e.errors.push_back(line);
    }
}

// Never stops at a fault: each bad line is added to errors and reading goes on, so one run shows
// them all. Samples on good lines are kept even when other lines fail.
exposition parse_exposition(const std::string& text) {
    exposition e;
    // Must look at the raw text, because getline returns a last line in the same way with or
    // without its line feed.
    if (text.empty() || text.back() != '\n') e.errors.push_back("no line feed at the end");
    std::istringstream lines(text);
    std::string line, current;
    // Metrics whose group of samples has ended. For samples in the order a, b, a, the name a
    // enters the set when b starts, so the second a is found there and refused.
    std::set<std::string> finished;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            e.errors.push_back("blank line");
        } else if (line[0] == '#') {
            read_comment(e, line, current);
        } else {
            std::size_t at = 0;
            while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
            const std::string name = line.substr(0, at);
            const std::size_t labels_start = at;
            const bool labels_ok = read_labels(line, at);
            const std::string series = line.substr(0, at);
            char* end = nullptr;
            const std::string value = at < line.size() && line[at] == ' ' ? line.substr(at + 1) : "";
            const double number = std::strtod(value.c_str(), &end);
            // strtod must consume the whole text, so both "one" and "1 2" fail, the second because
            // parsing stops at the space.
            const bool value_ok = !value.empty() && end == value.c_str() + value.size();
            if (name != current) {
                if (!current.empty()) finished.insert(current);
                current = name;
            }
            const auto type = e.types.find(name);
            // The end() test has to precede the use of type->second. The emplace stands behind the
            // other checks on name, labels, value and type, so a line that fails one of them
            // leaves no sample; its false result marks a repeated series.
            if (!is_name(name, true) || !labels_ok || !value_ok || type == e.types.end() || !e.helped.count(name) ||
                finished.count(name) || (type->second == "counter" && !name.ends_with("_total")) ||
                !e.samples.emplace(series, number).second || labels_start > at) {
                e.errors.push_back(line);
            }
        }
    }
    return e;
}

// Returns the body without the head. It reads until the peer closes, so the server has to end the
// connection after its answer. On failure it returns a text in angle brackets and leaves head
// untouched.
std::string get(std::uint16_t port, const std::string& target, std::string* head = nullptr) {
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return "<no connection>";
    send_text(client.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string all = receive_until_close(client.get(), WAIT_MS);
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return "<no header end>";
    // Two bytes more than the position keep the line end of the last header, so a search for
    // "\r\nName: value\r\n" matches whichever header comes last.
    if (head != nullptr) *head = all.substr(0, end + 2);
    return all.substr(end + 4);
}

// A text page on /text, a binary file on anything else.
connection_script text_or_binary() {
    return [](origin_connection& c) {
        const std::string request = c.read_request();
        if (request.empty()) return;
        // Both kinds of answer carry the same bytes and differ only in Content-Type, so that
        // header alone decides how the relay should count them.
        const std::string body = iconv_convert(TEXT_UTF8, "UTF-8", "CP1251");
        const bool text = request.rfind("GET /text ", 0) == 0;
        c.send_chunks(std::string("HTTP/1.0 200 OK\r\nContent-Type: ") +
                      (text ? "text/html; charset=windows-1251" : "application/octet-stream") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        c.close();
    };
}

// Each test calls start() itself rather than relying on SetUp, because the client charset and the
// extra settings differ from test to test.
class status_port_test : public ::testing::Test {
protected:
    // The text in extra is appended to the configuration as it is, so each of its lines needs its
    // own line feed. A failed ASSERT here leaves only this function, but relay is already set by
    // then, so TearDown still stops the program.
    void start(const std::string& to_charset, const std::string& extra = "") {
        relay_port = free_loopback_port();
        status_port = free_loopback_port();
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.conf", "Port = " + std::to_string(relay_port) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                             std::to_string(origin.port()) + "\nToCharset = " + to_charset +
                                             "\nLog = valtro.log\nUnattended = yes\nStatusPort = " +
                                             std::to_string(status_port) + "\n" + extra);
        relay = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.conf"}, dir);
        ASSERT_TRUE(wait_for_listener(relay_port, WAIT_MS)) << relay->error_text();
        ASSERT_TRUE(wait_for_listener(status_port, WAIT_MS)) << relay->error_text();
    }
    // Every reading goes through the strict parser, so polling in metric_reaches also checks the
    // format while the numbers change.
    std::map<std::string, double> metrics() {
        std::string head;
        const exposition e = parse_exposition(get(status_port, "/metrics", &head));
        EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
            << head;
        for (const std::string& error : e.errors) ADD_FAILURE() << "not in the text format: " << error;
        return e.samples;
    }
    // The comparison is for equality, so value must be one at which the metric comes to rest or
    // stays long enough to be polled. A series not yet listed reads as 0 and does not throw.
    bool metric_reaches(const std::string& series, double value) {
        return wait_until([&] { return metrics()[series] == value; }, WAIT_MS);
    }
    void TearDown() override {
        // Empty when a test ended before start() launched the program.
        if (!relay) return;
        relay->send_signal(SIGTERM);
        EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
    }

    // Constructed before start() runs, since its port is written into the configuration. It is
    // declared before relay, so the relay is destroyed first.
    origin_server origin{text_or_binary()};
    std::uint16_t relay_port = 0;
    std::uint16_t status_port = 0;
    std::unique_ptr<valtro_process> relay;
};

// Zero accepted connections also means that the waiting in start() must not count as a client.
TEST_F(status_port_test, every_metric_has_help_and_starts_at_zero) {
    start("866");
    const std::map<std::string, double> m = metrics();
    const char* series[] = {"valtro_connections_open", "valtro_connections_accepted_total",
                            "valtro_connections_refused_total", "valtro_bytes_total{direction=\"from_client\"}",
                            "valtro_bytes_total{direction=\"to_upstream\"}",
                            "valtro_bytes_total{direction=\"from_upstream\"}",
                            "valtro_bytes_total{direction=\"to_client\"}", "valtro_responses_total{body=\"translated\"}",
                            "valtro_responses_total{body=\"converted\"}", "valtro_responses_total{body=\"passed\"}",
                            "valtro_time_outs_total{kind=\"request\"}", "valtro_time_outs_total{kind=\"idle\"}",
                            "valtro_log_lines_dropped_total"};
    for (const char* name : series) {
        ASSERT_EQ(m.count(name), 1u) << name;
        EXPECT_EQ(m.at(name), 0) << name;
    }
    // With the loop above this makes the list exact: a metric added to the program fails here
    // until it is added to the list.
    EXPECT_EQ(m.size(), std::size(series));
}

struct traffic_case {
    const char* to_charset;
    const char* text_body;  // the series a text page counts in
};

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class status_port_traffic : public status_port_test, public ::testing::WithParamInterface<traffic_case> {};

TEST_P(status_port_traffic, counters_move_with_the_traffic) {
    start(GetParam().to_charset);
    constexpr int TEXT_PAGES = 3;
    constexpr int BINARY_FILES = 2;
    std::size_t to_client = 0;
    // get() drops the head, so this sums bodies alone and the relay's own count must come out
    // strictly greater.
    for (int i = 0; i < TEXT_PAGES; ++i) to_client += get(relay_port, "/text").size();
    for (int i = 0; i < BINARY_FILES; ++i) to_client += get(relay_port, "/file").size();

    ASSERT_TRUE(metric_reaches("valtro_connections_accepted_total", TEXT_PAGES + BINARY_FILES));
    // Waits for the connections to end before the single snapshot below, so the byte counters
    // compared with each other have stopped moving.
    ASSERT_TRUE(metric_reaches("valtro_connections_open", 0));
    const std::map<std::string, double> m = metrics();
    EXPECT_EQ(m.at(std::string("valtro_responses_total{body=\"") + GetParam().text_body + "\"}"), TEXT_PAGES);
    EXPECT_EQ(m.at("valtro_responses_total{body=\"passed\"}"), BINARY_FILES);
    EXPECT_EQ(m.at("valtro_connections_refused_total"), 0);
    // Bodies and heads went to the client, and at least the request lines came from it.
    EXPECT_GT(m.at("valtro_bytes_total{direction=\"to_client\"}"), static_cast<double>(to_client));
    // "GET /text HTTP/1.1" with its line end is 20 bytes, and /file is as long, so five requests
    // give at least 100.
    EXPECT_GE(m.at("valtro_bytes_total{direction=\"from_client\"}"), (TEXT_PAGES + BINARY_FILES) * 20.0);
    EXPECT_EQ(m.at("valtro_bytes_total{direction=\"from_client\"}"), m.at("valtro_bytes_total{direction=\"to_upstream\"}"));
}

INSTANTIATE_TEST_SUITE_P(client_pages, status_port_traffic,
                         ::testing::Values(traffic_case{"866", "translated"}, traffic_case{"65001", "converted"}),
                         [](const ::testing::TestParamInfo<traffic_case>& info) {
                             // GoogleTest builds the test name from this text, so it must be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.text_body);
                         });

TEST_F(status_port_test, refused_clients_and_time_outs_are_counted) {
    // The program's own 3 threads and one connection of one thread.
    start("866", "OneThread = yes\nMaxThreads = 4\nRequestTimeout = 1\n");
    owned_socket silent(connect_loopback(relay_port));
    // The silent client must hold the one slot before the next one connects, or the wrong client
    // could be refused.
    ASSERT_TRUE(metric_reaches("valtro_connections_open", 1));
    owned_socket turned_away(connect_loopback(relay_port));
    ASSERT_TRUE(metric_reaches("valtro_connections_refused_total", 1));
    // The first client never sends a request, so the limit of RequestTimeout ends it; the idle
    // count below must stay at 0, which shows that the two kinds are kept apart.
    ASSERT_TRUE(metric_reaches("valtro_time_outs_total{kind=\"request\"}", 1));
    EXPECT_TRUE(metric_reaches("valtro_connections_open", 0));
    EXPECT_EQ(metrics().at("valtro_time_outs_total{kind=\"idle\"}"), 0);
}

TEST_F(status_port_test, the_page_is_in_the_clients_code_page_and_shows_the_same_numbers) {
    start("866");
    get(relay_port, "/text");
    ASSERT_TRUE(metric_reaches("valtro_connections_open", 0));
    std::string head;
    const std::string page = get(status_port, "/", &head);
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=cp866\r\n"), std::string::npos) << head;
    // Converted back so that the Russian texts can be compared with the UTF-8 literals of this
    // source.
    const std::string text = iconv_convert(page, "CP866", "UTF-8");
    EXPECT_NE(text.find("<meta charset=\"cp866\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<tr><td>Соединений принято</td><td align=\"right\">1</td></tr>"), std::string::npos) << text;
    EXPECT_NE(text.find("<tr><td>Ответов перекодировано по таблице</td><td align=\"right\">1</td></tr>"),
              std::string::npos)
        << text;
    // In UTF-8 many Russian letters start with the byte D0, while in code page 866 that byte is a
    // box-drawing character, so finding it would betray unconverted text.
    EXPECT_EQ(page.find("\xd0"), std::string::npos) << "UTF-8 left in the page";
}

TEST_F(status_port_test, a_latin_letters_client_gets_the_page_in_ascii) {
    start("20127");
    std::string head;
    const std::string page = get(status_port, "/", &head);
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=us-ascii\r\n"), std::string::npos) << head;
    EXPECT_NE(page.find("<tr><td>Soedinenii priniato</td><td align=\"right\">0</td></tr>"), std::string::npos) << page;
    // Without the cast a high byte would be negative where char is signed, and would pass the
    // comparison.
    for (const char ch : page) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << page;
}

TEST_F(status_port_test, other_paths_and_methods_are_refused) {
    start("866");
    std::string head;
    get(status_port, "/nothing", &head);
    EXPECT_EQ(head.rfind("HTTP/1.0 404 ", 0), 0u) << head;
    owned_socket client(connect_loopback(status_port));
    // Written by hand because get() can only send GET; the path is one that exists, so the refusal
    // is due to the method.
    send_text(client.get(), "POST /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(receive_until_close(client.get(), WAIT_MS).rfind("HTTP/1.0 405 ", 0), 0u);
}

// Tests the checker itself: if it let faults through, the metrics tests would pass on a malformed
// page.
TEST(status_port_parser, catches_what_the_format_forbids) {
    const char* bad[] = {
        "valtro_x_total 1\n",                                                   // no HELP or TYPE
        "# HELP a_total a.\n# TYPE a_total counter\na_total one\n",             // not a number
        "# HELP a a.\n# TYPE a counter\na 1\n",                                 // counter without _total
        "# HELP a a.\n# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n",                  // label twice
        "# HELP a a.\n# TYPE a gauge\na 1\na 2\n",                              // series twice
        "# HELP a a.\n# TYPE a gauge\na 1\n# HELP b b.\n# TYPE b gauge\nb 1\na{k=\"v\"} 2\n",  // split group
        "# HELP a a.\n# TYPE a gauge\na 1",                                     // no final line feed
        "# HELP a a.\n# TYPE a gauge\na{k=\"\\q\"} 1\n",                        // bad escape
    };
    for (const char* text : bad) EXPECT_FALSE(parse_exposition(text).errors.empty()) << text;
    // The valid text, with an escaped quote in a label, guards against a parser that refuses
    // everything.
    EXPECT_TRUE(parse_exposition("# HELP a_total A.\n# TYPE a_total counter\na_total{k=\"v\\\"\"} 3\n").errors.empty());
}

}  // namespace
