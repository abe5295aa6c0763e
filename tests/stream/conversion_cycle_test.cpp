// Responses whose length changes on the way: UTF-8 to and from the
// single-byte pages, compressed text decoded, and the response re-framed
// for the client (chunked to HTTP/1.1, up to the close to HTTP/1.0).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "stream/framing/message_exchange.h"
#include "tests/compress/test_encoding.h"
#include "tests/stream/client_view.h"
#include "tests/stream/stream_harness.h"
#include "tests/support/iconv_text.h"

namespace {

// Two- and three-byte sequences, characters KOI-8 lacks (« » — € Ї),
// ASCII between them.
const std::string TEXT = "Съешь же ещё этих мягких французских булок, да выпей чаю. « » — € Її Єє №5 ";

// Content-Length comes behind the given lines and counts bytes, not characters. The tests build
// input and expected output with it alike, so both have the same field order.
std::string counted(const std::string& lines, const std::string& body, const char* version = "HTTP/1.1") {
    return std::string(version) + " 200 OK\r\n" + lines + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string chunked(const std::string& lines, const std::vector<std::string>& pieces) {
    std::string r = "HTTP/1.1 200 OK\r\n" + lines + "Transfer-Encoding: chunked\r\n\r\n";
    for (const std::string& p : pieces) r += chunk(p);
    return r + "0\r\n\r\n";
}

const std::string HTML_UTF8 = "Content-Type: text/html; charset=utf-8\r\n";
const std::string HTML_1251 = "Content-Type: text/html; charset=windows-1251\r\n";

// The CRLF pins the end of the line: "Content-Type: text/html" is not found while ";
// charset=utf-8" still follows it. The start is not pinned.
bool has_line(const std::string& head, const std::string& line) { return head.find(line + "\r\n") != std::string::npos; }

// Builds the body a KOI8-R client should get, with iconv instead of the relay's own tables.
// Characters the page has no byte for become ASCII first: a numeric entity with markup, a plain
// look-alike without.
std::string koi8_of(const std::string& utf8_text, bool markup) {
    // The client's page lacks these; everything else iconv gives.
    std::string t = utf8_text;
    // Columns: the character in UTF-8, its entity for markup, its plain form. The entities are
    // decimal: 171 is U+00AB.
    const char* const lacking[][3] = {{"«", "&#171;", "\""}, {"»", "&#187;", "\""}, {"—", "&#8212;", "-"},
                                      {"€", "&#8364;", "EUR"}, {"Ї", "&#1031;", "I"},  {"ї", "&#1111;", "i"},
                                      {"Є", "&#1028;", "E"},  {"є", "&#1108;", "e"},   {"№", "&#8470;", "N"},
                                      {"І", "&#1030;", "I"},  {"і", "&#1110;", "i"}};
    for (const auto& l : lacking) {
        // The search resumes at the replacement itself. It ends because the replacements are ASCII
        // and so hold none of the searched characters.
        for (std::size_t at = t.find(l[0]); at != std::string::npos; at = t.find(l[0], at)) {
            t.replace(at, std::string(l[0]).size(), markup ? l[1] : l[2]);
        }
    }
    return iconv_convert(t, "UTF-8", "KOI8-R");
}

class conversion_cycle_test : public cycle_test<1> {
protected:
    // The flags are recorded before the run, in the order of the responses, since what a response
    // may become depends on the request it answers, such as HEAD or HTTP/1.0. Without flags the
    // exchange starts empty.
    cycle_outcome relay_with(const std::vector<std::string>& chunks, std::vector<std::uint8_t> requests = {}) {
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        for (const std::uint8_t flags : requests) record_request(cycle.exchange(), flags);
        return cycle.run(chunks);
    }
    // The tables are built from the settings, so a new client page needs a rebuild before the next
    // run.
    void client_page(int codepage) {
        s_.to_codepage = codepage;
        build_tables(s_);
    }
};

TEST_F(conversion_cycle_test, utf8_to_a_single_byte_page_split_at_every_byte) {
    // The second body is three letters, one byte each in both pages, so its length stays 3 while
    // the first body's changes.
    const std::string response = counted(HTML_UTF8, TEXT) + counted(HTML_1251, in_codepage("Ещё", CODEPAGE_1251));
    const std::size_t body_start = response.find("\r\n\r\n") + 4;
    for (std::size_t split = body_start; split < body_start + TEXT.size(); ++split) {
        const cycle_outcome out = relay_with(split_at(response, {split}));
        ASSERT_EQ(out.last_result, RECV_EOF);
        const client_view v = read_response(out.output);
        ASSERT_TRUE(v.chunked && v.complete) << split;
        EXPECT_FALSE(has_line(v.head, "Content-Length: " + std::to_string(TEXT.size())));
        EXPECT_TRUE(has_line(v.head, "Content-Type: text/html")) << v.head;
        ASSERT_EQ(v.body, koi8_of(TEXT, true)) << "split at " << split;
        // The next response on the connection goes the in-place way.
        EXPECT_EQ(v.rest, counted("Content-Type: text/html\r\n", in_codepage("Ещё", CODEPAGE_KOI8)));
    }
}

TEST_F(conversion_cycle_test, utf8_split_across_chunks_to_cp1251) {
    client_page(CODEPAGE_1251);
    s_.from_codepage = CODEPAGE_KOI8;
    // The chunk border cuts the text at each byte, while receives of 7 bytes cut size lines, CRLFs
    // and data elsewhere, so one character may have to be carried across both kinds of border.
    for (std::size_t cut = 1; cut < TEXT.size(); cut += 1) {
        const std::string response = chunked(HTML_UTF8, {TEXT.substr(0, cut), TEXT.substr(cut)});
        const cycle_outcome out = relay_with(split_every(response, 7));
        const client_view v = read_response(out.output);
        ASSERT_TRUE(v.complete) << cut;
        ASSERT_EQ(v.body, iconv_convert(TEXT, "UTF-8", "CP1251")) << cut;
    }
}

TEST_F(conversion_cycle_test, single_byte_page_to_a_utf8_client_split_at_every_byte) {
    client_page(CODEPAGE_UTF8);
    const std::string body = iconv_convert(TEXT, "UTF-8", "CP1251");
    const std::string response = counted(HTML_1251, body);
    // The cuts come at every third byte and begin in the head, so header lines arrive in two
    // receives as well.
    for (std::size_t split = 0; split < response.size(); split += 3) {
        const cycle_outcome out = relay_with(split_at(response, {split}));
        const client_view v = read_response(out.output);
        ASSERT_TRUE(v.complete) << split;
        ASSERT_EQ(v.body, TEXT) << split;
        EXPECT_TRUE(has_line(v.head, "Content-Type: text/html"));
    }
    // Mode 1 names the client's page.
    s_.mime_cut_mode = 1;
    const client_view named = read_response(relay_with({response}).output);
    EXPECT_TRUE(has_line(named.head, "Content-Type: text/html; charset=utf-8")) << named.head;
}

TEST_F(conversion_cycle_test, compressed_text_is_decoded_and_converted) {
    const std::string page = "<html><body>" + TEXT + TEXT + TEXT + "</body></html>";
    for (const test_encoding e : all_encodings) {
        const std::string name = coding_names[coding_of(e)];
        const std::string lines = HTML_UTF8 + "Content-Encoding: " + name + "\r\n";
        for (const bool as_chunks : {false, true}) {
            const std::string packed = encode(e, page);
            // Nine bytes end inside gzip's fixed ten-byte header, so the decoder must carry even
            // that across chunks.
            const std::string response = as_chunks ? chunked(lines, {packed.substr(0, 9), packed.substr(9)})
                                                   : counted(lines, packed);
            // A second response follows at once, which shows that the relay ends the first by its
            // coded length and not by the decoded one.
            const cycle_outcome out = relay_with(split_every(response + counted(HTML_1251, "x"), 11));
            const client_view v = read_response(out.output);
            EXPECT_TRUE(v.complete) << encoding_name(e);
            EXPECT_FALSE(has_line(v.head, "Content-Encoding: " + name));
            EXPECT_EQ(v.body, koi8_of(page, true)) << encoding_name(e) << " chunks " << as_chunks;
            EXPECT_EQ(v.rest, counted("Content-Type: text/html\r\n", "x"));
        }
    }
}

TEST_F(conversion_cycle_test, the_meta_tag_of_decoded_text_chooses_the_page_and_is_rewritten) {
    const std::string tag = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";
    const std::string lines = "Content-Type: text/html\r\nContent-Encoding: gzip\r\n";
    // The header names no charset, so the tag in the decoded text is what tells that the page is
    // UTF-8. By default the whole tag is then cut out.
    const client_view cut = read_response(relay_with({counted(lines, encode(ENCODE_GZIP, tag + TEXT))}).output);
    EXPECT_EQ(cut.body, koi8_of(TEXT, true));
    s_.meta_cut_mode = 1;
    const client_view renamed = read_response(relay_with({counted(lines, encode(ENCODE_GZIP, tag + TEXT))}).output);
    // The tag is ASCII, so an offset found in its UTF-8 form also holds in KOI8. The new name has
    // six bytes for five, so the body grows by one.
    EXPECT_EQ(renamed.body, koi8_of(tag, true).replace(tag.find("utf-8"), 5, "koi8-r") + koi8_of(TEXT, true));
}

TEST_F(conversion_cycle_test, compressed_single_byte_text_goes_through_the_byte_tables) {
    // The page stops before the first « because KOI8 lacks characters from there on; what is left
    // maps one byte to one byte.
    const std::string page = in_codepage(TEXT.substr(0, TEXT.find("«")), CODEPAGE_1251);
    const std::string response = counted(HTML_1251 + "Content-Encoding: gzip\r\n", encode(ENCODE_GZIP, page));
    const client_view v = read_response(relay_with({response}).output);
    EXPECT_EQ(v.body, in_codepage(TEXT.substr(0, TEXT.find("«")), CODEPAGE_KOI8));
}

// Decoded pieces split escapes anywhere; they come out as the in-place
// path writes them: the server page's translated, UTF-8 runs as they came.
TEST_F(conversion_cycle_test, compressed_single_byte_text_translates_escapes_as_in_place) {
    std::string page;
    // In windows-1251 E1 FE E4 are б ю д, which KOI8-R has at C2 C0 C4. D0 B1 D1 8E is бю in UTF-8
    // and stays as written, lower-case digits included.
    for (int i = 0; i < 60; ++i) page += "<a href=\"?q=%E1%FE%e4&u=%D0%B1%d1%8E&x=%AB%E0\">" + std::to_string(i) + "</a>\n";
    const client_view in_place = read_response(relay_with({counted(HTML_1251, page)}).output);
    // Checks the reference itself first: two bodies left untranslated would also compare equal
    // below.
    ASSERT_NE(in_place.body.find("?q=%C2%C0%C4&u=%D0%B1%d1%8E&x=%"), std::string::npos) << in_place.body;
    const std::string response = counted(HTML_1251 + "Content-Encoding: gzip\r\n", encode(ENCODE_GZIP, page));
    for (const std::size_t size : {1, 2, 3, 5, 7, 64}) {
        const client_view v = read_response(relay_with(split_every(response, size)).output);
        EXPECT_TRUE(v.complete) << size;
        EXPECT_EQ(v.body, in_place.body) << "receives of " << size;
    }
}

TEST_F(conversion_cycle_test, http10_client_gets_no_length_and_the_connection_closes) {
    const std::string first = counted(HTML_UTF8 + "Connection: keep-alive\r\n", TEXT);
    const cycle_outcome out = relay_with({first + counted(HTML_UTF8, "later")}, {VERSION_HTTP10, 0});
    EXPECT_EQ(out.last_result, RECV_EOF);
    const client_view v = read_response(out.output);
    EXPECT_FALSE(v.chunked);
    // Without chunks and without a length the close is all that marks the body's end, so the
    // server's keep-alive has to give way.
    EXPECT_TRUE(has_line(v.head, "Connection: close")) << v.head;
    EXPECT_FALSE(has_line(v.head, "Connection: keep-alive"));
    EXPECT_EQ(v.head.find("Content-Length"), std::string::npos);
    // The body ends where the connection does: the next response is not sent.
    EXPECT_EQ(v.body, koi8_of(TEXT, true));
}

TEST_F(conversion_cycle_test, http11_client_gets_chunks_and_the_next_response_follows) {
    const std::string second = counted(HTML_1251, in_codepage("Привет", CODEPAGE_1251));
    // Receives of 5 bytes fall across chunk size lines and across the border between the two
    // responses. Flags of 0 stand for HTTP/1.1 requests whose client stays.
    const cycle_outcome out = relay_with(split_every(chunked(HTML_UTF8, {TEXT}) + second, 5), {0, 0});
    const client_view v = read_response(out.output);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.body, koi8_of(TEXT, true));
    EXPECT_EQ(v.rest, counted("Content-Type: text/html\r\n", in_codepage("Привет", CODEPAGE_KOI8)));
}

TEST_F(conversion_cycle_test, a_body_up_to_the_close_ends_with_the_last_chunk) {
    // The head has neither a length nor chunks, so the server's close ends the body; for the
    // client that must become a zero-size chunk, which complete checks.
    const std::string response = "HTTP/1.1 200 OK\r\n" + HTML_UTF8 + "Connection: close\r\n\r\n" + TEXT;
    const client_view v = read_response(relay_with(split_every(response, 13)).output);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.body, koi8_of(TEXT, true));
}

