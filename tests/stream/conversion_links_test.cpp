// Links back to the site in the text bodies the relay converts while it
// speaks HTTPS to the site: the site's https:// origin becomes the relay's
// http:// one wherever the body is cut (receives, chunks, decoded pieces,
// full blocks), and nothing else is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "stream/framing/message_exchange.h"
#include "tests/compress/test_encoding.h"
#include "tests/stream/client_view.h"
#include "tests/stream/stream_harness.h"
#include "tests/support/iconv_text.h"

namespace {

// SITE has 22 bytes and RELAY 21, so each rewritten link shortens the body by one and the server's
// Content-Length no longer holds.
const std::string SITE = "https://localhost:8443";
const std::string RELAY = "http://localhost:8080";

// Links to the site in the forms a page writes them, and look-alikes that
// name another host or port.
const std::string LINKS_UTF8 = "Ссылки: <a href=\"https://localhost:8443/x\">сюда</a> HTTPS://LocalHost:8443/y?q "
                               "(https://localhost:8443) https://localhost.evil/ https://localhost:84430/ "
                               "https://localhost:8444/ https://localhostX/ http://localhost:8443/ конец";
// Scheme and host match in any case and come out in RELAY's spelling. The last five links stay: a
// longer host name, a port with one more digit, another port, a host with one more letter, and
// http where SITE has https.
const std::string REWRITTEN_UTF8 = "Ссылки: <a href=\"http://localhost:8080/x\">сюда</a> http://localhost:8080/y?q "
                                   "(http://localhost:8080) https://localhost.evil/ https://localhost:84430/ "
                                   "https://localhost:8444/ https://localhostX/ http://localhost:8443/ конец";

const std::string HTML_UTF8 = "Content-Type: text/html; charset=utf-8\r\n";
const std::string HTML_1251 = "Content-Type: text/html; charset=windows-1251\r\n";

std::string counted(const std::string& lines, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A piece must not be empty: its size line would be 0, which ends the body early.
std::string chunked(const std::string& lines, const std::vector<std::string>& pieces) {
    std::string r = "HTTP/1.1 200 OK\r\n" + lines + "Transfer-Encoding: chunked\r\n\r\n";
    // A 64-bit size needs at most 16 hex digits; with CRLF and the terminating zero that makes 19
    // bytes.
    char size[20];
    for (const std::string& p : pieces) {
        std::snprintf(size, sizeof size, "%zx\r\n", p.size());
        r += size + p + "\r\n";
    }
    return r + "0\r\n\r\n";
}

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class conversion_links_test : public cycle_test<RESPONSE_DIRECTION> {
protected:
    // The origins live in process, which outlasts a single test, so TearDown clears them again;
    // left set, they would turn on rewriting in tests that do not expect it.
    void SetUp() override {
        cycle_test::SetUp();
        process.upstream_origin = SITE;
        process.relay_origin = RELAY;
    }
    void TearDown() override {
        process.upstream_origin.clear();
        process.relay_origin.clear();
    }

    // Reads the relayed result as a client would, after checking that the run went on to the end
    // of input. The flags are recorded first, in the order of the responses.
    client_view relay_view(const std::vector<std::string>& chunks, std::vector<std::uint8_t> requests = {}) {
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        for (const std::uint8_t flags : requests) record_request(cycle.exchange(), flags);
        const cycle_outcome out = cycle.run(chunks);
        EXPECT_EQ(out.last_result, RECV_EOF);
        return read_response(out.output);
    }
    void client_page(int codepage) {
        s_.to_codepage = codepage;
        build_tables(s_);
    }
};

TEST_F(conversion_links_test, a_cp1251_page_split_at_every_byte) {
    const std::string next = counted(HTML_1251, in_codepage("Ещё", CODEPAGE_1251));
    const std::string response = counted(HTML_1251, in_codepage(LINKS_UTF8, CODEPAGE_1251)) + next;
    const std::size_t body_start = response.find("\r\n\r\n") + 4;
    // LINKS_UTF8.size() counts UTF-8 bytes, while the body here is windows-1251: its 15 Cyrillic
    // letters take one byte instead of two, so the last 15 cuts fall into the head of the next
    // response.
    for (std::size_t split = body_start; split <= body_start + LINKS_UTF8.size(); ++split) {
        const client_view v = relay_view(split_at(response, {split}), {0, 0});
        ASSERT_TRUE(v.chunked && v.complete) << split << v.head;
        EXPECT_EQ(v.head.find("Content-Length"), std::string::npos) << v.head;
        ASSERT_EQ(v.body, in_codepage(REWRITTEN_UTF8, CODEPAGE_KOI8)) << "split at " << split;
        // The next response on the connection is converted the same way.
        EXPECT_EQ(read_response(v.rest).body, in_codepage("Ещё", CODEPAGE_KOI8)) << split;
    }
}

TEST_F(conversion_links_test, a_utf8_page_to_koi8_split_at_every_byte) {
    const std::string response = counted(HTML_UTF8, LINKS_UTF8);
    const std::size_t body_start = response.find("\r\n\r\n") + 4;
    for (std::size_t split = body_start; split <= response.size(); ++split) {
        const client_view v = relay_view(split_at(response, {split}));
        ASSERT_TRUE(v.complete) << split;
        ASSERT_EQ(v.body, iconv_convert(REWRITTEN_UTF8, "UTF-8", "KOI8-R")) << "split at " << split;
    }
}

TEST_F(conversion_links_test, a_link_cut_between_chunks_at_every_byte) {
    const std::string link = "https://localhost:8443/x";
    const std::string lead = in_codepage("Ссылка ", CODEPAGE_1251);
    const std::string tail = in_codepage(" и всё", CODEPAGE_1251);
    // At 0 and at link.size() the link lies whole in one chunk; in between, its start ends one
    // chunk and its rest opens the next. Receives of 5 bytes cut the 24-byte link again.
    for (std::size_t cut = 0; cut <= link.size(); ++cut) {
        const std::string response =
            chunked(HTML_1251, {lead + link.substr(0, cut), link.substr(cut) + tail, "."});
        const client_view v = relay_view(split_every(response, 5));
        ASSERT_TRUE(v.complete) << cut;
        ASSERT_EQ(v.body, in_codepage("Ссылка http://localhost:8080/x и всё.", CODEPAGE_KOI8)) << "cut at " << cut;
    }
}

TEST_F(conversion_links_test, a_link_cut_between_decoded_pieces_of_a_gzip_body) {
    // Decoded text comes in pieces of 16 KiB: a link lies across the first
    // seam at every offset.
    const std::string link = "https://localhost:8443/x";
    // before counts the link's bytes in front of the seam: at 1 just the h, at 24 the whole link,
    // with the space behind it in the next piece.
    for (std::size_t before = 1; before <= link.size(); ++before) {
        const std::string page = std::string(16384 - before, 'a') + link + " " + LINKS_UTF8;
        const std::string lines = HTML_UTF8 + "Content-Encoding: gzip\r\n";
        const client_view v = relay_view(split_every(counted(lines, encode(ENCODE_GZIP, page)), 1000));
        ASSERT_TRUE(v.complete) << before;
        EXPECT_EQ(v.head.find("Content-Encoding"), std::string::npos);
        const std::string expected = std::string(16384 - before, 'a') + RELAY + "/x " + REWRITTEN_UTF8;
        ASSERT_EQ(v.body, iconv_convert(expected, "UTF-8", "KOI8-R")) << "link " << before << " before the seam";
    }
}

TEST_F(conversion_links_test, one_single_byte_page_on_both_sides_is_rewritten_too) {
    client_page(CODEPAGE_1251);
    // Server and client share one page, so the bytes need no translation; the links alone are the
    // reason to convert, and the response still goes in chunks.
    s_.from_codepage = CODEPAGE_1251;
    const std::string page = in_codepage(LINKS_UTF8, CODEPAGE_1251);
    const client_view v = relay_view({counted(HTML_1251, page)});
    EXPECT_TRUE(v.chunked && v.complete);
    EXPECT_EQ(v.body, in_codepage(REWRITTEN_UTF8, CODEPAGE_1251));
}

TEST_F(conversion_links_test, utf8_on_both_sides_is_rewritten_too) {
    client_page(CODEPAGE_UTF8);
    const client_view v = relay_view({counted("Content-Type: text/plain; charset=utf-8\r\n", LINKS_UTF8)});
    EXPECT_TRUE(v.chunked && v.complete);
    EXPECT_EQ(v.body, REWRITTEN_UTF8);
}

TEST_F(conversion_links_test, what_is_not_converted_keeps_its_links) {
    struct pass_case {
        const char* what;
        std::string response;
        int client;
    };
    const pass_case cases[] = {
        {"unknown charset", counted("Content-Type: text/html; charset=shift_jis\r\n", LINKS_UTF8), CODEPAGE_KOI8},
        {"not text", counted("Content-Type: image/png\r\n", LINKS_UTF8), CODEPAGE_KOI8},
    };
    // The header line and the meta tag are left alone, so the output can be compared with the
    // input whole.
    s_.mime_cut_mode = -1;
    s_.meta_cut_mode = -1;
    for (const pass_case& c : cases) {
        client_page(c.client);
        // The raw output is compared, not a client_view, so a change in the framing would show
        // too.
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        EXPECT_EQ(cycle.run({c.response}).output, c.response) << c.what;
    }
}

TEST_F(conversion_links_test, a_decoded_body_whose_meta_names_an_unknown_charset_keeps_its_links) {
    const std::string page =
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\">" + LINKS_UTF8;
    // The header names no charset, so the unknown name comes to light when decoding has already
    // begun. The client then gets the decoded text with its links as they were.
    const std::string lines = "Content-Type: text/html\r\nContent-Encoding: gzip\r\n";
    s_.meta_cut_mode = -1;
    const client_view v = relay_view({counted(lines, encode(ENCODE_GZIP, page))});
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.body, page);
}

TEST_F(conversion_links_test, without_an_upstream_origin_the_page_is_translated_in_place) {
    // Undoes what SetUp set. Without links to rewrite, one byte gives one byte, so the head keeps
    // the server's length and no chunks are needed.
    process.upstream_origin.clear();
    process.relay_origin.clear();
    const std::string page = in_codepage(LINKS_UTF8, CODEPAGE_1251);
    const client_view v = relay_view({counted(HTML_1251, page)});
    EXPECT_FALSE(v.chunked);
    EXPECT_NE(v.head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << v.head;
    EXPECT_EQ(v.body, in_codepage(LINKS_UTF8, CODEPAGE_KOI8));
}

// Gzip text decodes to far more than a receive brings, so blocks fill:
// many links and a longer relay origin make the rewritten text outgrow
// them, and the rest staged for the next block is neither lost nor doubled.
TEST_F(conversion_links_test, rewritten_text_that_outgrows_the_blocks_is_carried) {
    // This origin has 54 bytes against SITE's 22, so the three links in each line add 96 bytes to
    // it.
    process.relay_origin = "http://a-much-longer-name-for-the-relay.localhost:8080";
    // REWRITTEN_UTF8 holds RELAY just where a link was rewritten, so exchanging it gives the text
    // for the longer origin.
    const std::string expected = replaced(REWRITTEN_UTF8, RELAY, process.relay_origin);
    std::string page;
    std::string rewritten;
    while (page.size() < 300000) {
        page += LINKS_UTF8 + "\n";
        rewritten += expected + "\n";
    }
    const std::string lines = HTML_UTF8 + "Content-Encoding: gzip\r\n";
    const client_view v = relay_view(split_every(counted(lines, encode(ENCODE_GZIP, page)), 1000));
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.body, iconv_convert(rewritten, "UTF-8", "KOI8-R"));
}

// The block fills just as the body ends, with a link at its very end
// (decided by the end) or just before it: the body ends in one more block,
// and the next response follows only then. Also when the site's close ends
// the body, and for an HTTP/1.0 client.
TEST_F(conversion_links_test, a_block_that_fills_as_the_body_ends) {
    struct end_case {
        const char* what;
        std::string ending;
        int framing;
        bool http10;
    };
    enum { COUNTED, CHUNKED, TO_CLOSE };
    // At the end of the text so far, SITE could still go on, as in port 84430, so it is held until
    // the body ends; a following "/x." decides it earlier.
    const end_case cases[] = {{"held link, counted", SITE, COUNTED, false},
                              {"decided link, counted", SITE + "/x.", COUNTED, false},
                              {"held link, chunked", SITE, CHUNKED, false},
                              {"held link, up to the close", SITE, TO_CLOSE, false},
                              {"held link, HTTP/1.0", SITE, COUNTED, true}};
    process.relay_origin = "http://longer-relay.localhost:8080";
    const std::string lines = HTML_UTF8 + "Content-Encoding: gzip\r\n";
    const std::string next = counted(HTML_1251, in_codepage("Ещё", CODEPAGE_1251));
    for (const end_case& c : cases) {
        // The rewritten origin has 34 bytes, so a filler of 65502 ends a bare link exactly at
        // 65536. The range around it puts the link before, across and behind that mark.
        for (std::size_t filler = 65536 - 40; filler <= 65536 + 2; ++filler) {
            const std::string body = encode(ENCODE_GZIP, std::string(filler, 'b') + c.ending);
            const std::string response =
                c.framing == TO_CLOSE ? "HTTP/1.1 200 OK\r\n" + lines + "Connection: close\r\n\r\n" + body
                : c.framing == CHUNKED ? chunked(lines, {body.substr(0, 7), body.substr(7)}) + next
                                       : counted(lines, body) + next;
            const client_view v = relay_view({response}, {static_cast<std::uint8_t>(c.http10 ? VERSION_HTTP10 : 0), 0});
            EXPECT_EQ(v.chunked, !c.http10) << c.what;
            const std::string expected = std::string(filler, 'b') + replaced(c.ending, SITE, process.relay_origin);
            ASSERT_EQ(v.body, expected) << c.what << " filler " << filler;
            // Neither has a second response to check: one body ends with the server's close, and
            // the HTTP/1.0 client's connection ends with its unchunked body.
            if (c.framing == TO_CLOSE || c.http10) continue;
            EXPECT_TRUE(v.complete) << c.what << " " << filler;
            EXPECT_EQ(read_response(v.rest).body, in_codepage("Ещё", CODEPAGE_KOI8)) << c.what << " " << filler;
        }
    }
}

TEST_F(conversion_links_test, a_link_held_when_a_corrupt_gzip_body_turns_raw_comes_first) {
    const std::string page = "text https://localhost:8443";
    std::string packed = encode(ENCODE_GZIP, page);
    // A corrupt stream after the text: the trailer's checksum is wrong.
    packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 0x5A);
    take_log_messages();
    const client_view v = relay_view({counted(HTML_UTF8 + "Content-Encoding: gzip\r\n", packed)});
    EXPECT_TRUE(v.complete);
    // Just the start is compared: the 5 bytes of "text " and the relay's origin. What follows them
    // is left open.
    EXPECT_EQ(v.body.substr(0, 5 + RELAY.size()), "text " + RELAY) << v.body;
}

}  // namespace
