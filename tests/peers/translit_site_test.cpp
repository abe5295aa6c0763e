// A CP 1251 page and a UTF-8 page served by a real nginx, read through the
// built relay by a client of the transliterating page (ToCharset 20127) in
// both relay modes: with curl, and rendered by lynx.
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"

namespace {

const char* const translit_server_block =
    "    listen 127.0.0.1:@PORT@;\n"
    "    root @ROOT@;\n"
    "    location /win/ { charset windows-1251; }\n"
    "    location /utf8/ { charset utf-8; gzip on; gzip_min_length 1; gzip_proxied any; }\n";

// Every letter here, the Ukrainian and Belarusian ones included, exists in CP 1251, so the same
// prose can be stored in both encodings.
const std::string prose_utf8 =
    "Щука и ёж. Съешь же ещё этих мягких французских булок, да выпей чаю. Київ, Ґанок, Беларусь: ўсё.";
// The expected text covers letters that become several (Щ to Shch, ъ to ie) and one that vanishes
// (ь), so "Съешь" reads "Sieesh".
const std::string prose_latin =
    "Shchuka i ezh. Sieesh zhe eshche etikh miagkikh frantsuzskikh bulok, da vypei chaiu. Kiiv, Ganok, "
    "Belarus: use.";

std::string page(const std::string& prose) {
    return "<html><head><title>Test</title></head><body><p>" + prose + "</p></body></html>\n";
}

class TranslitSite : public testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        // A skip leaves SetUp here, before dir_ and nginx_ are set, yet googletest still calls
        // TearDown.
        SKIP_WITHOUT_PROGRAMS("nginx", "curl", "lynx");
        dir_ = make_work_dir(false);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", translit_server_block);
        std::filesystem::create_directories(nginx_->root() + "/win");
        std::filesystem::create_directories(nginx_->root() + "/utf8");
        write_file(nginx_->root() + "/win/page.html", iconv_convert(page(prose_utf8), "UTF-8", "CP1251"));
        write_file(nginx_->root() + "/utf8/page.html", page(prose_utf8));
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    }

    void TearDown() override {
        // nginx works inside dir_, so it goes before the directory is removed. The relay belongs
        // to the test body and is already gone by now.
        nginx_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // nginx is the relay's upstream directly. FromCharset keeps its default of 1251, which is
    // wrong for the /utf8/ page, so that page comes out right only if its declared charset is
    // followed.
    std::unique_ptr<peer_relay> start_relay() {
        return std::make_unique<peer_relay>(GetParam(), nginx_->port(),
                                            relay_options{{"ToCharset", "20127"}, {"ReplaceMime", "1"}});
    }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
};

TEST_P(TranslitSite, PagesOfBothServerPagesArriveInLatinLettersDeclaredAsAscii) {
    const auto relay = start_relay();
    ASSERT_TRUE(relay->ready());
    // With --compressed curl asks for gzip and unpacks the answer if it is still compressed, so
    // the body compared below is plain text either way.
    const curl_run r = run_curl(dir_, {{relay->url("/win/page.html"), {}},
                                       {relay->url("/utf8/page.html"), {"--compressed"}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    ASSERT_EQ(r.transfers.size(), 2u);
    for (const transfer& t : r.transfers) {
        EXPECT_EQ(header_value(t.header, "Content-Type"), "text/html; charset=us-ascii") << t.header;
        EXPECT_TRUE(same_bytes(t.body, page(prose_latin)));
    }
}

TEST_P(TranslitSite, LynxShowsTheTransliteratedText) {
    const auto relay = start_relay();
    ASSERT_TRUE(relay->ready());
    // The prose is longer than 80 columns; the wide setting keeps lynx from wrapping it, which
    // would break the search for it as one string.
    const program_result r =
        run_program({"lynx", "-dump", "-nolist", "-width=400", relay->url("/win/page.html")}, 10000);
    ASSERT_EQ(r.status, 0) << r.errors << "relay log:\n" << relay->log();
    EXPECT_NE(r.output.find(prose_latin), std::string::npos) << r.output;
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass
    // the test.
    for (const char ch : r.output) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << r.output;
}

// The menu's page stays KOI-8: only a rule on lynx's own User-Agent makes
// its page the Latin letters.
TEST_P(TranslitSite, LynxChosenByItsUserAgentReadsTheTransliteratedText) {
    // start_relay() is not used because it sets ToCharset for every client; here that keyword
    // keeps its default.
    const auto relay = std::make_unique<peer_relay>(
        GetParam(), nginx_->port(), relay_options{{"ClientPage", "agent ^Lynx/ translit"}, {"ReplaceMime", "1"}});
    ASSERT_TRUE(relay->ready());
    const program_result r =
        run_program({"lynx", "-dump", "-nolist", "-width=400", relay->url("/win/page.html")}, 10000);
    ASSERT_EQ(r.status, 0) << r.errors << "relay log:\n" << relay->log();
    EXPECT_NE(r.output.find(prose_latin), std::string::npos) << r.output;
    // curl's User-Agent does not begin with "Lynx/", so the same relay must still give it KOI-8.
    const curl_run koi = run_curl(dir_, {{relay->url("/win/page.html"), {}}});
    ASSERT_EQ(koi.transfers.size(), 1u) << koi.run.errors;
    EXPECT_EQ(header_value(koi.transfers[0].header, "Content-Type"), "text/html; charset=koi8-r");
}

// Each test runs once per relay mode, the event loop included, so three tests make nine cases.
INSTANTIATE_TEST_SUITE_P(BothModes, TranslitSite, every_relay_mode(), relay_mode_name);

}  // namespace