TEST_F(conversion_cycle_test, characters_the_page_lacks_by_content_type) {
    struct lacking_case {
        const char* type;
        int mode;
        std::string expected;
    };
    // A stand-in in markup or a stylesheet never becomes a quote.
    std::string safe = koi8_of(TEXT, false);
    // TEXT has no quotes of its own, so each one found here came from « or »; in markup it could
    // end an attribute, hence the question mark.
    for (std::size_t at = safe.find('"'); at != std::string::npos; at = safe.find('"', at)) safe[at] = '?';
    const std::string prose = TEXT.substr(0, TEXT.find(" «"));
    // A CSS escape ends with a space of its own, so where the text has a space too there are two;
    // between Ї and ї there is one. Before the 5 it is needed: without it the digit would read as
    // part of the escape, \21165.
    const std::string css = koi8_of(prose, false) + " \\00AB  \\00BB  \\2014  \\20AC  \\0407 \\0457  \\0404 \\0454  \\2116 5 ";
    const lacking_case cases[] = {
        {"text/html", LACKING_ENTITY, koi8_of(TEXT, true)},   {"text/xml", LACKING_ENTITY, koi8_of(TEXT, true)},
        {"text/plain", LACKING_ENTITY, koi8_of(TEXT, false)}, {"text/css", LACKING_ENTITY, css},
        {"text/html", LACKING_STANDIN, safe},                 {"text/plain", LACKING_STANDIN, koi8_of(TEXT, false)},
    };
    for (const lacking_case& c : cases) {
        s_.lacking_mode = c.mode;
        const std::string lines = std::string("Content-Type: ") + c.type + "; charset=utf-8\r\n";
        const client_view v = read_response(relay_with({counted(lines, TEXT)}).output);
        EXPECT_EQ(v.body, c.expected) << c.type << " mode " << c.mode;
    }
    s_.lacking_mode = LACKING_QUESTION;
    const client_view v = read_response(relay_with({counted(HTML_UTF8, "€ — ж")}).output);
    // € and — take three bytes each in UTF-8 but give one question mark apiece: the replacement
    // goes by character, not by byte.
    EXPECT_EQ(v.body, "? ? " + iconv_convert("ж", "UTF-8", "KOI8-R"));
}

