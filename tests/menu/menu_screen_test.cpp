/*
 * Draws the status screen into memory and compares its text, so no terminal is needed. Most tests
 * start from one known set of settings, change a few fields, draw again and look for the exact row
 * that should result. A separate check measures rows as a terminal would show them, and runs over
 * many values and over addresses of extreme length. The last test sends menu keys to the same
 * record between drawings, which ties the key handling to what is shown.
 */
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/console_menu.h"

namespace {

const screen_places SAMPLE_PLACES{"127.0.0.1:8080", "localhost:80"};

// The screen is written to a FILE, so a memory stream stands in for the terminal and the caller
// gets back exactly the bytes written, escape sequences included.
std::string screen_of(int ansi, const settings_record& s, const screen_places& places = SAMPLE_PLACES) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    if (out == nullptr) return "<no stream>";
    draw_status_screen(out, ansi, s, places);
    // data and size are only settled once the stream is flushed or closed, so the close must come
    // before the string is built. The buffer belongs to the caller after that and has to be freed.
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

// The record's fields are atomics, which can be neither copied nor moved, so a filled record is
// handed out by pointer. lacking_mode is not set here: it keeps the record's own initial value,
// which the plain text test expects to show as the &#N; label.
std::unique_ptr<settings_record> defaults() {
    auto s = std::make_unique<settings_record>();
    s->from_codepage = 1;
    s->to_codepage = 0;
    s->translate_all = 0;
    s->translate_hex = 1;
    s->search_order = 4;
    s->mime_cut_mode = 2;
    s->meta_cut_mode = 0;
    return s;
}

TEST(menu_screen, plain_text_without_ansi) {
    // The whole screen is compared, so a change to any label, tab or row order fails here. The
    // last row has no newline, which leaves the cursor behind the prompt.
    const char* expected =
        "Valtro Proxy version 2.13 (Linux, C++20) by Demrik\n"
        "Listening on 127.0.0.1:8080, upstream localhost:80\n"
        "Current translation : windows-1251 <-> koi8-r (Text only) (Hex chars)\n"
        "\tSearch substring '; charset=xxx' option : Look in META then MIME-header\n"
        "\tCut from MIME-header option : Cut only '; charset=xxx'\n"
        "\tCut from META (with Content-Type) : Cut all\n"
        "\tThe client's codepage lacks : &#N; in HTML and XML, else stand-in\n"
        "\t\tKeys :\n"
        "Translate from (server's codepage) :\n"
        "\t1 From KOI-8\t2 From CP 1251\t3 From ISO-8859-5\t5 From CP 866\n"
        "\t4 From your codepage\tU From UTF-8\n"
        "Translate to (client's codepage) :\n"
        "\t6 To KOI-8\t7 To CP 1251\t8 To ISO-8859-5\t0 To 866\n"
        "\t9 To your codepage\tV To UTF-8\tR To Latin letters\n"
        "A Translate all\nH Translate hex chars in requests\n"
        "P Change search order for substring '; charset=xxx'\n"
        "T Change 'Cut from MIME-header' option\n"
        "Y Change 'Cut from META' option\n"
        "L Change 'Lacking characters' option\n"
        "E Exit program\n"
        "\t\tYour choice : ";
    EXPECT_EQ(screen_of(0, *defaults()), expected);
}

// The rows as a terminal shows them: colour sequences take no room, a tab
// moves to the next multiple of 8.
std::vector<int> row_widths(const std::string& screen) {
    // Starts with one row, so the result has one entry more than there are newlines. Text that
    // ends in a newline therefore counts the empty row below it, where the cursor would stand.
    std::vector<int> widths{0};
    for (std::size_t i = 0; i < screen.size(); ++i) {
        const char ch = screen[i];
        // Skips to the letter that ends the sequence, such as the m of "\x1b[1;32;40m", and the
        // loop's own ++i then steps over that letter. The cast is needed because isalpha is
        // undefined for negative char values.
        if (ch == '\x1b') {
            while (i < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[i]))) ++i;
        } else if (ch == '\n') {
            widths.push_back(0);
        } else if (ch == '\t') {
            // A tab at width 0 or 7 moves to 8, and one at width 8 moves on to 16, so a tab adds
            // at least one column.
            widths.back() = (widths.back() / 8 + 1) * 8;
        } else {
            ++widths.back();
        }
    }
    return widths;
}

