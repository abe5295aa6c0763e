// Byte ranges, HEAD and validators through the built relay against a real
// nginx, read with curl: a page whose length changes on the way (UTF-8 to
// a KOI-8 reader) and one translated byte for byte (CP 1251 to KOI-8).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// Long enough that ranges fall on many letters, with no declaration in
// it, so that its single-byte form keeps its length.
std::string prose() {
    std::string text = "<html><body>\n";
    for (int line = 0; line < 40; ++line) {
        text += "<p>" + std::to_string(line) + " Съешь же ещё этих мягких французских булок, да выпей чаю.</p>\n";
    }
    return text + "</body></html>\n";
}

struct page_case {
    const char* path;
    bool converted;  // its length changes on the way
};

class ranges : public ::testing::Test {
protected:
    void SetUp() override {
        if (nginx_binary().empty()) {
            if (nginx_required()) FAIL() << "nginx is not installed";
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        dir_ = make_work_dir();
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx",
                                                "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n"
                                                "    types { text/html html; }\n"
                                                "    location /utf8/ { charset utf-8; }\n"
                                                "    location /labelled/ { charset windows-1251; }\n");
        std::filesystem::create_directories(nginx_->root() + "/utf8");
        std::filesystem::create_directories(nginx_->root() + "/labelled");
        origin_utf8_ = prose();
        origin_1251_ = iconv_convert(prose(), "UTF-8", "CP1251");
        write_file(nginx_->root() + "/utf8/page.html", origin_utf8_);
        write_file(nginx_->root() + "/page.html", origin_1251_);
        write_file(nginx_->root() + "/labelled/page.html", origin_1251_);
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();

        // The single-byte page in place, whole or not when its head is read: the byte-for-byte case.
        relay_ = std::make_unique<relay_in_front>(dir_, nginx_->port(),
                                                  "FromCharset 1251\nToCharset 0\nLosslessSingleByte no\n");
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    // The path on the relay, or on the server itself when port is nginx's.
    std::string url(const std::string& path, std::uint16_t port = 0) const {
        return port != 0 ? "http://127.0.0.1:" + std::to_string(port) + path : relay_->url(path);
    }

    // The head and the body curl got, apart.
    struct answer {
        std::string head;
        std::string body;
    };

    answer fetch(const std::string& options, const std::string& path, std::uint16_t port = 0) {
        const std::string head_file = dir_ + "/head.txt";
        const std::string body_file = dir_ + "/body.bin";
        std::filesystem::remove(body_file);
        const command_result got = run_shell("curl -s -S " + options + " -D " + shell_quoted(head_file) + " -o " +
                                                 shell_quoted(body_file) + " " + shell_quoted(url(path, port)),
                                             dir_);
        EXPECT_EQ(got.status, 0) << got.errors;
        answer a{read_file(head_file), std::filesystem::exists(body_file) ? read_file(body_file) : std::string()};
        return a;
    }

    std::string origin_of(const page_case& p) const { return p.converted ? origin_utf8_ : origin_1251_; }

    std::string dir_;
    std::string origin_utf8_;
    std::string origin_1251_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

bool has_line(const std::string& head, const std::string& start) {
    std::string lower_head = head;
    std::string lower_start = start;
    for (auto* text : {&lower_head, &lower_start}) {
        for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower_head.find("\n" + lower_start) != std::string::npos;
}

// The value of a head's field, as curl saved it.
std::string field_of(const std::string& head, const std::string& name) {
    const std::size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 3;
    return head.substr(start, head.find('\r', start) - start);
}

// One part of a multipart/byteranges body: its field lines and its bytes.
struct range_part {
    std::string head;
    std::string body;
};

// The parts of a body by the boundary its answer's Content-Type names.
std::vector<range_part> parts_of(const std::string& head, const std::string& body) {
    const std::string type = field_of(head, "Content-Type");
    const std::size_t named = type.find("boundary=");
    if (named == std::string::npos) return {};
    const std::string delimiter = "--" + type.substr(named + 9);
    std::vector<range_part> parts;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos && body.compare(at + delimiter.size(), 2, "--") != 0) {
        const std::size_t head_start = at + delimiter.size() + 2;
        const std::size_t head_end = body.find("\r\n\r\n", head_start);
        if (head_end == std::string::npos) break;
        at = body.find("\r\n" + delimiter, head_end + 4);
        if (at == std::string::npos) break;
        parts.push_back({"\n" + body.substr(head_start, head_end + 2 - head_start), body.substr(head_end + 4, at - head_end - 4)});
        at += 2;
    }
    return parts;
}

constexpr page_case CONVERTED{"/utf8/page.html", true};
constexpr page_case IN_PLACE{"/page.html", false};

TEST_F(ranges, a_converted_page_offers_no_ranges_and_a_weak_tag) {
    const answer whole = fetch("", CONVERTED.path);
    EXPECT_EQ(whole.body, iconv_convert(origin_utf8_, "UTF-8", "KOI8-R"));
    EXPECT_FALSE(has_line(whole.head, "Accept-Ranges:")) << whole.head;
    EXPECT_FALSE(has_line(whole.head, "Content-Length:")) << whole.head;
    EXPECT_EQ(field_of(whole.head, "ETag").rfind("W/\"", 0), 0U) << whole.head;

    const answer head = fetch("-I", CONVERTED.path);
    EXPECT_FALSE(has_line(head.head, "Content-Length:")) << head.head;
    EXPECT_FALSE(has_line(head.head, "Accept-Ranges:")) << head.head;
    EXPECT_EQ(field_of(head.head, "ETag"), field_of(whole.head, "ETag")) << head.head;
}

TEST_F(ranges, a_byte_for_byte_page_keeps_its_ranges_length_and_tag) {
    const answer whole = fetch("", IN_PLACE.path);
    EXPECT_EQ(whole.body, iconv_convert(origin_1251_, "CP1251", "KOI8-R"));
    EXPECT_TRUE(has_line(whole.head, "Accept-Ranges: bytes")) << whole.head;
    EXPECT_EQ(field_of(whole.head, "Content-Length"), std::to_string(whole.body.size())) << whole.head;
    EXPECT_EQ(field_of(whole.head, "ETag").front(), '"') << whole.head;

    const answer head = fetch("-I", IN_PLACE.path);
    EXPECT_EQ(field_of(head.head, "Content-Length"), std::to_string(whole.body.size())) << head.head;
    EXPECT_EQ(field_of(head.head, "ETag"), field_of(whole.head, "ETag")) << head.head;
}

TEST_F(ranges, pieces_of_a_byte_for_byte_page_assemble_to_the_relayed_page) {
    const std::string whole = fetch("", IN_PLACE.path).body;
    ASSERT_GT(whole.size(), 1000U);
    const answer first = fetch("-r 0-99", IN_PLACE.path);
    const answer rest = fetch("-r 100-", IN_PLACE.path);
    EXPECT_TRUE(has_line(first.head, "Content-Range: bytes 0-99/")) << first.head;
    EXPECT_EQ(first.body + rest.body, whole);

    // A download cut short and resumed.
    const std::string partial = dir_ + "/resumed.html";
    write_file(partial, whole.substr(0, 777));
    const command_result resumed =
        run_shell("curl -s -S -C - -o " + shell_quoted(partial) + " " + shell_quoted(url(IN_PLACE.path)), dir_);
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    EXPECT_EQ(read_file(partial), whole);
}

// A piece of a body whose length changes cannot be converted where it
// lies: it comes as the server sent it, so that it still fits the
// server's Content-Range, and the log tells once.
TEST_F(ranges, pieces_of_a_converted_page_pass_as_the_server_sent_them) {
    const answer first = fetch("-r 0-99", CONVERTED.path);
    const answer rest = fetch("-r 100-", CONVERTED.path);
    EXPECT_TRUE(has_line(first.head, "Content-Range: bytes 0-99/" + std::to_string(origin_utf8_.size())))
        << first.head;
    EXPECT_EQ(first.body + rest.body, origin_utf8_);

    const answer parts = fetch("-r 0-9,200-299", CONVERTED.path);
    EXPECT_NE(parts.body.find(origin_utf8_.substr(200, 100)), std::string::npos) << parts.body;

    relay_->stop();
    const std::string log = relay_->log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find("Partial content . Passed unconverted ."); at != std::string::npos;
         at = log.find("Partial content . Passed unconverted .", at + 1)) {
        ++count;
    }
    // Once for each of the three answers, the one of several ranges too.
    EXPECT_EQ(count, 3U) << log;
    relay_.reset();
}

// Several ranges of a byte-for-byte page: each part holds the relayed
// page's bytes at its range, under the part head nginx wrote.
TEST_F(ranges, several_ranges_of_a_byte_for_byte_page_are_the_relayed_pages_bytes) {
    const std::string whole = fetch("", IN_PLACE.path).body;
    ASSERT_EQ(whole, iconv_convert(origin_1251_, "CP1251", "KOI8-R"));
    const std::string ranges_option = "-r 0-9,20-29,300-499";
    const answer direct = fetch(ranges_option, IN_PLACE.path, nginx_->port());
    const answer relayed = fetch(ranges_option, IN_PLACE.path);
    EXPECT_TRUE(has_line(relayed.head, "Content-Type: multipart/byteranges")) << relayed.head;
    const std::vector<range_part> sent = parts_of(direct.head, direct.body);
    const std::vector<range_part> got = parts_of(relayed.head, relayed.body);
    ASSERT_EQ(sent.size(), 3U) << direct.body;
    ASSERT_EQ(got.size(), sent.size()) << relayed.body;
    const std::pair<std::size_t, std::size_t> expected[] = {{0, 10}, {20, 10}, {300, 200}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].head, sent[i].head);
        EXPECT_EQ(got[i].body, whole.substr(expected[i].first, expected[i].second)) << got[i].head;
        const bool cyrillic = std::any_of(sent[i].body.begin(), sent[i].body.end(),
                                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (i > 0) {
            EXPECT_TRUE(cyrillic) << sent[i].body;
        }
        if (cyrillic) {
            EXPECT_NE(got[i].body, sent[i].body) << got[i].head;
        }
    }
    EXPECT_EQ(field_of(relayed.head, "Content-Length"), std::to_string(relayed.body.size())) << relayed.head;
}
// The same where nginx labels each part with the server's page: the parts
// are in the client's page, so their labels lose the server's name as the
// head's Content-Type line does, in as many bytes.
TEST_F(ranges, part_labels_no_longer_name_the_servers_page) {
    const std::string path = "/labelled/page.html";
    const std::string whole = fetch("", path).body;
    ASSERT_EQ(whole, iconv_convert(origin_1251_, "CP1251", "KOI8-R"));
    const std::string ranges_option = "-r 0-9,300-499";
    const answer direct = fetch(ranges_option, path, nginx_->port());
    const answer relayed = fetch(ranges_option, path);
    const std::vector<range_part> sent = parts_of(direct.head, direct.body);
    const std::vector<range_part> got = parts_of(relayed.head, relayed.body);
    ASSERT_EQ(sent.size(), 2U) << direct.body;
    ASSERT_EQ(got.size(), sent.size()) << relayed.body;
    const std::pair<std::size_t, std::size_t> expected[] = {{0, 10}, {300, 200}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NE(sent[i].head.find("Content-Type: text/html; charset=windows-1251\r\n"), std::string::npos)
            << sent[i].head;
        const std::string type = field_of(got[i].head, "Content-Type");
        EXPECT_EQ(type, "text/html" + std::string(type.size() - 9, ' ')) << got[i].head;
        EXPECT_EQ(got[i].head.size(), sent[i].head.size()) << got[i].head;
        EXPECT_EQ(got[i].body, whole.substr(expected[i].first, expected[i].second)) << got[i].head;
    }
    EXPECT_EQ(relayed.body.size(), direct.body.size());
}
}  // namespace