TEST_F(conversion_cycle_test, a_byte_order_mark_makes_the_text_utf8) {
    const std::string bom = "\xEF\xBB\xBF";
    // Empties the log, so that the search below sees the messages of this run alone.
    take_log_messages();
    // It wins over the header, and a single-byte client does not get it.
    const client_view v = read_response(relay_with({counted(HTML_1251, bom + TEXT)}).output);
    EXPECT_EQ(v.body, koi8_of(TEXT, true));
    bool logged = false;
    for (const std::string& m : take_log_messages()) logged = logged || m.find("byte order mark") != std::string::npos;
    EXPECT_TRUE(logged);
    // A UTF-8 client gets the text as it is, BOM and length included.
    client_page(CODEPAGE_UTF8);
    const std::string same = counted("Content-Type: text/html\r\n", bom + TEXT);
    EXPECT_EQ(relay_with({same}).output, same);
}

TEST_F(conversion_cycle_test, responses_that_pass_unchanged) {
    const std::string packed = encode(ENCODE_GZIP, TEXT);
    struct pass_case {
        const char* what;
        std::string response;
        int client;
    };
    // Each row has its own reason to pass. Gzip text already in the client's page stays coded,
    // because decoding it would bring no conversion.
    const pass_case cases[] = {
        {"no-transform", counted(HTML_UTF8 + "Content-Encoding: gzip\r\nCache-Control: public, no-transform\r\n", packed),
         CODEPAGE_KOI8},
        {"unknown coding", counted(HTML_UTF8 + "Content-Encoding: compress\r\n", packed), CODEPAGE_KOI8},
        {"two codings", counted(HTML_UTF8 + "Content-Encoding: gzip, br\r\n", packed), CODEPAGE_KOI8},
        {"coded in the client's page", counted(HTML_UTF8 + "Content-Encoding: gzip\r\n", packed), CODEPAGE_UTF8},
        {"utf-8 to a utf-8 client", counted("Content-Type: text/plain; charset=utf-8\r\n", TEXT), CODEPAGE_UTF8},
        {"unknown charset", counted("Content-Type: text/html; charset=shift_jis\r\n", "\x82\xA0"), CODEPAGE_KOI8},
        {"not text", counted("Content-Type: image/png\r\n", TEXT), CODEPAGE_KOI8},
    };
    // -1 leaves the Content-Type line alone, so input and output can be compared byte for byte.
    s_.mime_cut_mode = -1;
    for (const pass_case& c : cases) {
        client_page(c.client);
        EXPECT_EQ(relay_with({c.response}).output, c.response) << c.what;
    }
}

