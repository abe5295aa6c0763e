// Every way today's pages declare their charset, in the header and in the
// first text, through the response cycle: whatever the framing, the client
// page and where the receives split the declaration, the bytes and every
// declaration the client reads agree, and the text read by that charset
// is the server's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/client_view.h"
#include "tests/stream/stream_harness.h"
#include "tests/support/iconv_text.h"

namespace {

const char* const SAMPLE = "Съешь же ещё этих мягких французских булок, да выпей чаю. ";

struct page_case {
    const char* what;
    std::string content_type;  // the header's value
    std::string declaration;   // at the start of the body; "" for none
    int page;                  // the page the server's text is in
    bool passes;               // sent on unchanged
};

const std::vector<page_case>& page_cases() {
    static const std::vector<page_case> cases = {
        {"HTML5 meta, quoted", "text/html", "<meta charset=\"windows-1251\">", CODEPAGE_1251, false},
        {"HTML5 meta, unquoted", "text/html", "<meta charset=windows-1251>", CODEPAGE_1251, false},
        {"HTML5 meta, single quotes", "text/html", "<meta charset='windows-1251'>", CODEPAGE_1251, false},
        {"HTML5 meta, UTF-8", "text/html", "<META Charset=\"utf-8\"/>", CODEPAGE_UTF8, false},
        {"XHTML meta ending />", "text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\" />", CODEPAGE_1251, false},
        {"meta with content first", "text/html",
         "<meta content=\"text/html; charset=windows-1251\" http-equiv=\"Content-Type\">", CODEPAGE_1251, false},
        {"XML declaration", "text/xml", "<?xml version=\"1.0\" encoding=\"windows-1251\"?>", CODEPAGE_1251, false},
        {"XHTML's XML declaration", "application/xhtml+xml", "<?xml version='1.0' encoding='windows-1251'?>",
         CODEPAGE_1251, false},
        {"RSS's XML declaration", "application/rss+xml", "<?xml version=\"1.0\" encoding=\"windows-1251\"?>",
         CODEPAGE_1251, false},
        {"CSS @charset", "text/css", "@charset \"windows-1251\";", CODEPAGE_1251, false},
        {"quoted header charset", "text/html; charset=\"windows-1251\"", "", CODEPAGE_1251, false},
        {"header charset after another parameter", "text/html; q=1; charset=windows-1251", "", CODEPAGE_1251, false},
        {"script with a header charset", "application/javascript; charset=windows-1251", "", CODEPAGE_1251, false},
        {"undeclared script", "application/javascript", "", CODEPAGE_1251, false},
        {"undeclared SVG", "image/svg+xml", "", CODEPAGE_1251, false},
        {"JSON", "application/json", "", CODEPAGE_UTF8, true},
        {"JSON suffix", "application/ld+json; charset=utf-8", "", CODEPAGE_UTF8, true},
        {"unknown page in an HTML5 meta", "text/html", "<meta charset=\"iso-8859-2\">", CODEPAGE_1251, true},
        {"unknown page in an XML declaration", "text/xml", "<?xml version=\"1.0\" encoding=\"iso-8859-2\"?>",
         CODEPAGE_1251, true},
    };
    return cases;
}

enum framing_kind { COUNTED, CHUNKED, TO_CLOSE };

std::string framed(const page_case& c, const std::string& body, framing_kind framing) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + c.content_type + "\r\n";
    switch (framing) {
    case COUNTED:
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case CHUNKED: {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
    }
    default:
        return "HTTP/1.0 200 OK\r\nContent-Type: " + c.content_type + "\r\n\r\n" + body;
    }
}

std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

bool is_name_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-'; }

// The name at p after blanks and quotes.
std::string name_at(const std::string& text, std::size_t p) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '"' || text[p] == '\'')) ++p;
    std::size_t end = p;
    while (end < text.size() && is_name_byte(text[end])) ++end;
    return text.substr(p, end - p);
}

// Every charset a client reads in the head and the first text, lower case:
// each name after "charset" or "encoding" and an '=', and a stylesheet's
// leading @charset rule.
std::vector<std::string> declared_charsets(const client_view& v) {
    std::vector<std::string> names;
    const std::string text = lower(v.head + v.body.substr(0, 300));
    for (const std::string key : {"charset", "encoding"}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            std::size_t p = at + key.size();
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
            if (p < text.size() && text[p] == '=') names.push_back(name_at(text, p + 1));
        }
    }
    const std::string body = lower(v.body.substr(0, 100));
    if (body.rfind("@charset", 0) == 0) names.push_back(name_at(body, 8));
    return names;
}

// The harness knows the single-byte pages; UTF-8 is the sample itself.
std::string text_in(std::string_view utf8, int page) {
    return page == CODEPAGE_UTF8 ? std::string(utf8) : in_codepage(utf8, page);
}

std::vector<std::string> split_once(const std::string& stream, std::size_t at) {
    return {stream.substr(0, at), stream.substr(at)};
}

