// A browser's proxy leads every https link back through itself: headers,
// bodies (whole, cut at every byte) and request heads, and the sites the
// links named are told, once each.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "stream/response/body_links.h"
#include "stream/response/https_links.h"

namespace {

// Runs the https link edits straight on memory, with no socket: a response head in one block, a
// body fed through a carried state, and the field lines of a request. One helper per kind builds
// the input, makes the call and hands back the text, which the tests hold against a table. Sites
// reported on the way reach one shared list through a registered callback, so a table loop has to
// empty that list before each run it checks.
std::vector<std::string> told;

void note_told(std::string_view host, int port) { told.push_back(std::string(host) + "|" + std::to_string(port)); }

class HttpsLinks : public ::testing::Test {
protected:
    void SetUp() override {
        told.clear();
        set_https_site_note(note_told);
    }
    // Unhooks the callback so that code run after this test no longer writes to the list.
    void TearDown() override { set_https_site_note(nullptr); }
};

// Passing false gives the control run: the same input with forwarding off has to come out byte for
// byte.
cycle_context forward_context(bool on = true) {
    cycle_context c;
    c.forward_links = on;
    return c;
}

// Lays head and body back to back in one block, as a receive would leave them, and returns the
// head alone. The body carries an https link of its own, so an edit that ran past the head's end
// would show.
std::string head_rewritten(const std::string& header, const cycle_context& c) {
    auto b = std::make_unique<stream_buffer>();
    const std::string body = "body https://a.example/ stays";
    const std::string bytes = header + body;
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->data_length = static_cast<std::int32_t>(bytes.size());
    b->header_end = static_cast<std::int32_t>(header.size());
    rewrite_https_head(*b, c);
    const std::string out(b->data, static_cast<std::size_t>(b->data_length));
    // The head's end has to move with the edits: turning https into http takes one byte out, and a
    // mark left behind would cut the body one byte late.
    EXPECT_EQ(out.substr(static_cast<std::size_t>(b->header_end)), body);
    return out.substr(0, static_cast<std::size_t>(b->header_end));
}

struct head_case {
    const char* name;
    std::string field;     // one line of the head, without its line end
    std::string expected;  // what it becomes; empty: it goes
    std::vector<std::string> sites;
};

TEST_F(HttpsLinks, HeadFieldsLeadBackAndStopPinningTheSite) {
    const std::string status = "HTTP/1.1 302 Found\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    // SameSite=None turns into Lax because browsers take None only together with Secure, which is
    // removed here. In the cookie whose own name is Secure, that word is no attribute and stays. A
    // link with no host, or with port 99999, above the 65535 limit, is neither changed nor told.
    const head_case cases[] = {
        {"Location", "Location: https://a.example/x?y", "Location: http://a.example/x?y", {"a.example|0"}},
        {"port kept", "location: HTTPS://B.Example:8443", "location: http://B.Example:8443", {"B.Example|8443"}},
        {"Content-Location", "Content-Location: https://c.example/a#b", "Content-Location: http://c.example/a#b",
         {"c.example|0"}},
        {"Refresh", "Refresh: 5; url=https://d.example:444/next", "Refresh: 5; url=http://d.example:444/next",
         {"d.example|444"}},
        {"plain link stays", "Location: http://a.example/", "Location: http://a.example/", {}},
        {"no host", "Location: https:///x", "Location: https:///x", {}},
        {"a bad port", "Location: https://a.example:99999/", "Location: https://a.example:99999/", {}},
        {"other fields", "Link: <https://a.example/s.css>", "Link: <https://a.example/s.css>", {}},
        {"pinning", "Strict-Transport-Security: max-age=31536000", "", {}},
        {"policy directive", "Content-Security-Policy: default-src 'self'; upgrade-insecure-requests; img-src *",
         "Content-Security-Policy: default-src 'self'; img-src *", {}},
        {"policy of that alone", "Content-Security-Policy: Upgrade-Insecure-Requests", "", {}},
        {"policy without it", "Content-Security-Policy: default-src https:", "Content-Security-Policy: default-src https:",
         {}},
        {"cookie", "Set-Cookie: s=1; Secure; SameSite=None", "Set-Cookie: s=1; SameSite=Lax", {}},
        {"cookie spelled loosely", "set-cookie: s=1;secure;Path=/; samesite = none ; HttpOnly",
         "set-cookie: s=1; Path=/; SameSite=Lax; HttpOnly", {}},
        {"strict cookie", "Set-Cookie: s=1; SameSite=Strict", "Set-Cookie: s=1; SameSite=Strict", {}},
        {"a value named Secure", "Set-Cookie: Secure=None", "Set-Cookie: Secure=None", {}},
    };
    for (const head_case& k : cases) {
        told.clear();
        // A field that goes must take its line end along, or the empty line left there would end
        // the head before Content-Length.
        const std::string kept = k.expected.empty() ? "" : k.expected + "\r\n";
        EXPECT_EQ(head_rewritten(status + k.field + "\r\n" + end, forward_context()), status + kept + end) << k.name;
        EXPECT_EQ(told, k.sites) << k.name;
        EXPECT_EQ(head_rewritten(status + k.field + "\r\n" + end, forward_context(false)), status + k.field + "\r\n" + end)
            << k.name;
    }
}

// Each edit shifts the lines behind it, so a walk that kept an old offset would miss one. The
// second pinning line follows a link that has just shrunk, and the bare line feeds must survive as
// they are.
TEST_F(HttpsLinks, EveryEditOfOneHeadTakesEffect) {
    const std::string head =
        "HTTP/1.1 200 OK\nStrict-Transport-Security: max-age=1\nSet-Cookie: s=1; Secure\nLocation: https://a.example/\n"
        "Strict-Transport-Security: max-age=2\nContent-Length: 0\n\n";
    EXPECT_EQ(head_rewritten(head, forward_context()),
              "HTTP/1.1 200 OK\nSet-Cookie: s=1\nLocation: http://a.example/\nContent-Length: 0\n\n");
}

// Fed in two pieces cut at `cut`, into an output of out_room bytes (room
// for the longest link at least, as the stage needs).
std::string body_rewritten(const std::string& body, std::size_t cut, int out_room) {
    const cycle_context c = forward_context();
    // One state serves both pieces, so a link cut between them can still be completed. It starts
    // fresh on each call, and a site is therefore told again in the next run.
    auto s = std::make_unique<body_link_state>();
    std::string got;
    std::vector<char> out(static_cast<std::size_t>(out_room));
    const std::string pieces[] = {body.substr(0, cut), body.substr(cut)};
    for (const std::string& piece : pieces) {
        int taken = 0;
        while (taken < static_cast<int>(piece.size())) {
            // A call may take only part of the piece when the output is full, so the rest is
            // offered again from where it stopped.
            const conversion_result r = rewrite_body_links(*s, c, piece.data() + taken,
                                                           static_cast<int>(piece.size()) - taken, out.data(), out_room);
            got.append(out.data(), static_cast<std::size_t>(r.produced));
            taken += r.consumed;
            // With nothing taken and nothing given, the same call would repeat forever; the marker
            // makes the comparison fail instead.
            if (r.consumed == 0 && r.produced == 0) return got + "<stalled>";
        }
    }
    // Bytes held back as a possible link come out here, perhaps over several calls in a small
    // output. The end is reached when nothing is held, and the bound keeps a fault from hanging
    // the test.
    for (int tries = 0; tries < 1000; ++tries) {
        const int n = finish_body_links(*s, c, out.data(), out_room);
        got.append(out.data(), static_cast<std::size_t>(n));
        if (body_links_held(*s) == 0) return got;
    }
    return got + "<end stalled>";
}

TEST_F(HttpsLinks, BodyLinksToAnySiteNameHttpWhereverThePiecesEnd) {
    // The longest host accepted: 255 letters with port 65535 are rewritten, while one more letter
    // leaves the link alone.
    const std::string long_host(255, 'h');
    const struct {
        const char* name;
        std::string body;
        std::string expected;
        std::vector<std::string> sites;
    } cases[] = {
        {"links", "<a href=\"https://a.example/p\">x</a> HTTPS://B.example:8443?q", "<a href=\"http://a.example/p\">x</a> http://B.example:8443?q",
         {"a.example|0", "B.example|8443"}},
        {"a site told once", "https://a.example/1 https://A.example/2 https://a.example:444/", "http://a.example/1 http://A.example/2 http://a.example:444/",
         {"a.example|0", "a.example|444"}},
        {"at the very end", "go https://a.example", "go http://a.example", {"a.example|0"}},
        {"not links", "https:// https://[::1]/ https://a.example:0/ https://a.example:123456/ hhttps",
         "https:// https://[::1]/ https://a.example:0/ https://a.example:123456/ hhttps", {}},
        {"the longest host", "https://" + long_host + ":65535/", "http://" + long_host + ":65535/", {long_host + "|65535"}},
        {"a host too long", "https://" + long_host + "h/", "https://" + long_host + "h/", {}},
    };
    for (const auto& k : cases) {
        // Both ends are included, so one piece may be empty; the feeding loop then makes no call
        // for it.
        for (std::size_t cut = 0; cut <= k.body.size(); ++cut) {
            // The tightest output allowed and a roomy one must give the same text and the same
            // sites.
            for (const int room : {BODY_LINK_HELD_SIZE, 4096}) {
                told.clear();
                ASSERT_EQ(body_rewritten(k.body, cut, room), k.expected) << k.name << " cut " << cut << " room " << room;
                ASSERT_EQ(told, k.sites) << k.name << " cut " << cut << " room " << room;
            }
        }
    }
}

// Runs the cut over field lines only and checks that the returned change agrees with the new
// length. Cutting the 30-byte upgrade line from 60 bytes returns -30 and leaves 30.
std::string request_cut(const std::string& fields, const cycle_context& c) {
    std::string region = fields;
    region.resize(fields.size() + 16);
    head_lines h{region.data(), static_cast<int>(fields.size()), 0, static_cast<int>(fields.size()), true};
    const int change = cut_insecure_upgrade(h, c);
    EXPECT_EQ(h.region_length, static_cast<int>(fields.size()) + change);
    return std::string(region.data(), static_cast<std::size_t>(h.region_length));
}

// The field is found first or last and in any case, but only by its whole name: the X- field that
// ends in the same words stays.
TEST_F(HttpsLinks, TheBrowsersUpgradeRequestGoesOnlyWithForward) {
    const std::string line = "upgrade-insecure-requests: 1\r\n";
    const std::string others = "Host: a.example\r\nAccept: */*\r\n";
    EXPECT_EQ(request_cut(others + "Upgrade-Insecure-Requests: 1\r\n", forward_context()), others);
    EXPECT_EQ(request_cut(line + others, forward_context()), others);
    EXPECT_EQ(request_cut(line + others, forward_context(false)), line + others);
    EXPECT_EQ(request_cut("X-Upgrade-Insecure-Requests: 1\r\n", forward_context()), "X-Upgrade-Insecure-Requests: 1\r\n");
    // A line this stretch does not end is left for the next.
    EXPECT_EQ(request_cut(others + "Upgrade-Insecure-Requests: 1", forward_context()), others + "Upgrade-Insecure-Requests: 1");
}

}  // namespace
