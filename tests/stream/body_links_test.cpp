// Links back to the site in text bodies: each case is a body and what the
// client must get, fed whole, cut in two at every byte, byte by byte, and
// into an output that takes little at a time.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stream/response/body_links.h"
#include "stream/response/link_rewrite.h"

namespace {

// Checks the stage that replaces links to the site with the relay's origin while a text body
// streams through it. A case pairs a body with the expected output, and expect_every_feed sends it
// through fed under several splits and output sizes, always expecting the same result. One
// body_link_state lives through all the pieces of a body, because a link may begin in one piece
// and end in another. Once the pieces are used up, finish_body_links must be called until nothing
// is held. The last two tests call the stage directly to pin down its counts.
const std::string relay = http_origin("relay", 8080);
const std::string site = https_origin("www.example.ru", 443);
const std::string site_8443 = https_origin("www.example.ru", 8443);

struct body_case {
    const char* name;
    std::string body;
    std::string expected;
};

// The context only refers to the origins, which outlive it.
cycle_context context_for(const std::string& upstream) {
    cycle_context c;
    c.upstream_origin = upstream;
    c.relay_origin = relay;
    return c;
}

// Feeds the pieces in turn, each until the stage took all of it, then ends
// the body; the output goes through a buffer of out_room bytes. A call
// that neither takes nor writes anything stops the feed with a failure.
std::string fed(const cycle_context& c, const std::vector<std::string>& pieces, int out_room) {
    // One state for the whole body: it carries the bytes of an undecided link from one piece to
    // the next.
    body_link_state s;
    std::string got;
    std::vector<char> out(static_cast<std::size_t>(out_room));
    for (const std::string& piece : pieces) {
        int taken = 0;
        // The stage may take only part of a piece when the output is small, so the rest is offered
        // again. An empty piece skips the loop and makes no call.
        while (taken < static_cast<int>(piece.size())) {
            const conversion_result r = rewrite_body_links(s, c, piece.data() + taken,
                                                           static_cast<int>(piece.size()) - taken, out.data(), out_room);
            got.append(out.data(), static_cast<std::size_t>(r.produced));
            taken += r.consumed;
            // Either count alone may be zero. Input can be taken into the held bytes with nothing
            // written, and held bytes can be written with nothing taken. Only when both are zero
            // would the loop go round forever.
            if (r.consumed == 0 && r.produced == 0) {
                ADD_FAILURE() << "the stage stalled";
                return got;
            }
            EXPECT_LE(body_links_held(s), BODY_LINK_HELD_SIZE);
        }
    }
    // A single call may not empty the state when out_room is small, so the end is asked for until
    // nothing is held. A body that ends inside a possible link gets its last bytes here.
    while (body_links_held(s) > 0) {
        const int n = finish_body_links(s, c, out.data(), out_room);
        if (n == 0) {
            ADD_FAILURE() << "the end stalled";
            return got;
        }
        got.append(out.data(), static_cast<std::size_t>(n));
    }
    return got;
}

void expect_every_feed(const cycle_context& c, const body_case& t) {
    // The smallest output used: just enough for the relay's origin with the path prefix. A
    // replacement is not started in too little room, so a smaller buffer could stall the feed at
    // the first link.
    const int room = static_cast<int>(relay.size() + c.path_prefix.size());
    EXPECT_EQ(fed(c, {t.body}, 4096), t.expected) << t.name << ", whole";
    for (std::size_t cut = 0; cut <= t.body.size(); ++cut) {
        EXPECT_EQ(fed(c, {t.body.substr(0, cut), t.body.substr(cut)}, 4096), t.expected) << t.name << ", cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char b : t.body) bytes.emplace_back(1, b);
    EXPECT_EQ(fed(c, bytes, 4096), t.expected) << t.name << ", byte by byte";
    EXPECT_EQ(fed(c, {t.body}, room), t.expected) << t.name << ", into " << room << " bytes at a time";
    EXPECT_EQ(fed(c, bytes, room), t.expected) << t.name << ", byte by byte into " << room << " bytes";
}

TEST(BodyLinks, LinksToTheSiteOnItsDefaultPortNameTheRelay) {
    const cycle_context c = context_for(site);
    const std::string r = relay;
    const body_case cases[] = {
        {"a link in an attribute", "<a href=\"https://www.example.ru/x\">", "<a href=\"" + r + "/x\">"},
        {"host and scheme in any case", "HTTPS://WWW.Example.RU/", r + "/"},
        {"the default port written", "'https://www.example.ru:443/a'", "'" + r + "/a'"},
        {"at the body's end", "see https://www.example.ru", "see " + r},
        {"with its port at the body's end", "https://www.example.ru:443", r},
        {"query, fragment, blank, tag and bracket end it",
         "https://www.example.ru?q https://www.example.ru#f https://www.example.ru<b> url(https://www.example.ru)",
         r + "?q " + r + "#f " + r + "<b> url(" + r + ")"},
        {"after a letter h", "hhttps://www.example.ru/", "h" + r + "/"},
        {"after a scheme that went nowhere", "https://https://www.example.ru/", "https://" + r + "/"},
        {"among other bytes", "\xf0\xd2\xc9 https://www.example.ru/\xd7\xc5\xd4", "\xf0\xd2\xc9 " + r + "/\xd7\xc5\xd4"},
        {"a longer host name", "https://www.example.ruX/", "https://www.example.ruX/"},
        {"another domain below it", "https://www.example.ru.evil/", "https://www.example.ru.evil/"},
        {"a host behind user information", "https://www.example.ru@evil/", "https://www.example.ru@evil/"},
        {"a hyphen goes on", "https://www.example.ru-x/", "https://www.example.ru-x/"},
        {"another port", "https://www.example.ru:8443/", "https://www.example.ru:8443/"},
        {"a longer port", "https://www.example.ru:4430/", "https://www.example.ru:4430/"},
        {"a port too long", "https://www.example.ru:000443/", "https://www.example.ru:000443/"},
        {"an empty port", "https://www.example.ru:/", "https://www.example.ru:/"},
        {"an empty port at the end", "https://www.example.ru:", "https://www.example.ru:"},
        {"plain http", "http://www.example.ru/", "http://www.example.ru/"},
        {"another site", "https://elsewhere.ru/", "https://elsewhere.ru/"},
        {"a cut-off host at the end", "https://www.example.r", "https://www.example.r"},
        {"a scheme alone", "https://", "https://"},
        {"no link at all", "", ""},
    };
    for (const body_case& t : cases) expect_every_feed(c, t);
}

TEST(BodyLinks, UnderAPathPrefixLinksToTheSiteKeepIt) {
    cycle_context c = context_for(site);
    // The prefix begins and ends with a slash, and its last slash stands in for the link's own:
    // "/x" becomes "/koi/x", not "/koi//x". A link with no path gets the whole prefix, so "?q"
    // becomes "/koi/?q".
    c.path_prefix = "/koi/";
    const std::string r = relay;
    const body_case cases[] = {
        {"a path", "<a href=\"https://www.example.ru/x\">", "<a href=\"" + r + "/koi/x\">"},
        {"the root", "https://www.example.ru/", r + "/koi/"},
        {"the bare origin", "'https://www.example.ru'", "'" + r + "/koi/'"},
        {"at the body's end", "see https://www.example.ru", "see " + r + "/koi/"},
        {"a query", "https://www.example.ru:443?q", r + "/koi/?q"},
        {"another site", "https://elsewhere.ru/x", "https://elsewhere.ru/x"},
    };
    for (const body_case& t : cases) expect_every_feed(c, t);
}

TEST(BodyLinks, OnAnotherPortOnlyThatPortIsTheSite) {
    const cycle_context c = context_for(site_8443);
    const std::string r = relay;
    // With the site on 8443, a link without a port means 443 and so names another origin. The port
    // must also end where the match ends: 84430 and 8443x both begin with the right digits and are
    // still left alone.
    const body_case cases[] = {
        {"the site's port", "src=\"https://www.example.ru:8443/i.png\"", "src=\"" + r + "/i.png\""},
        {"the site's port at the end", "https://www.example.ru:8443", r},
        {"no port is the default one", "https://www.example.ru/", "https://www.example.ru/"},
        {"no port at the end", "https://www.example.ru", "https://www.example.ru"},
        {"the default port written", "https://www.example.ru:443/", "https://www.example.ru:443/"},
        {"a longer port", "https://www.example.ru:84430", "https://www.example.ru:84430"},
        {"a port followed by a letter", "https://www.example.ru:8443x", "https://www.example.ru:8443x"},
    };
    for (const body_case& t : cases) expect_every_feed(c, t);
}

TEST(BodyLinks, WithoutAnUpstreamOriginEveryByteIsCopied) {
    // No origin is set, so there is nothing to match and even a link that the other tests rewrite
    // is copied. The small output room still comes from the relay's name.
    cycle_context c;
    const body_case t{"no origin", "https://www.example.ru/ and more", "https://www.example.ru/ and more"};
    expect_every_feed(c, t);
}

TEST(BodyLinks, AnUndecidedLinkIsHeldUntilTheNextPieceOrTheEnd) {
    const cycle_context c = context_for(site);
    body_link_state s;
    char out[64];
    const conversion_result r = rewrite_body_links(s, c, "a https://www.exa", 17, out, sizeof out);
    EXPECT_EQ(r.consumed, 17);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(r.produced)), "a ");
    EXPECT_EQ(body_links_held(s), 15);
    // The end settles the question: the host stayed incomplete, so the 15 held bytes go out as
    // they came.
    EXPECT_EQ(finish_body_links(s, c, out, sizeof out), 15);
    EXPECT_EQ(std::string(out, 15), "https://www.exa");
    EXPECT_EQ(body_links_held(s), 0);
}

TEST(BodyLinks, AFullOutputStopsBeforeALinkAndTakesNothingMore) {
    const cycle_context c = context_for(site);
    body_link_state s;
    // After "ab " five of the eight bytes are free, too few for the relay's origin.
    char out[8];
    const std::string body = "ab https://www.example.ru/";
    const conversion_result r = rewrite_body_links(s, c, body.data(), static_cast<int>(body.size()), out, sizeof out);
    EXPECT_EQ(r.produced, 3);
    // The stage stops in front of the link instead of holding it. The caller still has the body
    // from offset 3 and offers it again with more room.
    EXPECT_EQ(r.consumed, 3);
    EXPECT_EQ(body_links_held(s), 0);
}

}  // namespace
