/*
 * Checks what a single menu key does to a settings record, without a terminal or a running relay.
 * Each test fills a record, passes keys to apply_menu_key and compares the fields that keys may
 * change, so a key that also touches a neighbouring field fails. The return value is checked as
 * well: it is true just for the keys that choose the client's code page. Tables list the expected
 * effect of each key and the steps of the cycling settings, including starting values outside
 * their range.
 */
#include <climits>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "codepage/codepage.h"
#include "control/console_menu.h"

namespace {

// The fields a key may change, copied out of the record.
struct menu_fields {
    // All fields are plain int, so one pointer-to-member type can name each of them in the tables
    // below.
    int from_codepage, to_codepage, translate_all, translate_hex, search_order, mime_cut_mode, meta_cut_mode,
        lacking_mode, exit_requested;
    bool operator==(const menu_fields&) const = default;
};

menu_fields fields_of(const settings_record& s) {
    // The values are matched by position with the declaration of menu_fields. As all are int, a
    // swapped pair would still compile.
    return {s.from_codepage, s.to_codepage, s.translate_all, s.translate_hex,
            s.search_order,  s.mime_cut_mode, s.meta_cut_mode, s.lacking_mode, s.exit_requested};
}

// Writes the same fields that fields_of reads; a field added to one must be added to the other, or
// the comparisons miss it.
void set_fields(settings_record& s, const menu_fields& f) {
    s.from_codepage = f.from_codepage;
    s.to_codepage = f.to_codepage;
    s.translate_all = f.translate_all;
    s.translate_hex = f.translate_hex;
    s.search_order = f.search_order;
    s.mime_cut_mode = f.mime_cut_mode;
    s.meta_cut_mode = f.meta_cut_mode;
    s.lacking_mode = f.lacking_mode;
    s.exit_requested = f.exit_requested;
}

// A start state in which every field differs from what any key sets.
constexpr menu_fields START = {1, 2, 0, 1, 4, 2, 0, 2, 0};

// The key is an int because apply_menu_key also takes -1, and rebuild is the return value expected
// from it.
struct key_case {
    int key;
    menu_fields after;
    bool rebuild;
};

// The record comes in by value, so START stays as it is. For example, with(START,
// &menu_fields::search_order, 0) differs from START only in that field, 0 instead of 4.
menu_fields with(menu_fields f, int menu_fields::*field, int value) {
    f.*field = value;
    return f;
}

TEST(menu_keys, each_key_has_its_effect_in_both_letter_cases) {
    // The digits 1 to 5 set the origin's page to 0 to 4, and 6 to 9 then 0 do the same for the
    // client, so '0' means page 4. The cycling keys move one step from START: P wraps from 4 to 0,
    // T goes from 2 to 3, Y from 0 to 1.
    const key_case cases[] = {
        {'1', with(START, &menu_fields::from_codepage, 0), false},
        {'2', with(START, &menu_fields::from_codepage, 1), false},
        {'3', with(START, &menu_fields::from_codepage, 2), false},
        {'4', with(START, &menu_fields::from_codepage, 3), false},
        {'5', with(START, &menu_fields::from_codepage, 4), false},
        {'U', with(START, &menu_fields::from_codepage, CODEPAGE_UTF8), false},
        {'u', with(START, &menu_fields::from_codepage, CODEPAGE_UTF8), false},
        {'6', with(START, &menu_fields::to_codepage, 0), true},
        {'7', with(START, &menu_fields::to_codepage, 1), true},
        {'8', with(START, &menu_fields::to_codepage, 2), true},
        {'9', with(START, &menu_fields::to_codepage, 3), true},
        {'0', with(START, &menu_fields::to_codepage, 4), true},
        {'V', with(START, &menu_fields::to_codepage, CODEPAGE_UTF8), true},
        {'v', with(START, &menu_fields::to_codepage, CODEPAGE_UTF8), true},
        {'R', with(START, &menu_fields::to_codepage, CODEPAGE_TRANSLIT), true},
        {'r', with(START, &menu_fields::to_codepage, CODEPAGE_TRANSLIT), true},
        {'A', with(START, &menu_fields::translate_all, 1), false},
        {'a', with(START, &menu_fields::translate_all, 1), false},
        {'H', with(START, &menu_fields::translate_hex, 0), false},
        {'h', with(START, &menu_fields::translate_hex, 0), false},
        {'P', with(START, &menu_fields::search_order, 0), false},
        {'p', with(START, &menu_fields::search_order, 0), false},
        {'T', with(START, &menu_fields::mime_cut_mode, 3), false},
        {'t', with(START, &menu_fields::mime_cut_mode, 3), false},
        {'Y', with(START, &menu_fields::meta_cut_mode, 1), false},
        {'y', with(START, &menu_fields::meta_cut_mode, 1), false},
        {'L', with(START, &menu_fields::lacking_mode, LACKING_ENTITY), false},
        {'l', with(START, &menu_fields::lacking_mode, LACKING_ENTITY), false},
        {'E', with(START, &menu_fields::exit_requested, 1), false},
        {'e', with(START, &menu_fields::exit_requested, 1), false},
    };
    for (const key_case& c : cases) {
        // A fresh record for each key keeps one key's effect out of the next comparison.
        auto s = std::make_unique<settings_record>();
        set_fields(*s, START);
        // The cast makes a failure print the key as a character and not as a number.
        EXPECT_EQ(apply_menu_key(c.key, *s), c.rebuild) << char(c.key);
        EXPECT_EQ(fields_of(*s), c.after) << char(c.key);
    }
}

TEST(menu_keys, a_client_code_page_key_rebuilds_even_when_the_value_stays) {
    auto s = std::make_unique<settings_record>();
    s->to_codepage = 0;
    // The page is already 0, so the result depends on the key pressed and not on a changed value.
    EXPECT_TRUE(apply_menu_key('6', *s));
    EXPECT_EQ(s->to_codepage, 0);
}

TEST(menu_keys, every_other_byte_and_no_key_change_nothing) {
    const std::set<int> keys = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'a', 'H', 'h',
                                'P', 'p', 'T', 't', 'Y', 'y', 'E', 'e', 'U', 'u', 'V', 'v', 'R', 'r', 'L', 'l'};
    auto s = std::make_unique<settings_record>();
    set_fields(*s, START);
    // The range covers -1 for no key and all 256 byte values; without the 30 known keys, 227
    // remain.
    for (int key = -1; key < 256; ++key) {
        if (keys.count(key) != 0) continue;
        EXPECT_FALSE(apply_menu_key(key, *s)) << key;
        // The record is shared by the whole loop, so the first change ends the test; otherwise
        // every later key would fail too.
        ASSERT_EQ(fields_of(*s), START) << key;
    }
}

