// Matches the relay's HTTP patterns against a generated corpus of response
// headers and META-bearing HTML starts, with this engine and with the C
// library's extended POSIX expressions, and prints both rates and the ratio.
#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "regexp/regexp.h"

namespace {

// The index of an entry also selects its compiled form in main's ours and posix vectors. The ours
// string goes to regexp_compile and the posix string to regcomp with REG_EXTENDED, so a change to
// one usually needs the matching change in the other, or engines_agree reports the entry by name.
struct bench_pattern {
    const char* name;
    const char* ours;
    const char* posix;  // the same language; a literal CR or LF needs no escape there
    bool on_charset_text;  // run on the declared charset text instead of the item
};

// These pieces are macros so that the compiler can join them with the neighbouring string
// literals. The range from space to \177 holds no CR or LF, which keeps a text type on its own
// line, but it does include the semicolon, so the run can also cover a charset parameter.
#define TEXT_TYPE "(([Tt][Ee][Xx][Tt] */[ -\177]*)|([Aa][Pp][Ll][Ii][Cc][Aa][Tt][Ii][Oo][Nn] */ *[Xx]-[Ww][Ww][Ww]-[Ff][Oo][Rr][Mm]-[Uu][Rr][Ll][Ee][Nn][Cc][Oo][Dd][Ee][Dd] *))"
// A CR or LF has to come before the name, so the field matches only at the start of a line and not
// at the very start of the text. header() puts the status line first, which gives each field that
// break.
#define CONTENT_TYPE "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee]: *"
// The gap may be empty or span line breaks, which lets META_FLAG match the tags html_start()
// splits before CONTENT.
#define GAP "[ \\\r\\\n\\\t]*"

// The charset value class [ !#-&(-\177] leaves out exactly the double quote (\042) and the
// apostrophe, so in META_FLAG the value ends at the closing quote of the attribute. The table_exp
// rows match anywhere in the declaring text: row 2 finds both "iso-8859-5" and "ISO88595", because
// each hyphen is optional.
const bench_pattern patterns[] = {
    {"CONTENT_FLAG", CONTENT_TYPE TEXT_TYPE "[\\\r\\\n]", CONTENT_TYPE TEXT_TYPE "[\\\r\\\n]", false},
    {"MIME_FLAG", CONTENT_TYPE TEXT_TYPE "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\\\r\\\n]",
     CONTENT_TYPE TEXT_TYPE "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\\\r\\\n]", false},
    {"META_FLAG",
     "<" GAP "[Mm][Ee][Tt][Aa]" GAP "[Hh][Tt][Tt][Pp]-[Ee][Qq][Uu][Ii][Vv]" GAP "=" GAP
     "[\042'][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee][\042']" GAP "[Cc][Oo][Nn][Tt][Ee][Nn][Tt]" GAP
     "=" GAP "[\042']" TEXT_TYPE "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\042']" GAP ">",
     "<" GAP "[Mm][Ee][Tt][Aa]" GAP "[Hh][Tt][Tt][Pp]-[Ee][Qq][Uu][Ii][Vv]" GAP "=" GAP
     "[\042'][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee][\042']" GAP "[Cc][Oo][Nn][Tt][Ee][Nn][Tt]" GAP
     "=" GAP "[\042']" TEXT_TYPE "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\042']" GAP ">",
     false},
    {"END_HEADER", "\\\r?\\\n\\\r?\\\n", "\r?\n\r?\n", false},
    {"LENGTH_SUBSTRING", "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Ll][Ee][Nn][Gg][Tt][Hh]: *[0-9]+ *[\\\r\\\n]",
     "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Ll][Ee][Nn][Gg][Tt][Hh]: *[0-9]+ *[\\\r\\\n]", false},
    {"table_exp 0", "[Kk][Oo][Ii][- ]?8[- ]?.?", "[Kk][Oo][Ii][- ]?8[- ]?.?", true},
    {"table_exp 1", "(([Cc][Pp])|(([Ww][Ii][Nn])([Dd][Oo][Ww][Ss]?)?)|([Aa][Nn][Ss][Ii]))[- ]?1251",
     "(([Cc][Pp])|(([Ww][Ii][Nn])([Dd][Oo][Ww][Ss]?)?)|([Aa][Nn][Ss][Ii]))[- ]?1251", true},
    {"table_exp 2", "[Ii][Ss][Oo]-?8859-?5", "[Ii][Ss][Oo]-?8859-?5", true},
    {"table_exp 3", "YOUR", "YOUR", true},
    {"table_exp 4", "(([Cc][Pp])|([Aa][Ll][Tt])|([Ii][Bb][Mm]))[- ]?866", "(([Cc][Pp])|([Aa][Ll][Tt])|([Ii][Bb][Mm]))[- ]?866",
     true},
};
// Taken from the table itself, so a new row is compiled, compared and timed with no other change.
constexpr int pattern_total = sizeof(patterns) / sizeof(patterns[0]);

// For a header the second string is the Content-Type line without its line end. For an HTML start
// it is the META tag, which is filled in even when the tag was left out of text.
struct corpus_item {
    std::string text;
    std::string charset_text;  // what the relay hands to table_exp: the declaring line or tag
};

// Each random choice advances the one generator, so adding, removing or reordering a draw changes
// everything generated after it. The seed repeats a corpus within one build, but the standard
// leaves the algorithms of the distribution and of shuffle to the library, so rates from different
// toolchains may rest on different texts.
class corpus_generator {
public:
    explicit corpus_generator(unsigned seed) : random_(seed) {}

