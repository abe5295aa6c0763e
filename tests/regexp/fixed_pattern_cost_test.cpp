// The relay's own patterns against texts crafted to make a backtracking
// search slow: a search costs steps in proportion to the text, counted by
// the matcher (no timing).
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "regexp/error_hook.h"
#include "regexp/step_count.h"
#include "stream/framing/protocol_patterns.h"

namespace {

constexpr std::size_t chunk_size = 3072;

// Pieces repeated up to a receive's worth of bytes, without a line end at
// the end, so every start inside them nearly matches.
std::string filled(const std::string& head, const std::string& piece) {
    std::string text = head;
    while (text.size() + piece.size() < chunk_size) text += piece;
    return text;
}

struct search_cost {
    int result;
    long steps;
    const char* message;
};

search_cost search(const regexp* pattern, const std::string& text) {
    match_record record;
    match_record_init(&record, pattern);
    regexp_reset_last_error();
    const int result = regexp_match(&record, text.c_str());
    return {result, regexp_last_step_count(), regexp_last_error()};
}

class FixedPatternCost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(compile_fixed_patterns(), nullptr);
        ASSERT_TRUE(compile_host_format(host_format_text("localhost", "127.0.0.1", 8080)));
    }
    void TearDown() override { release_fixed_patterns(); }
};

TEST_F(FixedPatternCost, CraftedKeepAliveChunkCostsStepsInProportion) {
    // One long printable line of keep-alive mentions that the chunk cuts
    // before its end: every start, and every mention inside it, nearly matches.
    const std::string crafted = filled("GET / HTTP/1.1\r\nX-Note: ", "Keep-Alive ");
    const search_cost cost = search(LIFE_FLAG.get(), crafted);
    EXPECT_EQ(cost.result, 0);
    EXPECT_EQ(cost.message, nullptr);
    std::cout << "steps: crafted " << crafted.size() << "-byte chunk " << cost.steps << "\n";
    EXPECT_LE(cost.steps, 8 * static_cast<long>(crafted.size()));

    // With its line end the same line is found, and as cheaply.
    const std::string ended = crafted + "\r\n";
    const search_cost found = search(LIFE_FLAG.get(), ended);
    EXPECT_EQ(found.result, 1);
    EXPECT_LE(found.steps, 8 * static_cast<long>(ended.size()));

    const std::string plain = "GET / HTTP/1.1\r\nHost: example\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(search(LIFE_FLAG.get(), plain).result, 1);
}

struct crafted_text {
    const char* name;
    std::string text;
};