void expect_fits(const std::string& screen, const std::string& what) {
    const std::vector<int> widths = row_widths(screen);
    // Strictly fewer rows than the screen has, so at least one row stays free. The plain screen
    // takes 22 rows, and the row for further listeners makes it 23.
    EXPECT_LT(static_cast<int>(widths.size()), SCREEN_ROWS) << what;
    for (std::size_t row = 0; row < widths.size(); ++row) {
        // A row may fill the full width but not pass it. The row number in the message is 1-based,
        // and the whole screen is printed with it.
        EXPECT_LE(widths[row], SCREEN_COLUMNS) << what << ", row " << row + 1 << "\n" << screen;
    }
}

// Every value of every field, unknown ones included, beside the widest
// values of the others and addresses longer than any row.
TEST(menu_screen, fits_80_by_24_whatever_the_values_and_addresses) {
    const std::string long_host(300, 'h');
    const std::string v6_listen = "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535";
    const screen_places places_cases[] = {SAMPLE_PLACES,
                                          {v6_listen, long_host + ":65535"},
                                          {long_host, long_host},
                                          {v6_listen, long_host, long_host}};
    struct field {
        // A pointer to member lets one loop set any of the fields by table entry. It works because
        // the fields listed share one atomic type.
        std::atomic<std::int32_t> settings_record::* member;
        int widest;
        // Both ends of the range are drawn. For search_order, -1 to 6 reaches below and above the
        // labelled values 0 to 4.
        int low;
        int high;
    };
    const field fields[] = {{&settings_record::from_codepage, 1, -1, 7},   {&settings_record::to_codepage, 1, -1, 7},
                            {&settings_record::translate_all, 1, 0, 1},    {&settings_record::translate_hex, 1, 0, 1},
                            {&settings_record::search_order, 3, -1, 6},    {&settings_record::mime_cut_mode, 2, -3, 4},
                            {&settings_record::meta_cut_mode, 2, -3, 4},   {&settings_record::lacking_mode, 0, -1, 4}};
    for (const screen_places& places : places_cases) {
        // One field is varied at a time while the others are held, which gives 52 settings, or 416
        // drawings over four sets of addresses and two colour modes. Trying all combinations would
        // take nearly a million settings.
        for (const field& varied : fields) {
            for (int value = varied.low; value <= varied.high; ++value) {
                settings_record s;
                // This also sets the varied field, so its own value has to be assigned afterwards;
                // in the other order it would be overwritten.
                for (const field& f : fields) (s.*f.member) = f.widest;
                (s.*varied.member) = value;
                for (int ansi : {0, 1}) {
                    expect_fits(screen_of(ansi, s, places), "value " + std::to_string(value) + " ansi " +
                                                                std::to_string(ansi));
                }
            }
        }
    }
}

TEST(menu_screen, shows_where_it_listens_and_relays_and_cuts_what_would_not_fit) {
    EXPECT_NE(screen_of(0, *defaults(), {"[::1]:8080", "[2001:db8::1]:3128"})
                  .find("\nListening on [::1]:8080, upstream [2001:db8::1]:3128\n"),
              std::string::npos);
    const std::string long_host(300, 'h');
    const std::string screen = screen_of(0, *defaults(), {"0.0.0.0:8080", long_host});
    EXPECT_NE(screen.find("\nListening on 0.0.0.0:8080, upstream " + std::string(79 - 24 - 12, 'h') + "\n"),
              std::string::npos)
        << screen;
}

TEST(menu_screen, the_listeners_of_listen_lines_show_on_a_row_of_their_own_when_there_are_any) {
    const std::string more = "127.0.0.1:8081 cp866, [::1]:8082 utf-8";
    const std::string screen = screen_of(0, *defaults(), {"0.0.0.0:8080", "localhost:80", more});
    EXPECT_NE(screen.find("\nListening on 0.0.0.0:8080, upstream localhost:80\nAlso listening on " + more + "\n"),
              std::string::npos)
        << screen;
    // The sample addresses leave the third member unset, and then the row is absent altogether,
    // not drawn with an empty list.
    EXPECT_EQ(screen_of(0, *defaults()).find("Also listening"), std::string::npos);
}