class declaration_forms_test : public cycle_test<1>, public testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        cycle_test<1>::SetUp();
        s_.mime_cut_mode = 1;
        s_.meta_cut_mode = 1;
        s_.to_codepage = GetParam();
        build_tables(s_);
    }

    // The client's reading of one relayed response.
    void check(const page_case& c, framing_kind framing, std::size_t split) {
        const std::string text = text_in(std::string(SAMPLE) + SAMPLE, c.page);
        const std::string body = c.declaration + "\n" + text;
        const std::string stream = framed(c, body, framing);
        const cycle_outcome out = relay(split_once(stream, split));
        const std::string where = std::string(c.what) + ", framing " + std::to_string(framing) + ", split at " +
                                  std::to_string(split);
        if (c.passes) {
            EXPECT_EQ(out.output, stream) << where;
            return;
        }
        const client_view v = read_response(out.output);
        const std::vector<std::string> names = declared_charsets(v);
        const std::string client = charset_names[GetParam()];
        for (const std::string& name : names) EXPECT_EQ(name, client) << where;
        // The text after the declaration, read by the client's charset, is
        // the server's text.
        const std::string decoded = iconv_convert(v.body, client.c_str(), "UTF-8");
        const std::string tail = std::string("\n") + SAMPLE + SAMPLE;
        EXPECT_TRUE(decoded.size() >= tail.size() && decoded.compare(decoded.size() - tail.size(), tail.size(), tail) == 0)
            << where << ": " << decoded;
    }
};

