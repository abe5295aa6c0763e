#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "control/console_menu.h"

namespace {

std::string screen_of(int ansi, const settings_record& s) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    if (out == nullptr) return "<no stream>";
    draw_status_screen(out, ansi, s);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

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
    const char* expected =
        "Valtro Proxy version 2.13 (Linux, C++20) by Demrik\n"
        "Current translation : windows-1251 <-> koi8-r (Text only) (Hex chars)\n"
        "\tSearch substring '; charset=xxx' option : Look in META then MIME-header\n"
        "\tCut from MIME-header option : Cut only '; charset=xxx'\n"
        "\tCut from META (with Content-Type) : Cut all\n"
        "\tCharacters the client's codepage lacks : &#N; in HTML and XML, else stand-in\n"
        "\t\tKeys :\n"
        "Translate from (server's codepage) :\n"
        "\t1 From KOI-8\n\t2 From CP 1251\n"
        "\t3 From ISO-8859-5\n\t4 From your codepage\n"
        "\t5 From CP 866\n"
        "\tU From UTF-8\n"
        "Translate to (client's codepage) :\n"
        "\t6 To KOI-8\n\t7 To CP 1251\n"
        "\t8 To ISO-8859-5\n\t9 To your codepage\n"
        "\t0 To 866\n"
        "\tV To UTF-8\n"
        "A Translate all\nH Translate hex chars in requests\n"
        "P Change search order for substring '; charset=xxx'\n"
        "T Change 'Cut from MIME-header' option\n"
        "Y Change 'Cut from META' option\n"
        "L Change 'Lacking characters' option\n"
        "E Exit program\n"
        "\t\tYour choice : ";
    EXPECT_EQ(screen_of(0, *defaults()), expected);
}

TEST(menu_screen, ansi_clears_first_and_colours_values_and_keys) {
    const std::string screen = screen_of(1, *defaults());
    EXPECT_EQ(screen.rfind("\x1b[H\x1b[2J\x1b[1;32;40mValtro Proxy version 2.13", 0), 0u);
    EXPECT_NE(screen.find("Current translation : \x1b[1;37;40mwindows-1251\x1b[0;37;40m <-> "
                          "\x1b[1;37;40mkoi8-r (Text only) (Hex chars)\x1b[0;37;40m\n"),
              std::string::npos);
    EXPECT_NE(screen.find("\x1b[1;36;40m\t\tKeys :\x1b[0;37;40m\n"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[1;33;40mTranslate to (client's codepage) :\x1b[0;37;40m\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42m0\x1b[0;37;40m To 866\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42mU\x1b[0;37;40m From UTF-8\n"), std::string::npos);
    EXPECT_NE(screen.find("\t\x1b[1;37;42mV\x1b[0;37;40m To UTF-8\n"), std::string::npos);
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
        EXPECT_NE(screen_of(0, *s).find(std::string("option : ") + c.label + "\n"), std::string::npos) << c.value;
    }
}

TEST(menu_screen, cut_mode_labels_for_both_options_and_unknown_values) {
    const label_case cases[] = {{-1, "Pass w/o changes"}, {0, "Cut all"},       {1, "Replace charset"},
                                {2, "Cut only '; charset=xxx'"}, {3, "?"},      {-2, "?"},
                                {INT_MAX, "?"},               {INT_MIN, "?"}};
    for (const label_case& c : cases) {
        auto s = defaults();
        s->mime_cut_mode = c.value;
        s->meta_cut_mode = c.value;
        const std::string screen = screen_of(0, *s);
        EXPECT_NE(screen.find(std::string("MIME-header option : ") + c.label + "\n"), std::string::npos) << c.value;
        EXPECT_NE(screen.find(std::string("(with Content-Type) : ") + c.label + "\n"), std::string::npos) << c.value;
    }
}

TEST(menu_screen, code_page_names_and_option_labels) {
    struct translation_case {
        int from, to, all, hex;
        const char* line;
    };
    const translation_case cases[] = {
        {0, 4, 1, 0, "Current translation : koi8-r <-> cp866 (All bytes) (No hex)\n"},
        {2, 3, 7, -1, "Current translation : iso-8859-5 <-> your (All bytes) (Hex chars)\n"},
        {4, 1, 0, 0, "Current translation : cp866 <-> windows-1251 (Text only) (No hex)\n"},
        {-1, 6, 0, 1, "Current translation : ? <-> ? (Text only) (Hex chars)\n"},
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
        EXPECT_NE(screen_of(0, *s).find(std::string("codepage lacks : ") + c.label + "\n"), std::string::npos)
            << c.value;
    }
}

TEST(menu_screen, a_key_shows_on_the_next_drawing) {
    auto s = defaults();
    s->meta_cut_mode = -1;
    const char* shown[] = {"Cut all", "Replace charset", "Cut only '; charset=xxx'", "Pass w/o changes"};
    for (const char* label : shown) {
        apply_menu_key('Y', *s);
        EXPECT_NE(screen_of(0, *s).find(std::string("(with Content-Type) : ") + label + "\n"), std::string::npos);
    }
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