TEST_F(conversion_cycle_test, answers_without_a_body_are_not_converted) {
    // The length announces 120 bytes that do not follow. The recorded METHOD_HEAD is what tells
    // the relay so; without it the heads behind this one would be taken for its body.
    const std::string head_answer = "HTTP/1.1 200 OK\r\n" + HTML_UTF8 + "Content-Length: 120\r\n\r\n";
    const std::string no_content = "HTTP/1.1 204 No Content\r\n" + HTML_UTF8 + "\r\n";
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\n" + HTML_UTF8 + "\r\n";
    const std::string cut = "Content-Type: text/html\r\n";
    const cycle_outcome out = relay_with({head_answer + no_content + not_modified}, {METHOD_HEAD, 0, 0});
    // The HEAD answer stands for a body a GET gets converted, whose length
    // is not the server's.
    EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\n" + cut + "\r\n" + "HTTP/1.1 204 No Content\r\n" + cut + "\r\n" +
                              "HTTP/1.1 304 Not Modified\r\n" + cut + "\r\n");
}

TEST_F(conversion_cycle_test, validators_follow_the_converted_body) {
    s_.mime_cut_mode = -1;
    const std::string lines = HTML_UTF8 + "ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n";
    const client_view whole = read_response(relay_with({counted(lines, TEXT)}).output);
    EXPECT_TRUE(whole.complete);
    // Conversion changes the bytes, so a strong tag would promise too much and W/ marks it as
    // weak. Accept-Ranges goes because the client's offsets would not be the server's.
    EXPECT_TRUE(has_line(whole.head, "ETag: W/\"v1\"")) << whole.head;
    EXPECT_EQ(whole.head.find("Accept-Ranges"), std::string::npos) << whole.head;

    // A piece at the server's offsets passes as it came, and the answers
    // without a body name the weak tag the client holds.
    const std::string piece = "HTTP/1.1 206 Partial Content\r\n" + lines + "Content-Range: bytes 0-9/" +
                              std::to_string(TEXT.size()) + "\r\nContent-Length: 10\r\n\r\n" + TEXT.substr(0, 10);
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\n" + lines + "\r\n";
    const std::string head_answer = "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 120\r\n\r\n";
    const std::string weak = HTML_UTF8 + "ETag: W/\"v1\"\r\n";
    // The 206 carries 10 bytes, the five two-byte letters of Съешь. In KOI8 they would be 5 and
    // belie the Content-Range, so this piece stays unconverted and keeps its strong tag.
    const cycle_outcome out = relay_with({piece + not_modified + head_answer}, {0, 0, METHOD_HEAD});
    EXPECT_EQ(out.output, piece + "HTTP/1.1 304 Not Modified\r\n" + weak + "\r\n" + "HTTP/1.1 200 OK\r\n" + weak + "\r\n");
}

