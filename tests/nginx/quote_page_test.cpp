// A UTF-8 or CP 1251 page full of quotes the KOI-8 page lacks, from a real nginx
// through the built relay to headless Chromium: the attributes stay whole,
// the inline and the external script run and write what they hold into
// the page, and the stylesheets' generated content is computed, all with
// the original characters.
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

// Serves one page, its script and its stylesheet from nginx in the source charset, loads the page
// through the relay in a browser and compares the resulting DOM. The constants below go both into
// the served files and into the expected output, so a lost or altered character shows as a
// mismatch. Each text stands inside some delimiter of HTML, JavaScript or CSS, which a careless
// substitute for a quote would close too early. The page's scripts copy attributes and generated
// content into paragraphs, since the dump shows only the document itself.
const std::string POSTER = "Плакат «Трамваю — да!»";
const std::string INLINE_TEXT = "… «растут»";
const std::string EXTERNAL_TEXT = "’внешний» скрипт";
const std::string SHEET_TEXT = "«Раздел»";
const std::string STYLE_TEXT = "’Стиль»";

// The page's charset as nginx and iconv name it.
struct source_page {
    // Both names must mean the same charset: the first goes into nginx's header and the page's
    // meta tag, the second decides the bytes on disk.
    const char* nginx_name;
    const char* iconv_name;
};

// Returns UTF-8 whatever charset it declares; SetUp converts the bytes to match. The inline script
// stands after the paragraphs because it fills one of them at once, and the newline in it ends the
// comment so that the assignment runs.
std::string quote_page(const std::string& charset) {
    return "<!DOCTYPE html><html><head><meta charset=\"" + charset + "\"><title>q</title>"
           "<link rel=\"stylesheet\" href=\"/q/style.css\"><script src=\"/q/script.js\" defer></script>"
           "<style>#d::after { content: \"" + STYLE_TEXT + "\"; }</style></head><body>"
           "<img id=\"i\" alt=\"" + POSTER + "\" title='" + SHEET_TEXT + "'>"
           "<input id=\"v\" value=\"" + SHEET_TEXT + "\">"
           "<p id=\"s\"></p><p id=\"x\"></p><p id=\"a\"></p><p id=\"c\"></p><p id=\"d\"></p>"
           "<script>// a comment with « in it\ndocument.getElementById('s').textContent = \"" + INLINE_TEXT +
           "\";</script></body></html>\n";
}

// Writes every value into the page's text, so the DOM shows what the
// browser made of each.
std::string script_file() {
    // The script is deferred, so its listener is registered before DOMContentLoaded fires. A
    // computed content value comes with double quotes around it, which after() strips: "«Раздел»"
    // in quotes becomes plain «Раздел».
    return "document.addEventListener('DOMContentLoaded', function () {\n"
           "  var $ = function (id) { return document.getElementById(id); };\n"
           "  $('x').textContent = `" + EXTERNAL_TEXT + "`;\n"
           "  $('a').textContent = [$('i').alt, $('i').title, $('v').value].join('|');\n"
           "  var after = function (id) { return getComputedStyle($(id), '::after').content.replace(/\"/g, ''); };\n"
           "  $('c').textContent = after('c');\n"
           "  $('d').textContent = after('d');\n"
           "});\n";
}

std::string style_file() { return "#c::after { content: \"" + SHEET_TEXT + "\"; }\n"; }

class quote_page_test : public ::testing::TestWithParam<source_page> {
protected:
    void SetUp() override {
        // Two separate switches decide between failing and skipping: nginx_required() for nginx
        // and tools_required() for the browser.
        if (nginx_binary().empty()) {
            if (nginx_required()) FAIL() << "nginx is not installed";
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
        }
        if (!command_exists("chromium")) {
            if (tools_required()) FAIL() << "chromium is required under CI";
            GTEST_SKIP() << "chromium is not installed";
        }
        dir_ = make_work_dir();
        const source_page page = GetParam();
        const auto in_page = [&page](const std::string& text) { return iconv_convert(text, "UTF-8", page.iconv_name); };
        // By default nginx adds no charset to text/css, so charset_types lists it with the others;
        // without that the stylesheet would arrive unlabelled.
        nginx_ = std::make_unique<nginx_server>(
            dir_ + "/nginx",
            "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n"
            "    types { text/html html; application/javascript js; text/css css; }\n"
            "    charset " + std::string(page.nginx_name) +
                ";\n    charset_types text/html application/javascript text/css;\n");
        std::filesystem::create_directories(nginx_->root() + "/q");
        write_file(nginx_->root() + "/q/page.html", in_page(quote_page(page.nginx_name)));
        write_file(nginx_->root() + "/q/script.js", in_page(script_file()));
        write_file(nginx_->root() + "/q/style.css", in_page(style_file()));
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        relay_ = std::make_unique<relay_in_front>(dir_, nginx_->port(),
                                                  "ToCharset 0\nReplaceMime 1\nReplaceMeta 1\nLosslessSingleByte yes\n");
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    // Each call uses a fresh browser profile, so nothing cached earlier can stand in for the
    // relay's answer, and removes it once the browser has exited.
    command_result dom_of(const std::string& path) {
        const std::string profile = make_work_dir(false);
        const command_result dom = run_shell(
            "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
            "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
            "--user-data-dir=" + shell_quoted(profile) + " --dump-dom " +
                shell_quoted(relay_->url(path)),
            dir_);
        std::filesystem::remove_all(profile);
        return dom;
    }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

TEST_P(quote_page_test, quotes_the_page_lacks_break_no_attribute_script_or_style) {
    const command_result dom = dom_of("/q/page.html");
    ASSERT_EQ(dom.status, 0) << dom.errors;
    // Whole elements are compared, tags included, so an extra or missing character fails too. The
    // third one joins alt, title and value with a bar, covering double-quoted and single-quoted
    // attributes.
    const std::string expected[] = {
        "<p id=\"s\">" + INLINE_TEXT + "</p>",
        "<p id=\"x\">" + EXTERNAL_TEXT + "</p>",
        "<p id=\"a\">" + POSTER + "|" + SHEET_TEXT + "|" + SHEET_TEXT + "</p>",
        "<p id=\"c\">" + SHEET_TEXT + "</p>",
        "<p id=\"d\">" + STYLE_TEXT + "</p>",
    };
    for (const std::string& text : expected) EXPECT_NE(dom.output.find(text), std::string::npos) << text << "\n" << dom.output;
}

INSTANTIATE_TEST_SUITE_P(sources, quote_page_test,
                         testing::Values(source_page{"utf-8", "UTF-8"}, source_page{"windows-1251", "CP1251"}),
                         [](const testing::TestParamInfo<source_page>& info) {
                             // The iconv name cannot serve directly, as a test name may not hold a
                             // hyphen: "UTF-8" starts with U and gives utf8, and "CP1251" gives
                             // cp1251.
                             return info.param.iconv_name[0] == 'U' ? std::string("utf8") : std::string("cp1251");
                         });

}  // namespace
