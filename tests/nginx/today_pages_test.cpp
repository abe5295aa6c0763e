// Pages as today's sites write them, from a real nginx through the built
// relay in both relay modes: headless Chromium reads HTML5-declared pages
// (plain and gzip), and a page whose script and stylesheet carry Russian
// strings; lynx reads an undeclared page; an HTTP/1.0 client reads an SSI
// page that ends at the close.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// Writes a small Russian site in CP 1251, with UTF-8 twins of two pages, serves it from nginx and
// fetches it through a relay set up by the test's parameter. The literals here are UTF-8, so text
// is converted once when a file is written and, for lynx and curl, once more when the answer is
// compared. Chromium's answers are compared as the DOM it prints, which holds only what the
// browser itself decoded.
const std::string PROSE = "Съешь же ещё этих мягких французских булок, да выпей чаю.";
const std::string SCRIPT_TEXT = "Привет из скрипта";
const std::string STYLE_TEXT = "Слово из стилей";

std::string in_1251(const std::string& utf8) { return iconv_convert(utf8, "UTF-8", "CP1251"); }

std::string html5_page(const std::string& charset, const std::string& text) {
    return "<!DOCTYPE html><html><head><meta charset=\"" + charset + "\"><title>t</title></head><body><p id=\"p\">" +
           text + "</p></body></html>\n";
}

// The script reads the stylesheet's string back and writes both into the
// page, so the DOM shows what the browser made of each file.
std::string scripted_page() {
    // Neither the page nor its two tags declare a charset, so nothing in the HTML tells the
    // browser how to read the script or the stylesheet.
    return "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"/site/style.css\">"
           "<script src=\"/site/script.js\" defer></script></head><body><p id=\"s\"></p><p id=\"c\"></p></body></html>\n";
}

// Text generated by ::after is not part of the DOM and would be missing from the dump, hence the
// copy into #c. The computed content value comes with its quotes, which the replace strips so that
// the bare string can be searched for.
std::string script_file() {
    return "document.addEventListener('DOMContentLoaded', function () {\n"
           "  document.getElementById('s').textContent = '" + SCRIPT_TEXT + "';\n"
           "  var c = getComputedStyle(document.getElementById('c'), '::after').content;\n"
           "  document.getElementById('c').textContent = c.replace(/\"/g, '');\n"
           "});\n";
}

// CSS honours @charset only as the very first bytes of the file, so nothing may be put before it.
std::string style_file() { return "@charset \"windows-1251\";\n#c::after { content: \"" + STYLE_TEXT + "\"; }\n"; }

std::string dump_dom_command(const std::string& url, const std::string& profile) {
    // Chromium refuses to run as root with its sandbox on. Both arguments pass through a shell and
    // must stay quoted.
    return "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
           "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
           "--user-data-dir=" + shell_quoted(profile) + " --dump-dom " + shell_quoted(url);
}

struct relay_setup {
    bool one_thread;
    // "0" stands for KOI8-R here and "65001" for UTF-8; the SSI test chooses its expected charset
    // name by this value.
    const char* client_page;  // ToCharset
    const char* name;
};

// Without this, gtest would print the struct as raw bytes, pointers included.
void PrintTo(const relay_setup& s, std::ostream* out) { *out << s.name; }