std::vector<crafted_text> crafted_texts() {
    return {
        {"keep-alive mentions", filled("GET / HTTP/1.1\r\nX: ", "keep-alive ")},
        {"keep-alive lines", filled("GET / HTTP/1.1\r\n", "Keep-Alive: 300\r")},
        {"type lines", filled("HTTP/1.1 200 OK\r\n", "\nContent-Type: text/html")},
        {"charset parameters", filled("HTTP/1.1 200 OK\r\nContent-Type: text/html", "; charset=koi8")},
        {"form types", filled("\r\nContent-Type: ", "application/x-www-form-urlencoded ")},
        {"meta starts", filled("<html>", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=")},
        {"meta gaps", filled("<meta", " \r\n\t")},
        {"lengths", filled("HTTP/1.1 200 OK\r\n", "\rContent-Length: 12345")},
        {"line ends", filled("", "\r\n\r")},
        {"host lines", filled("GET / HTTP/1.1\r\n", "Host: localhost:8080 ")},
        {"codings", filled("HTTP/1.1 200 OK\r\nContent-Encoding: ", "gzip ")},
        {"charset names", filled("charset=", "windows-cp-ibm-alt-koi-iso-8859-")},
        {"connection", filled("HTTP/1.1 200 OK\r\n", "Connection: close ")},
    };
}

TEST_F(FixedPatternCost, EveryFixedPatternOnEveryCraftedChunk) {
    std::vector<std::pair<const char*, const regexp*>> patterns = {
        {"CONTENT_FLAG", CONTENT_FLAG.get()},         {"CHARSET_SUBSTRING", CHARSET_SUBSTRING.get()},
        {"MIME_FLAG", MIME_FLAG.get()},               {"META_FLAG", META_FLAG.get()},
        {"LENGTH_SUBSTRING", LENGTH_SUBSTRING.get()}, {"LIFE_FLAG", LIFE_FLAG.get()},
        {"HOST_FORMAT", HOST_FORMAT.get()},
    };
    for (const auto& table : table_exp) patterns.emplace_back("table_exp", table.get());
    const auto texts = crafted_texts();
    for (const auto& [name, pattern] : patterns) {
        ASSERT_NE(pattern, nullptr) << name;
        long most = 0;
        for (const auto& crafted : texts) {
            const search_cost cost = search(pattern, crafted.text);
            EXPECT_EQ(cost.message, nullptr) << name << " on " << crafted.name;
            EXPECT_LE(cost.steps, 8 * static_cast<long>(crafted.text.size())) << name << " on " << crafted.name;
            most = std::max(most, cost.steps);
        }
        std::cout << "steps: " << name << " at most " << most << " on " << chunk_size << " bytes\n";
    }
}

}  // namespace

namespace {

// Today's declaration forms hold runs up to a '>' or a quote: texts that
// open such a run again and again without closing it.
std::vector<crafted_text> declaration_texts() {
    return {
        {"open meta tags", filled("<html>", "<meta name=x ")},
        {"open charset attributes", filled("<html>", "<meta charset=")},
        {"open xml declarations", filled("", "<?xml version=\"1.0\" ")},
        {"open encodings", filled("<?xml ", "encoding=\"")},
        {"rules", filled("@charset ", "\"koi8-r")},
        {"type lines with parameters", filled("HTTP/1.1 200 OK\r\n", "\nContent-Type: text/html; q=1;")},
        {"charset parameters", filled("\nContent-Type: text/html", "; charset=")},
    };
}

TEST_F(FixedPatternCost, TodaysDeclarationPatternsOnCraftedChunks) {
    const std::vector<std::pair<const char*, const regexp*>> patterns = {
        {"MIME_ANY_FLAG", MIME_ANY_FLAG.get()},
        {"MIME_PARAMETER", MIME_PARAMETER.get()},
        {"META_CHARSET_FLAG", META_CHARSET_FLAG.get()},
        {"META_PARAMETER", META_PARAMETER.get()},
        {"XML_DECLARATION_FLAG", XML_DECLARATION_FLAG.get()},
        {"XML_ENCODING_PARAMETER", XML_ENCODING_PARAMETER.get()},
        {"CSS_CHARSET_FLAG", CSS_CHARSET_FLAG.get()},
    };
    std::vector<crafted_text> texts = crafted_texts();
    for (crafted_text& t : declaration_texts()) texts.push_back(std::move(t));
    for (const auto& [name, pattern] : patterns) {
        ASSERT_NE(pattern, nullptr) << name;
        long most = 0;
        for (const auto& crafted : texts) {
            const search_cost cost = search(pattern, crafted.text);
            EXPECT_EQ(cost.message, nullptr) << name << " on " << crafted.name;
            EXPECT_LE(cost.steps, 8 * static_cast<long>(crafted.text.size())) << name << " on " << crafted.name;
            most = std::max(most, cost.steps);
        }
        std::cout << "steps: " << name << " at most " << most << " on " << chunk_size << " bytes\n";
    }
}

}  // namespace

namespace {

constexpr std::size_t head_limit = 65536;

// A whole head of the largest size: a status line, then one short line
// repeated until the head is full, then the fields that decide.
std::string head_of_lines(const std::string& line) {
    const std::string last = "Content-Type: text/html; charset=koi8-r\r\nContent-Length: 5\r\n\r\n";
    std::string text = "HTTP/1.1 200 OK\r\n";
    while (text.size() + line.size() + last.size() <= head_limit) text += line;
    return text + last;
}

// Heads of thousands of short lines, each nearly matching some pattern:
// every search over a whole head stays in proportion to it, far inside the
// matcher's budget, and still finds the fields at its end.
TEST_F(FixedPatternCost, EveryFixedPatternOnWholeHeadsOfShortLines) {
    const std::vector<std::pair<const char*, const regexp*>> patterns = {
        {"CONTENT_FLAG", CONTENT_FLAG.get()},         {"MIME_FLAG", MIME_FLAG.get()},
        {"LENGTH_SUBSTRING", LENGTH_SUBSTRING.get()}, {"MIME_ANY_FLAG", MIME_ANY_FLAG.get()},
        {"LIFE_FLAG", LIFE_FLAG.get()},               {"HOST_FORMAT", HOST_FORMAT.get()},
        {"META_FLAG", META_FLAG.get()},               {"META_CHARSET_FLAG", META_CHARSET_FLAG.get()},
        {"META_PARAMETER", META_PARAMETER.get()},     {"XML_DECLARATION_FLAG", XML_DECLARATION_FLAG.get()},
        {"XML_ENCODING_PARAMETER", XML_ENCODING_PARAMETER.get()},
    };
    const char* const lines[] = {
        "Set-Cookie: a=b\r\n",       "X: y\r\n",          "X:\r\n",
        "Vary: Content-Type\r\n",    "Content-Typ\r\n",   "X-Note: keep-alive once\r\n",
        "Keep-Aliv Keep-Aliv\r\n",   "\rContent-Length:\n", "X: Content-Type:;\r\n",
        "X: text/; charset=\r\n",    "Host: localhost\r\n", "X: <meta \r\n",
        "X: <?xml encoding=\r\n",    "X: charset=keep-alive\r\n", "'<?xml encoding=\n",
        "Content-Type:;charset=text/\r\n",
    };
    for (const char* line : lines) {
        const std::string head = head_of_lines(line);
        for (const auto& [name, pattern] : patterns) {
            const search_cost cost = search(pattern, head);
            EXPECT_EQ(cost.message, nullptr) << name << " on " << line;
            EXPECT_LE(cost.steps, 8 * static_cast<long>(head.size())) << name << " on " << line;
        }
        for (const regexp* deciding : {CONTENT_FLAG.get(), MIME_FLAG.get(), LENGTH_SUBSTRING.get()}) {
            EXPECT_EQ(search(deciding, head).result, 1) << line;
        }
    }
}

}  // namespace