TEST_F(conversion_cycle_test, byte_for_byte_bodies_keep_their_validators) {
    s_.mime_cut_mode = -1;
    // With these options the page goes through the byte tables at its own length, six bytes for
    // six letters, so the HEAD answer's length of 6, the strong tag and the ranges all still hold.
    apply_in_place_options();
    const std::string lines = HTML_1251 + "ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n";
    const std::string body = in_codepage("Привет", CODEPAGE_1251);
    const std::string head_answer = "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 6\r\n\r\n";
    const cycle_outcome out = relay_with({counted(lines, body) + head_answer}, {0, METHOD_HEAD});
    EXPECT_EQ(out.output, counted(lines, in_codepage("Привет", CODEPAGE_KOI8)) + head_answer);
}

// By default a single-byte page whose body may hold characters the
// client's page lacks is converted; its HEAD cannot be looked at, so it
// claims no length a GET might not bring.
TEST_F(conversion_cycle_test, a_head_answer_between_single_byte_pages_claims_no_length) {
    s_.mime_cut_mode = -1;
    const std::string lines = HTML_1251 + "ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n";
    const std::string head_answer = "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 6\r\n\r\n";
    const cycle_outcome out = relay_with({head_answer}, {METHOD_HEAD});
    EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\n" + HTML_1251 + "ETag: W/\"v1\"\r\n\r\n");
}