    corpus_item header() {
        // One line end is drawn for the whole response. About a fifth of the headers use a bare
        // LF, which exercises the optional CRs of END_HEADER.
        const char* eol = chance(80) ? "\r\n" : "\n";
        const std::string type = pick(types);
        // rfind with position 0 can match only at the start, so this is a prefix test. It knows
        // just the two spellings found in types; another one, such as "Text/", would never be
        // given a charset.
        const bool textual = type.rfind("text/", 0) == 0 || type.rfind("TEXT/", 0) == 0;
        std::string content_type = pick(content_type_names) + std::string(": ") + type;
        if (textual && chance(70)) content_type += std::string(chance(50) ? "; " : ";") + "charset=" + pick(charsets);
        std::string text = std::string(pick(status_lines)) + eol;
        std::vector<std::string> lines = {content_type};
        // A quarter of the headers get no length line, so LENGTH_SUBSTRING also has to search
        // texts to the end without a match. The value runs from 0 to 199999.
        if (chance(75)) lines.push_back(pick(length_names) + std::string(": ") + std::to_string(below(200000)));
        // Three to ten further lines, drawn with repetition, so the same header may appear twice.
        const int extra = 3 + below(8);
        for (int i = 0; i < extra; ++i) lines.push_back(pick(other_headers));
        // Shuffling moves the Content-Type and length lines around, so the distance a search
        // covers before its match varies. The status line is not in the vector and stays first.
        std::shuffle(lines.begin(), lines.end(), random_);
        for (const auto& line : lines) text += line + eol;
        // The last header line already ends in eol, so this second one makes the empty line that
        // END_HEADER finds in every generated header.
        text += eol;
        if (chance(30)) text += "<html><body>partial body";
        return {text, content_type};
    }

    // Builds a page whose META tag sits near the top, followed by paragraphs. One quote character
    // serves all the attribute values of the tag, and the break before CONTENT is either a space
    // or a new line with indentation.
    corpus_item html_start() {
        const std::string charset = pick(charsets);
        const char quote = chance(70) ? '"' : '\'';
        const std::string meta = std::string("<") + pick(meta_words) + " HTTP-EQUIV=" + quote + "Content-Type" +
                                 quote + (chance(50) ? " " : "\r\n  ") + "CONTENT=" + quote +
                                 "text/html; charset=" + charset + quote + ">";
        std::string text = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\r\n<html>\r\n<head>\r\n";
        text += "<title>" + filler(20 + below(40)) + "</title>\r\n";
        // About 15 pages in 100 lack the tag, which makes META_FLAG scan the whole page and fail.
        if (chance(85)) text += meta + "\r\n";
        text += "<link rel=\"stylesheet\" href=\"/style.css\">\r\n</head>\r\n<body>\r\n";
        const int paragraphs = 3 + below(10);
        for (int i = 0; i < paragraphs; ++i) text += "<p>" + filler(60 + below(120)) + "</p>\r\n";
        // The tag is returned even if the page omits it, so the table_exp patterns have a charset
        // to look at for every item.
        return {text, meta};
    }

private:
    std::mt19937 random_;