TEST_P(declaration_forms_test, bytes_and_declarations_agree_at_every_split_around_the_declaration) {
    for (const page_case& c : page_cases()) {
        for (const framing_kind framing : {COUNTED, CHUNKED, TO_CLOSE}) {
            const std::string stream = framed(c, c.declaration + "\n", framing);
            const std::size_t body_start = stream.find("\r\n\r\n") + 4;
            const std::size_t first = body_start > 24 ? body_start - 24 : 1;
            for (std::size_t split = first; split < body_start + c.declaration.size() + 24; ++split) {
                check(c, framing, split);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(client_pages, declaration_forms_test, testing::Values(CODEPAGE_KOI8, CODEPAGE_UTF8),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == CODEPAGE_UTF8 ? std::string("utf8") : std::string("koi8");
                         });

using kept_alive_test = cycle_test<1>;

// Unrelated resources on one connection: each is read from its own page,
// never from what the one before it declared.
TEST_F(kept_alive_test, each_response_is_translated_from_its_own_page) {
    s_.mime_cut_mode = 1;
    const std::string page = in_codepage(SAMPLE, CODEPAGE_1251);
    const std::string script = in_codepage(SAMPLE, CODEPAGE_1251);
    const std::string utf8 = SAMPLE;
    const auto counted = [](const std::string& type, const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string koi8_page = counted("text/html; charset=koi8-r", in_codepage(SAMPLE, CODEPAGE_KOI8));
    const std::string stream = counted("text/html; charset=koi8-r", in_codepage(SAMPLE, CODEPAGE_KOI8)) +
                               counted("application/javascript", script) +
                               counted("text/html; charset=windows-1251", page);
    const cycle_outcome out = relay({stream.substr(0, koi8_page.size()), stream.substr(koi8_page.size())});
    const std::string koi8 = in_codepage(SAMPLE, CODEPAGE_KOI8);
    EXPECT_EQ(out.output, koi8_page + counted("application/javascript", koi8) +
                              counted("text/html; charset=koi8-r", koi8));
}

}  // namespace

namespace {

using declare_mode_test = cycle_test<1>;

std::string counted_response(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Mode 3 tells the client the page its text is in when the server did not;
// a declaration the server made is renamed as in mode 1.
TEST_F(declare_mode_test, text_without_a_charset_gets_the_clients_and_nothing_else_changes) {
    s_.mime_cut_mode = 3;
    const std::string server = in_codepage(SAMPLE, CODEPAGE_1251);
    const std::string client = in_codepage(SAMPLE, CODEPAGE_KOI8);
    const std::string png = counted_response("image/png", "\x89PNG\xC0\xE0");
    const std::string unknown = counted_response("text/html", "<meta charset=\"iso-8859-2\">" + server);
    struct declare_case {
        const char* what;
        std::string response;
        std::string expected;
    };
    const declare_case cases[] = {
        {"undeclared page", counted_response("text/html", server),
         counted_response("text/html; charset=koi8-r", client)},
        {"undeclared script", counted_response("application/javascript", server),
         counted_response("application/javascript; charset=koi8-r", client)},
        {"declared page", counted_response("text/html; charset=windows-1251", server),
         counted_response("text/html; charset=koi8-r", client)},
        {"not text", png, png},
        {"a body in a page the relay does not know", unknown, unknown},
    };
    for (const declare_case& c : cases) EXPECT_EQ(relay_whole(c.response).output, c.expected) << c.what;
}

// Clients whose text is converted are told their page too.
TEST_F(declare_mode_test, a_utf8_or_transliterating_client_is_told_its_page) {
    s_.mime_cut_mode = 3;
    struct told_case {
        codepage_index page;
        const char* content_type;
    };
    const told_case cases[] = {{CODEPAGE_UTF8, "Content-Type: text/plain; charset=utf-8\r\n"},
                               {CODEPAGE_TRANSLIT, "Content-Type: text/plain; charset=us-ascii\r\n"}};
    for (const told_case& t : cases) {
        s_.to_codepage = t.page;
        build_tables(s_);
        const client_view v =
            read_response(relay_whole(counted_response("text/plain", in_codepage(SAMPLE, CODEPAGE_1251))).output);
        EXPECT_NE(v.head.find(t.content_type), std::string::npos) << v.head;
        if (t.page == CODEPAGE_UTF8) {
            EXPECT_EQ(v.body, SAMPLE);
        } else {
            EXPECT_TRUE(std::all_of(v.body.begin(), v.body.end(), [](char ch) { return ch > 0; })) << v.body;
        }
    }
}

using text_types_test = cycle_test<1>;

// The list decides what is text; the rest passes as the server sent it.
TEST_F(text_types_test, a_list_of_ones_own_decides_which_bodies_are_translated) {
    const std::string saved = options.TextTypes;
    options.TextTypes = "text/html,application/x-own";
    const std::string server = in_codepage(SAMPLE, CODEPAGE_1251);
    const std::string client = in_codepage(SAMPLE, CODEPAGE_KOI8);
    EXPECT_EQ(relay_whole(counted_response("application/x-own", server)).output,
              counted_response("application/x-own", client));
    EXPECT_EQ(relay_whole(counted_response("TEXT/HTML", server)).output, counted_response("TEXT/HTML", client));
    EXPECT_EQ(relay_whole(counted_response("text / html", server)).output, counted_response("text / html", client));
    const std::string css = counted_response("text/css", server);
    EXPECT_EQ(relay_whole(css).output, css);
    options.TextTypes = saved;
}

using close_delimited_test = in_place_cycle_test<1>;

// A short page that ends at the close gets its META step when the close
// comes, as a counted one does when its last byte comes.
TEST_F(close_delimited_test, a_page_shorter_than_the_meta_step_has_its_tag_rewritten_at_the_close) {
    s_.meta_cut_mode = 1;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    const std::string tag = "<meta charset=\"windows-1251\">";
    const std::string body = in_codepage(SAMPLE, CODEPAGE_1251);
    const auto out = relay(split_every(head + tag + body, 40));
    EXPECT_EQ(out.output, head + "<meta charset=\"koi8-r\">" + in_codepage(SAMPLE, CODEPAGE_KOI8));
}

}  // namespace

namespace {

using xml_cut_test = cycle_test<1>;

// An XML reader takes an undeclared document as UTF-8: under the cut modes
// a client in another page is told its page instead.
TEST_F(xml_cut_test, cut_modes_rename_the_xml_declaration_for_a_client_page_other_than_utf8) {
    const std::string text = "\n<p>" + std::string(SAMPLE) + "</p>";
    const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
    struct xml_case {
        int mode;
        int client;
        std::string declaration;  // what the client gets of it
    };
    const xml_case cases[] = {
        {0, CODEPAGE_KOI8, "<?xml version=\"1.0\" encoding=\"koi8-r\"?>"},
        {2, CODEPAGE_KOI8, "<?xml version=\"1.0\" encoding=\"koi8-r\"?>"},
        {0, CODEPAGE_866, "<?xml version=\"1.0\" encoding=\"cp866\"?>"},
        {1, CODEPAGE_KOI8, "<?xml version=\"1.0\" encoding=\"koi8-r\"?>"},
        {-1, CODEPAGE_KOI8, declared},
    };
    for (const std::string type : {"text/xml", "application/xhtml+xml", "application/rss+xml"}) {
        for (const xml_case& c : cases) {
            s_.meta_cut_mode = c.mode;
            s_.to_codepage = c.client;
            build_tables(s_);
            const std::string client_text = in_codepage(text, c.client);
            const std::string response = counted_response(type, declared + in_codepage(text, CODEPAGE_1251));
            EXPECT_EQ(relay_whole(response).output, counted_response(type, c.declaration + client_text))
                << type << ", mode " << c.mode << ", client page " << c.client;
        }
    }
}

// A UTF-8 client reads an undeclared document right: it gets the cut it
// asked for. The body's length loses a digit there, so the converted body
// must start where the shortened head ends.
TEST_F(xml_cut_test, cut_modes_cut_the_xml_declaration_for_a_utf8_client) {
    s_.to_codepage = CODEPAGE_UTF8;
    build_tables(s_);
    const std::string text = "\n<p>" + std::string(SAMPLE) + "</p>";
    const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
    struct utf8_case {
        int mode;
        std::string declaration;
    };
    const utf8_case cases[] = {{0, ""}, {2, "<?xml version=\"1.0\"?>"}, {1, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"}};
    for (const utf8_case& c : cases) {
        s_.meta_cut_mode = c.mode;
        const std::string response = counted_response("text/xml", declared + in_codepage(text, CODEPAGE_1251));
        const client_view v = read_response(relay_whole(response).output);
        EXPECT_EQ(v.body, c.declaration + text) << "mode " << c.mode;
    }
}

}  // namespace