TEST_F(conversion_cycle_test, corrupt_or_cut_compressed_bodies_pass_the_rest_and_the_next_is_found) {
    const std::string packed = encode(ENCODE_GZIP, TEXT + TEXT);
    std::string corrupt = packed;
    // Bytes 20 and 21 lie behind gzip's ten-byte header, so the body still looks like gzip at its
    // start. An XOR with a nonzero mask is sure to change each byte.
    corrupt[20] = static_cast<char>(corrupt[20] ^ 0x5A);
    corrupt[21] = static_cast<char>(corrupt[21] ^ 0xA5);
    const std::string lines = HTML_UTF8 + "Content-Encoding: gzip\r\n";
    const std::string next = counted(HTML_1251, in_codepage("Ещё", CODEPAGE_1251));
    for (const std::string& body : {corrupt, packed.substr(0, packed.size() / 2), std::string("not gzip at all")}) {
        take_log_messages();
        // Content-Length counts the coded bytes as they are sent, so the relay can find the next
        // response even after decoding has failed.
        const cycle_outcome out = relay_with(split_every(counted(lines, body) + next, 17), {0, 0});
        EXPECT_EQ(out.last_result, RECV_EOF);
        const client_view v = read_response(out.output);
        EXPECT_TRUE(v.complete);
        EXPECT_EQ(v.rest, counted("Content-Type: text/html\r\n", in_codepage("Ещё", CODEPAGE_KOI8)));
        bool logged = false;
        for (const std::string& m : take_log_messages()) logged = logged || m.find("Compressed body") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST_F(conversion_cycle_test, a_decompression_bomb_stops_at_the_caps_and_the_next_is_found) {
    // 8 MiB of one letter, which gzip packs into a small fraction of that.
    const std::string bomb = encode(ENCODE_GZIP, std::string(std::size_t{8} << 20, 'a'));
    const std::string next = counted(HTML_1251, in_codepage("Ещё", CODEPAGE_1251));
    take_log_messages();
    const cycle_outcome out = relay_with(split_every(counted(HTML_UTF8 + "Content-Encoding: gzip\r\n", bomb) + next, 4096),
                                         {0, 0});
    EXPECT_EQ(out.last_result, RECV_EOF);
    const client_view v = read_response(out.output);
    EXPECT_TRUE(v.complete);
    // Decoded up to the cap, then the rest of the coded bytes as they came.
    EXPECT_LT(v.body.size(), std::size_t{2} << 20);
    EXPECT_EQ(v.body.substr(0, 1 << 20), std::string(1 << 20, 'a'));
    EXPECT_EQ(v.rest, counted("Content-Type: text/html\r\n", in_codepage("Ещё", CODEPAGE_KOI8)));
    bool logged = false;
    for (const std::string& m : take_log_messages()) logged = logged || m.find("decoding limits") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(conversion_cycle_test, invalid_utf8_split_at_every_byte_converts_as_a_whole) {
    // Truncated, overlong, surrogate, past U+10FFFF, stray continuation.
    const std::string bad = "a\xD0\xC0 \xE0\x80\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \x80\xBF \xF0\x9F\x98 ж\xD0";
    const std::string response = counted(HTML_UTF8, bad);
    // One receive gives the reference, and the loop asks that no cut changes it. The first two
    // bytes are pinned: D0 opens a two-byte sequence that C0 cannot continue, so a question mark
    // follows the a.
    const std::string whole = read_response(relay_with({response}).output).body;
    EXPECT_EQ(whole.substr(0, 2), "a?");
    // The text ends in a lone D0, which must be settled by the end of the body, since no byte is
    // left to complete it.
    for (std::size_t split = 1; split < response.size(); ++split) {
        ASSERT_EQ(read_response(relay_with(split_at(response, {split})).output).body, whole) << split;
    }
}

TEST_F(conversion_cycle_test, a_long_page_needs_many_blocks) {
    std::string page;
    while (page.size() < 300000) page += TEXT;
    const std::string lines = HTML_UTF8 + "Content-Encoding: gzip\r\n";
    client_page(CODEPAGE_KOI8);
    // Entities take more room than the characters they replace: « has two bytes in UTF-8 and six
    // as an entity.
    s_.lacking_mode = LACKING_ENTITY;
    // The page repeats itself and packs well, so one receive can bring text for many output
    // blocks, and the relay must go on filling them without new input.
    const cycle_outcome out = relay_with(split_every(counted(lines, encode(ENCODE_GZIP, page)), 65536));
    const client_view v = read_response(out.output);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.body, koi8_of(page, true));
}

}  // namespace