    static constexpr const char* status_lines[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 304 Not Modified",
                                                   "HTTP/1.1 404 Not Found", "HTTP/1.1 302 Found"};
    // "text/html" is listed twice to be drawn twice as often: 2 times in 10.
    static constexpr const char* types[] = {"text/html", "text/plain", "TEXT/HTML", "text/css", "image/png",
                                            "image/gif", "application/json", "application/x-www-form-urlencoded",
                                            "application/octet-stream", "text/html"};
    static constexpr const char* content_type_names[] = {"Content-Type", "Content-type", "content-type",
                                                         "CONTENT-TYPE"};
    static constexpr const char* length_names[] = {"Content-Length", "Content-length", "content-length"};
    // Each table_exp pattern matches at least one of these names, while "utf-8" and "us-ascii"
    // match none and supply the failing searches.
    static constexpr const char* charsets[] = {"koi8-r",   "windows-1251", "cp1251",  "win-1251", "iso-8859-5",
                                               "ISO88595", "cp866",        "ibm866",  "utf-8",    "YOUR",
                                               "us-ascii", "KOI8-R",       "ansi 1251"};
    static constexpr const char* other_headers[] = {
        "Date: Tue, 15 Nov 1994 08:12:31 GMT",
        "Server: Apache/1.3.27 (Unix)",
        "Last-Modified: Mon, 14 Nov 1994 17:02:11 GMT",
        "ETag: \"3e86-410-3596fbbc\"",
        "Accept-Ranges: bytes",
        "Connection: close",
        "Connection: Keep-Alive",
        "Keep-Alive: timeout=15, max=100",
        "Cache-Control: private, max-age=0",
        "Expires: Thu, 01 Dec 1994 16:00:00 GMT",
        "Set-Cookie: session=8f2a61c0b7; path=/; HttpOnly",
        "Vary: Accept-Encoding",
        "X-Powered-By: PHP/4.3.2",
        "Pragma: no-cache",
        "Transfer-Encoding: chunked",
    };
    static constexpr const char* meta_words[] = {"META", "meta", "Meta"};
    static constexpr const char* words[] = {"the",    "relay",  "page",  "text",   "news",   "archive", "index",
                                            "moscow", "weather", "forum", "mail",   "search", "contact", "about",
                                            "price",  "catalog", "list",  "report", "daily",  "library"};

    // Uniform over 0 to n - 1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    // True for percent of the 100 equally likely values: chance(80) holds for 0 to 79.
    bool chance(int percent) { return below(100) < percent; }

    // Taking the table by reference keeps its length in the type, so N follows the table when
    // entries are added.
    template <std::size_t N>
    const char* pick(const char* const (&table)[N]) {
        return table[below(static_cast<int>(N))];
    }

    // The length is tested before a word is added, so the result may run past it. With length 20
    // and 19 characters so far, "archive " brings it to 27. The text ends in a space.
    std::string filler(int length) {
        std::string text;
        while (static_cast<int>(text.size()) < length) text += std::string(pick(words)) + ' ';
        return text;
    }
};

std::vector<corpus_item> make_corpus(int headers, int html_starts) {
    corpus_generator generate(1994);
    std::vector<corpus_item> corpus;
    for (int i = 0; i < headers; ++i) corpus.push_back(generate.header());
    for (int i = 0; i < html_starts; ++i) corpus.push_back(generate.html_start());
    return corpus;
}

// The pointer leads into the item's own string, so the corpus must stay alive and unchanged while
// it is in use. Both engines read up to the terminating zero.
const char* text_for(const corpus_item& item, const bench_pattern& pattern) {
    return pattern.on_charset_text ? item.charset_text.c_str() : item.text.c_str();
}

using bench_clock = std::chrono::steady_clock;

// The run functions add to these fields instead of setting them, so each turn needs a new object.
struct run_result {
    double seconds = 0;
    long matches = 0;
    long calls = 0;
};

// Turns alternate between the engines; each engine's fastest turn counts,
// which keeps other load on the machine out of the ratio.
struct best_turn {
    double seconds = 0;
    long calls = 0;
    // Zero calls marks that no turn has been taken yet, so the first one is accepted whatever its
    // time.
    void take(const run_result& turn) {
        if (calls == 0 || turn.seconds < seconds) {
            seconds = turn.seconds;
            calls = turn.calls;
        }
    }
    // Has a meaning only after take() has stored a turn; before that it divides zero by zero.
    double rate() const { return static_cast<double>(calls) / seconds; }
};

void run_ours(const regexp* compiled, int p, const std::vector<corpus_item>& corpus, int rounds,
              run_result& result) {
    // The clock is read once around all the rounds, so its own cost is not added to each search.
    const auto start = bench_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& item : corpus) {
            match_record record;
            // The record is prepared anew for each search and inside the timed part, so its setup
            // counts as part of this engine's cost.
            match_record_init(&record, compiled);
            result.matches += regexp_match(&record, text_for(item, patterns[p]));
            ++result.calls;
        }
    }
    result.seconds += std::chrono::duration<double>(bench_clock::now() - start).count();
}