// One step of a cycle: the field starts at from, and one press of the key must leave it at to.
struct step_case {
    char key;
    int menu_fields::*field;
    int from;
    int to;
};

TEST(menu_keys, cycles_step_and_land_in_range_from_any_value) {
    // The extreme values matter because adding 1 to INT_MAX would overflow, which is undefined for
    // int. Any value outside the range must land on the first value of the cycle.
    const step_case cases[] = {
        // T: -1, 1, 2, 3, -1; 0 only from the configuration, and it goes to 1.
        {'T', &menu_fields::mime_cut_mode, -1, 1},
        {'T', &menu_fields::mime_cut_mode, 0, 1},
        {'T', &menu_fields::mime_cut_mode, 1, 2},
        {'T', &menu_fields::mime_cut_mode, 2, 3},
        {'T', &menu_fields::mime_cut_mode, 3, -1},
        {'T', &menu_fields::mime_cut_mode, 4, -1},
        {'T', &menu_fields::mime_cut_mode, 7, -1},
        {'T', &menu_fields::mime_cut_mode, -5, -1},
        {'T', &menu_fields::mime_cut_mode, INT_MAX, -1},
        {'T', &menu_fields::mime_cut_mode, INT_MIN, -1},
        // Y: -1, 0, 1, 2, -1.
        {'Y', &menu_fields::meta_cut_mode, -1, 0},
        {'Y', &menu_fields::meta_cut_mode, 0, 1},
        {'Y', &menu_fields::meta_cut_mode, 1, 2},
        {'Y', &menu_fields::meta_cut_mode, 2, -1},
        {'Y', &menu_fields::meta_cut_mode, 3, -1},
        {'Y', &menu_fields::meta_cut_mode, INT_MAX, -1},
        {'Y', &menu_fields::meta_cut_mode, INT_MIN, -1},
        // P: 0..4 round.
        {'P', &menu_fields::search_order, 0, 1},
        {'P', &menu_fields::search_order, 3, 4},
        {'P', &menu_fields::search_order, 4, 0},
        {'P', &menu_fields::search_order, 5, 0},
        {'P', &menu_fields::search_order, -1, 0},
        {'P', &menu_fields::search_order, INT_MAX, 0},
        {'P', &menu_fields::search_order, INT_MIN, 0},
        // L: entity, stand-in, '?', entity.
        {'L', &menu_fields::lacking_mode, LACKING_ENTITY, LACKING_STANDIN},
        {'L', &menu_fields::lacking_mode, LACKING_STANDIN, LACKING_QUESTION},
        {'L', &menu_fields::lacking_mode, LACKING_QUESTION, LACKING_ENTITY},
        {'L', &menu_fields::lacking_mode, 3, LACKING_ENTITY},
        {'L', &menu_fields::lacking_mode, -1, LACKING_ENTITY},
        {'L', &menu_fields::lacking_mode, INT_MIN, LACKING_ENTITY},
        // A and H: any nonzero value counts as on.
        {'A', &menu_fields::translate_all, 5, 0},
        {'H', &menu_fields::translate_hex, -1, 0},
    };
    for (const step_case& c : cases) {
        auto s = std::make_unique<settings_record>();
        set_fields(*s, with(START, c.field, c.from));
        apply_menu_key(c.key, *s);
        // All fields are compared, so the step must leave the others as START has them.
        EXPECT_EQ(fields_of(*s), with(START, c.field, c.to)) << c.key << " from " << c.from;
    }
}

TEST(menu_keys, five_presses_of_p_return_to_the_start) {
    for (int order = 0; order < 5; ++order) {
        auto s = std::make_unique<settings_record>();
        s->search_order = order;
        // From order 3 the presses give 4, 0, 1, 2 and 3 again.
        for (int i = 0; i < 5; ++i) apply_menu_key('p', *s);
        EXPECT_EQ(s->search_order, order);
    }
}

TEST(menu_keys, t_visits_all_but_cut_all_and_y_visits_all_four) {
    auto s = std::make_unique<settings_record>();
    s->mime_cut_mode = -1;
    s->meta_cut_mode = -1;
    std::set<int> mime_seen, meta_seen;
    // Eight presses make two rounds of four. Values are recorded after each press, so the starting
    // -1 is seen only because the cycle returns to it, and 0 is absent for T because -1 steps
    // straight to 1.
    for (int i = 0; i < 8; ++i) {
        apply_menu_key('T', *s);
        apply_menu_key('Y', *s);
        mime_seen.insert(s->mime_cut_mode);
        meta_seen.insert(s->meta_cut_mode);
    }
    EXPECT_EQ(mime_seen, (std::set<int>{-1, 1, 2, 3}));
    EXPECT_EQ(meta_seen, (std::set<int>{-1, 0, 1, 2}));
}

}  // namespace
