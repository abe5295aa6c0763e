// A real nginx as the upstream server and curl as the browser, through the
// built relay with its default options, over one kept-alive connection.
#include <cstdlib>
#include <gtest/gtest.h>
#include <filesystem>
#include <sstream>
#include <strings.h>

#include "tests/support/curl_batch.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/valtro_process.h"

namespace {

const std::string meta_koi8 = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">";
const std::string meta_1251 = "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'>";

// Russian text in KOI8-R: every letter, then ordinary prose, long enough to
// need several blocks of the relay's buffer.
std::string koi8_text() {
    std::string letters;
    for (int c = 0xC0; c <= 0xFF; ++c) letters += static_cast<char>(c);
    const std::string prose = iconv_convert("Съешь же ещё этих мягких французских булок, да выпей чаю. ", "UTF-8", "KOI8-R");
    std::string text = letters + "\n";
    while (text.size() < 9000) text += prose;
    return text;
}

std::string page(const std::string& head_extra, const std::string& body) {
    return "<html><head>" + head_extra + "<title>test</title></head><body>\n" + body + "\n</body></html>\n";
}

std::string png_bytes() {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 5000; ++i) png += static_cast<char>((i * 131 + 7) & 0xFF);
    return png;
}

struct response {
    std::string header;
    std::string body;
};

// Splits curl's header dump into one header per transfer.
std::vector<std::string> split_headers(const std::string& dump) {
    std::vector<std::string> headers;
    std::size_t at = 0;
    while (at < dump.size()) {
        const std::size_t end = dump.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        headers.push_back(dump.substr(at, end + 4 - at));
        at = end + 4;
    }
    return headers;
}

std::string header_value(const std::string& header, const std::string& name) {
    std::istringstream lines(header);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return value;
        }
    }
    return {};
}

// Run once in two-thread mode from the command line, once in one-thread
// mode from a configuration file.
// A relay mode: its test name and its configuration line; none: the
// two-thread mode from the positional command line.
struct relay_mode {
    const char* name;
    const char* line;
};

void PrintTo(const relay_mode& mode, std::ostream* out) { *out << mode.name; }

class NginxRelay : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        if (nginx_binary().empty()) {
            if (nginx_required()) FAIL() << "nginx is not installed";
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        dir_ = make_work_dir();
        const std::string text = koi8_text();
        text_1251_ = iconv_convert(text, "KOI8-R", "CP1251");
        ASSERT_FALSE(text_1251_.empty());
        header_page_ = page("", text_1251_);
        meta_page_ = page(meta_koi8, text);
        both_page_ = page(meta_1251, text_1251_);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx",
            "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n    gzip_static on;\n"
            "    location /declared/ { charset windows-1251; }\n");
        std::filesystem::create_directories(nginx_->root() + "/declared");
        write_file(nginx_->root() + "/declared/header.html", header_page_);
        write_file(nginx_->root() + "/meta.html", meta_page_);
        write_file(nginx_->root() + "/declared/both.html", both_page_);
        write_file(nginx_->root() + "/image.png", png_bytes());
        write_file(nginx_->root() + "/declared/packed.html", header_page_);
        ASSERT_EQ(std::system(("gzip -9 -n -k " + nginx_->root() + "/declared/packed.html").c_str()), 0);
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();

        if (GetParam().line != nullptr) {
            relay_ = std::make_unique<relay_in_front>(dir_, nginx_->port(), std::string(GetParam().line) + "\n");
        } else {
            relay_ = std::make_unique<relay_in_front>(
                dir_, nginx_->port(), std::vector<std::string>{"1251", "0", "0", "1", "4", "2", "0", "valtro.log"});
        }
        ASSERT_TRUE(relay_->listening());
    }

    // Fetches the paths with one curl over one connection; returns each
    // response and the number of connections curl opened.
    std::vector<response> fetch_all(const std::vector<std::string>& paths, int* connections) {
        const curl_batch got =
            fetch_with_one_curl(dir_, "-s --http1.1 -H 'Accept-Encoding: gzip'", relay_->urls(paths));
        EXPECT_EQ(got.run.status, 0) << got.run.errors;
        *connections = got.connections;
        const std::vector<std::string> headers = split_headers(read_file(dir_ + "/headers.txt"));
        std::vector<response> responses;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            responses.push_back({i < headers.size() ? headers[i] : "", got.bodies[i]});
        }
        return responses;
    }

    static std::string cut(std::string text, const std::string& piece) {
        const std::size_t at = text.find(piece);
        if (at != std::string::npos) text.erase(at, piece.size());
        return text;
    }

    std::string dir_;
    std::string text_1251_, header_page_, meta_page_, both_page_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

TEST_P(NginxRelay, EveryKindOfResponseOverOneKeptAliveConnection) {
    int connections = 0;
    const auto got = fetch_all({"/declared/header.html", "/meta.html", "/declared/both.html", "/image.png",
                                "/declared/packed.html"}, &connections);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(connections, 1);

    // Declared in the header: the charset parameter is cut, the text translated.
    EXPECT_EQ(header_value(got[0].header, "Content-Type"), "text/html");
    EXPECT_EQ(got[0].body, iconv_convert(header_page_, "CP1251", "KOI8-R"));

    // Declared only in META: the tag is cut, the KOI-8 text stays as it is.
    EXPECT_EQ(got[1].body, cut(meta_page_, meta_koi8));

    // Declared in both: both declarations go, the text is translated.
    EXPECT_EQ(header_value(got[2].header, "Content-Type"), "text/html");
    EXPECT_EQ(got[2].body, iconv_convert(cut(both_page_, meta_1251), "CP1251", "KOI8-R"));

    // Not text: byte for byte, header unchanged.
    EXPECT_EQ(got[3].body, png_bytes());
    // Compressed text: decoded, translated and re-framed in chunks.
    EXPECT_EQ(header_value(got[4].header, "Content-Encoding"), "");
    EXPECT_EQ(header_value(got[4].header, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header_value(got[4].header, "Content-Type"), "text/html");
    EXPECT_EQ(got[4].body, iconv_convert(header_page_, "CP1251", "KOI8-R"));

    // The pages translated from CP 1251 are longer than a receive of their
    // head, but nginx writes each in one go: the relay takes the rest that
    // came with the head before its plan, sees that they hold nothing
    // KOI-8 lacks, and they keep their lengths, as the others do.
    for (const std::size_t i : {0U, 1U, 2U, 3U}) {
        EXPECT_EQ(header_value(got[i].header, "Content-Length"), std::to_string(got[i].body.size())) << got[i].header;
    }
    EXPECT_EQ(relay_->log_text().find("Error at search end of MIME-header"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothModes, NginxRelay,
                         ::testing::Values(relay_mode{"TwoThreads", nullptr}, relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"Workers", "Workers 2"}),
                         [](const ::testing::TestParamInfo<relay_mode>& info) { return std::string(info.param.name); });

}  // namespace