void run_posix(const regex_t* compiled, int p, const std::vector<corpus_item>& corpus, int rounds,
               run_result& result) {
    const auto start = bench_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& item : corpus) {
            // One slot asks regexec for the bounds of the whole match only, not for those of the
            // groups.
            regmatch_t where[1];
            result.matches += regexec(compiled, text_for(item, patterns[p]), 1, where, 0) == 0;
            ++result.calls;
        }
    }
    result.seconds += std::chrono::duration<double>(bench_clock::now() - start).count();
}



// Both engines must find the same matches, or the rates mean nothing.
bool engines_agree(const std::vector<regexp_ptr>& ours, std::vector<regex_t>& posix,
                   const std::vector<corpus_item>& corpus) {
    for (const auto& item : corpus) {
        for (int p = 0; p < pattern_total; ++p) {
            const char* text = text_for(item, patterns[p]);
            match_record record;
            match_record_init(&record, ours[static_cast<std::size_t>(p)].get());
            const int found = regexp_match(&record, text);
            regmatch_t where[1];
            const bool posix_found = regexec(&posix[static_cast<std::size_t>(p)], text, 1, where, 0) == 0;
            // Agreement means the same hit or miss and the same starting offset. group_start[0] is
            // a pointer into the text while rm_so is an offset, hence the subtraction. It is read
            // only when both engines have matched, since a differing verdict already decides the
            // condition.
            if ((found == 1) != posix_found || (posix_found && record.group_start[0] - text != where[0].rm_so)) {
                std::printf("engines disagree on %s\n", patterns[p].name);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main() {
    constexpr int headers = 1200;
    constexpr int html_starts = 400;
    // Three rounds over the 1600 items make 4800 searches per engine, pattern and turn.
    constexpr int rounds_per_turn = 3;
    constexpr int turns = 7;
    const std::vector<corpus_item> corpus = make_corpus(headers, html_starts);

    std::vector<regexp_ptr> ours;
    // Sized at once because regcomp fills each element in place.
    std::vector<regex_t> posix(pattern_total);
    for (int p = 0; p < pattern_total; ++p) {
        ours.emplace_back(regexp_compile(patterns[p].ours));
        if (!ours.back() || regcomp(&posix[static_cast<std::size_t>(p)], patterns[p].posix, REG_EXTENDED) != 0) {
            std::printf("pattern %s does not compile\n", patterns[p].name);
            return 1;
        }
    }
    // A disagreement does not stop the run: the rates are still printed, but the exit status
    // becomes 1.
    const bool agree = engines_agree(ours, posix, corpus);

    std::printf("corpus: %d response headers, %d HTML starts; %d patterns\n", headers, html_starts, pattern_total);
    std::printf("engines agree on every match: %s\n", agree ? "yes" : "NO");
    std::printf("%-18s %14s %14s %7s\n", "pattern", "valtro/s", "regexec/s", "ratio");
    double ours_seconds = 0;
    double posix_seconds = 0;
    long searches = 0;
    for (int p = 0; p < pattern_total; ++p) {
        best_turn ours_best;
        best_turn posix_best;
        for (int turn = 0; turn < turns; ++turn) {
            run_result ours_turn;
            run_result posix_turn;
            run_ours(ours[static_cast<std::size_t>(p)].get(), p, corpus, rounds_per_turn, ours_turn);
            run_posix(&posix[static_cast<std::size_t>(p)], p, corpus, rounds_per_turn, posix_turn);
            ours_best.take(ours_turn);
            posix_best.take(posix_turn);
        }
        // A ratio above 1 means that this engine was faster than regexec.
        std::printf("%-18s %14.0f %14.0f %7.2f\n", patterns[p].name, ours_best.rate(), posix_best.rate(),
                    ours_best.rate() / posix_best.rate());
        ours_seconds += ours_best.seconds;
        posix_seconds += posix_best.seconds;
        // Both engines make the same number of calls per turn, so one count serves both totals.
        // With ten patterns it reaches 48000. The last line therefore compares summed times, in
        // which slow patterns weigh more than fast ones; it is not the mean of the ratios above
        // it.
        searches += ours_best.calls;
    }
    for (auto& compiled : posix) regfree(&compiled);
    // The same searches of every pattern, one after the other.
    std::printf("%-18s %14.0f %14.0f %7.2f\n", "all patterns", static_cast<double>(searches) / ours_seconds,
                static_cast<double>(searches) / posix_seconds, posix_seconds / ours_seconds);
    return agree ? 0 : 1;
}