class today_pages : public ::testing::TestWithParam<relay_setup> {
protected:
    void SetUp() override {
        if (nginx_binary().empty()) {
            if (nginx_required()) FAIL() << "nginx is not installed";
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        dir_ = make_work_dir();
        // The types block replaces nginx's inherited map, so the script and the stylesheet need
        // their own entries. /gz/ compresses for clients that accept gzip, whatever the page's
        // size.
        nginx_ = std::make_unique<nginx_server>(
            dir_ + "/nginx",
            "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n"
            "    types { text/html html; application/javascript js; text/css css; }\n"
            "    location /gz/ { gzip on; gzip_min_length 1; gzip_types text/html; }\n"
            "    location /ssi/ { ssi on; }\n");
        const std::string root = nginx_->root();
        for (const char* folder : {"/gz", "/site", "/ssi"}) std::filesystem::create_directories(root + folder);
        // The empty folder is the root itself: the same two pages are written to / and /gz, and
        // only the location's gzip setting differs.
        for (const char* folder : {"", "/gz"}) {
            write_file(root + folder + "/cp1251.html", in_1251(html5_page("windows-1251", PROSE)));
            // Left in UTF-8 although the relay is told FromCharset 1251 below, so this page comes
            // out right only if its own declaration wins over that default.
            write_file(root + folder + "/utf8.html", html5_page("utf-8", PROSE));
        }
        write_file(root + "/site/page.html", in_1251(scripted_page()));
        write_file(root + "/site/script.js", in_1251(script_file()));
        write_file(root + "/site/style.css", in_1251(style_file()));
        write_file(root + "/plain.html", in_1251("<html><body><p>" + PROSE + "</p></body></html>\n"));
        // nginx pastes the included part in byte for byte, so page and part must be in the same
        // charset.
        write_file(root + "/ssi/page.html", in_1251("<html><head><meta charset=\"windows-1251\"></head><body><p>"
                                                    "<!--# include file=\"part.txt\" --></p></body></html>\n"));
        write_file(root + "/ssi/part.txt", in_1251(PROSE));
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();

        // Comes after nginx because it needs its port. For TwoThreadsUtf8 the lines end up as
        // FromCharset 1251, ToCharset 65001, ReplaceMime 3, ReplaceMeta 1 and OneThread off.
        relay_ = std::make_unique<relay_in_front>(
            dir_, nginx_->port(),
            "FromCharset 1251\nToCharset " + std::string(GetParam().client_page) + "\nReplaceMime 3\nReplaceMeta 1\n" +
                "OneThread " + (GetParam().one_thread ? "on" : "off") + "\n");
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    std::string url(const std::string& path) const { return relay_->url(path); }

    command_result dom_of(const std::string& path) {
        // A fresh profile for each page keeps one load's cache from answering the next.
        const std::string profile = make_work_dir(false);
        const command_result dom = run_shell(dump_dom_command(url(path), profile), dir_);
        std::filesystem::remove_all(profile);
        return dom;
    }

    std::string dir_;
    // Members are destroyed in reverse order, so the relay goes before the nginx it talks to.
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

// GTEST_SKIP returns from the function it stands in, so the test itself must call it and this only
// reports whether to. A failure added here outweighs the skip that follows.
bool skip_without(const char* tool) {
    if (command_exists(tool)) return false;
    if (tools_required()) ADD_FAILURE() << tool << " is required under CI";
    return true;
}

TEST_P(today_pages, chromium_reads_html5_declared_pages_plain_and_compressed) {
    if (skip_without("chromium")) GTEST_SKIP() << "chromium is not installed";
    for (const char* path : {"/cp1251.html", "/utf8.html", "/gz/cp1251.html", "/gz/utf8.html"}) {
        const command_result dom = dom_of(path);
        EXPECT_EQ(dom.status, 0) << dom.errors;
        // The dump is UTF-8 whichever charset the relay sent, so one literal serves every setup.
        EXPECT_NE(dom.output.find("<p id=\"p\">" + PROSE + "</p>"), std::string::npos) << path << ": " << dom.output;
    }
}

TEST_P(today_pages, chromium_runs_a_script_and_a_stylesheet_with_russian_strings) {
    if (skip_without("chromium")) GTEST_SKIP() << "chromium is not installed";
    const command_result dom = dom_of("/site/page.html");
    EXPECT_EQ(dom.status, 0) << dom.errors;
    EXPECT_NE(dom.output.find("<p id=\"s\">" + SCRIPT_TEXT + "</p>"), std::string::npos) << dom.output;
    // This needs both files: the stylesheet supplies the string and the script has to run to copy
    // it.
    EXPECT_NE(dom.output.find("<p id=\"c\">" + STYLE_TEXT + "</p>"), std::string::npos) << dom.output;
}

// The terminal lynx writes to is KOI-8, so the relay's client page is too.
class koi8_terminal : public today_pages {};

TEST_P(koi8_terminal, lynx_shows_an_undeclared_page_in_the_terminals_page) {
    if (skip_without("lynx")) GTEST_SKIP() << "lynx is not installed";
    const command_result dump =
        run_shell("lynx -dump -nolist -display_charset=koi8-r " + shell_quoted(url("/plain.html")), dir_);
    EXPECT_EQ(dump.status, 0) << dump.errors;
    EXPECT_NE(dump.output.find(iconv_convert("Съешь же ещё этих мягких", "UTF-8", "KOI8-R")), std::string::npos)
        << dump.output;
}

TEST_P(today_pages, an_http10_client_reads_an_ssi_page_that_ends_at_the_close) {
    const command_result got = run_shell("curl -s --http1.0 -i " + shell_quoted(url("/ssi/page.html")), dir_);
    ASSERT_EQ(got.status, 0) << got.errors;
    // With -i curl prints the head before the body; the first empty line parts them, and its four
    // bytes are skipped below.
    const std::size_t body = got.output.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got.output;
    const std::string head = got.output.substr(0, body);
    // SSI output has no length known in advance and HTTP/1.0 has no chunks, so only the close can
    // mark the end.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    const bool utf8 = std::string(GetParam().client_page) == "65001";
    const std::string name = utf8 ? "utf-8" : "koi8-r";
    // ReplaceMeta 1 puts the client's charset name into the tag, as in charset="koi8-r". Comparing
    // the whole page also catches a tail lost at the close.
    const std::string expected = "<html><head><meta charset=\"" + name + "\"></head><body><p>" + PROSE + "</p></body></html>\n";
    EXPECT_EQ(iconv_convert(got.output.substr(body + 4), name.c_str(), "UTF-8"), expected) << got.output;
}

INSTANTIATE_TEST_SUITE_P(setups, today_pages,
                         ::testing::Values(relay_setup{false, "0", "TwoThreadsKoi8"},
                                           relay_setup{true, "0", "OneThreadKoi8"},
                                           relay_setup{false, "65001", "TwoThreadsUtf8"},
                                           relay_setup{true, "65001", "OneThreadUtf8"}),
                         [](const ::testing::TestParamInfo<relay_setup>& info) { return std::string(info.param.name); });

// Instantiated separately with the KOI8-R setups alone, since lynx is called with a fixed display
// charset.
INSTANTIATE_TEST_SUITE_P(setups, koi8_terminal,
                         ::testing::Values(relay_setup{false, "0", "TwoThreadsKoi8"},
                                           relay_setup{true, "0", "OneThreadKoi8"}),
                         [](const ::testing::TestParamInfo<relay_setup>& info) { return std::string(info.param.name); });

}  // namespace