TEST(menu_screen, ansi_clears_first_and_colours_values_and_keys) {
    const std::string screen = screen_of(1, *defaults());
    // rfind with position 0 tests for a prefix. Home and clear must precede the first colour and
    // text, or the drawing would start wherever the cursor was left.
    EXPECT_EQ(screen.rfind("\x1b[H\x1b[2J\x1b[1;32;40mValtro Proxy version 2.13", 0), 0u);
    // Each value is followed by a return to the normal colour; without it the colour would run on
    // into the text behind it.
    EXPECT_NE(screen.find("Current translation : \x1b[1;37;40mwindows-1251\x1b[0;37;40m <-> "
                          "\x1b[1;37;40mkoi8-r (Text only) (Hex chars)\x1b[0;37;40m\n"),
              std::string::npos);
    EXPECT_NE(screen.find("\x1b[1;36;40m\t\tKeys :\x1b[0;37;40m\n"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[1;33;40mTranslate to (client's codepage) :\x1b[0;37;40m\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42m0\x1b[0;37;40m To 866\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42mU\x1b[0;37;40m From UTF-8\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42mV\x1b[0;37;40m To UTF-8\t\x1b[1;37;42mR\x1b[0;37;40m To Latin letters\n"),
              std::string::npos);
    EXPECT_NE(screen.find("lacks : \x1b[1;37;40m&#N; in HTML and XML, else stand-in\x1b[0;37;40m\n"),
              std::string::npos);
    EXPECT_NE(screen.find("\x1b[1;37;42mE\x1b[0;37;40m Exit program\n"), std::string::npos);
    EXPECT_TRUE(screen.ends_with("\t\tYour choice : "));
}

struct label_case {
    int value;
    const char* label;
};

TEST(menu_screen, search_order_labels_and_unknown_values) {
    // The extreme integers would expose a label lookup that indexes by the value without checking
    // both ends of its range.
    const label_case cases[] = {{0, "Ignore headers"},
                                {1, "Look in MIME-header only"},
                                {2, "Look in META only"},
                                {3, "Look in MIME-header then META"},
                                {4, "Look in META then MIME-header"},
                                {5, "?"},
                                {-1, "?"},
                                {INT_MAX, "?"},
                                {INT_MIN, "?"}};
    for (const label_case& c : cases) {
        auto s = defaults();
        s->search_order = c.value;
        // "option : " stands on two rows, but the MIME-header row keeps its default "Cut only"
        // label, which is not among these cases, so a match can only come from the search row.
        EXPECT_NE(screen_of(0, *s).find(std::string("option : ") + c.label + "\n"), std::string::npos) << c.value;
    }
}

TEST(menu_screen, cut_mode_labels_for_both_options_and_unknown_values) {
    // Here -1 is a known mode with a label of its own, so the unknown values start at -2 on the
    // low side.
    struct cut_label_case {
        int value;
        const char* mime_label;
        const char* meta_label;
    };
    // Only the Content-Type line knows mode 3; for the META tag it is unknown.
    const cut_label_case cases[] = {{-1, "Pass w/o changes", "Pass w/o changes"},
                                    {0, "Cut all", "Cut all"},
                                    {1, "Replace charset", "Replace charset"},
                                    {2, "Cut only '; charset=xxx'", "Cut only '; charset=xxx'"},
                                    {3, "Replace charset, add if none", "?"},
                                    {4, "?", "?"},
                                    {-2, "?", "?"},
                                    {INT_MAX, "?", "?"},
                                    {INT_MIN, "?", "?"}};
    for (const cut_label_case& c : cases) {
        auto s = defaults();
        // Both options get the same value in one drawing. The two searches below tell the rows
        // apart by the text before the label.
        s->mime_cut_mode = c.value;
        s->meta_cut_mode = c.value;
        const std::string screen = screen_of(0, *s);
        EXPECT_NE(screen.find(std::string("MIME-header option : ") + c.mime_label + "\n"), std::string::npos)
            << c.value;
        EXPECT_NE(screen.find(std::string("(with Content-Type) : ") + c.meta_label + "\n"), std::string::npos)
            << c.value;
    }
}

TEST(menu_screen, code_page_names_and_option_labels) {
    struct translation_case {
        // all and hex count as on for any value but zero: the case with 7 and -1 expects "(All
        // bytes)" and "(Hex chars)".
        int from, to, all, hex;
        const char* line;
    };
    const translation_case cases[] = {
        {0, 4, 1, 0, "Current translation : koi8-r <-> cp866 (All bytes) (No hex)\n"},
        {2, 3, 7, -1, "Current translation : iso-8859-5 <-> your (All bytes) (Hex chars)\n"},
        {4, 1, 0, 0, "Current translation : cp866 <-> windows-1251 (Text only) (No hex)\n"},
        {-1, 7, 0, 1, "Current translation : ? <-> ? (Text only) (Hex chars)\n"},
        {1, 6, 0, 1, "Current translation : windows-1251 <-> us-ascii (Text only) (Hex chars)\n"},
        {5, 1, 0, 0, "Current translation : utf-8 <-> windows-1251 (Text only) (No hex)\n"},
        {0, 5, 0, 1, "Current translation : koi8-r <-> utf-8 (Text only) (Hex chars)\n"},
        {5, 5, 1, 1, "Current translation : utf-8 <-> utf-8 (All bytes) (Hex chars)\n"},
    };
    for (const translation_case& c : cases) {
        auto s = defaults();
        s->from_codepage = c.from;
        s->to_codepage = c.to;
        s->translate_all = c.all;
        s->translate_hex = c.hex;
        EXPECT_NE(screen_of(0, *s).find(c.line), std::string::npos) << c.line;
    }
}

TEST(menu_screen, lacking_mode_labels_and_unknown_values) {
    const label_case cases[] = {{LACKING_ENTITY, "&#N; in HTML and XML, else stand-in"},
                                {LACKING_STANDIN, "Stand-in, else '?'"},
                                {LACKING_QUESTION, "Always '?'"},
                                {3, "?"},
                                {-1, "?"},
                                {INT_MIN, "?"}};
    for (const label_case& c : cases) {
        auto s = defaults();
        s->lacking_mode = c.value;
        // The text searched for runs from the row's caption to its newline, so the label "?"
        // cannot be satisfied by "Always '?'".
        EXPECT_NE(screen_of(0, *s).find(std::string("codepage lacks : ") + c.label + "\n"), std::string::npos)
            << c.value;
    }
}

TEST(menu_screen, a_key_shows_on_the_next_drawing) {
    auto s = defaults();
    // Starting at -1, four presses of Y go through 0, 1 and 2 and back to -1. Mode 3 is never
    // reached, as the META option has no such mode.
    s->meta_cut_mode = -1;
    const char* shown[] = {"Cut all", "Replace charset", "Cut only '; charset=xxx'", "Pass w/o changes"};
    for (const char* label : shown) {
        apply_menu_key('Y', *s);
        EXPECT_NE(screen_of(0, *s).find(std::string("(with Content-Type) : ") + label + "\n"), std::string::npos);
    }
    // A key for one side must leave the other alone: koi8-r stays from the defaults until v
    // changes it. The lower-case v also shows that letters work in either case.
    apply_menu_key('3', *s);
    EXPECT_NE(screen_of(0, *s).find(" iso-8859-5 <-> koi8-r "), std::string::npos);
    apply_menu_key('v', *s);
    EXPECT_NE(screen_of(0, *s).find(" iso-8859-5 <-> utf-8 "), std::string::npos);
    apply_menu_key('U', *s);
    EXPECT_NE(screen_of(0, *s).find(" utf-8 <-> utf-8 "), std::string::npos);
    apply_menu_key('L', *s);
    EXPECT_NE(screen_of(0, *s).find("lacks : Stand-in, else '?'\n"), std::string::npos);
}

}  // namespace
