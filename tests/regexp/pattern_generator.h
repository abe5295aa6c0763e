// Random patterns over a small grammar that extended POSIX expressions read
// the same way: literals, '.', sets, groups, '|', one of '*', '+' or '?' per
// atom, '^' only first and '$' only last; looping groups nested three deep;
// texts over the same letters, some of them a unit repeated many times, so
// that loops go round often.
#pragma once

#include <random>
#include <string>

class pattern_generator {
public:
    static constexpr int max_text_length = 12;
    static constexpr int max_unit_repeats = 40;
    static constexpr int max_group_nesting = 3;

    explicit pattern_generator(unsigned s) : random_(s) {}

    std::string pattern() {
        groups_ = 0;
        std::string text;
        if (chance(15)) text += '^';
        text += alternation(0);
        if (chance(15)) text += '$';
        return text;
    }

    std::string text() {
        if (chance(30)) return repeated_unit();
        return letters(below(max_text_length + 1));
    }

private:
    static constexpr int max_groups = 9;

    std::mt19937 random_;
    int groups_ = 0;

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::string letters(int length) {
        std::string text;
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + below(3));
        return text;
    }

    // A short unit many times over, between a few random letters.
    std::string repeated_unit() {
        const std::string unit = letters(1 + below(3));
        std::string text = letters(below(3));
        const int times = 1 + below(max_unit_repeats);
        for (int i = 0; i < times; ++i) text += unit;
        return text + letters(below(3));
    }
    bool chance(int percent) { return below(100) < percent; }

    std::string alternation(int nesting) {
        std::string text = sequence(nesting);
        while (chance(25)) text += '|' + sequence(nesting);
        return text;
    }

    std::string sequence(int nesting) {
        std::string text;
        const int pieces = 1 + below(3);
        for (int i = 0; i < pieces; ++i) text += piece(nesting);
        return text;
    }

    std::string piece(int nesting) {
        static constexpr const char* operators[] = {"", "", "*", "+", "?"};
        static constexpr const char* loops[] = {"*", "+"};
        if (nesting < max_group_nesting && groups_ < max_groups && chance(15)) return group(nesting) + loops[below(2)];
        return atom(nesting) + operators[below(5)];
    }

    std::string group(int nesting) {
        ++groups_;
        return '(' + alternation(nesting + 1) + ')';
    }

    std::string atom(int nesting) {
        static constexpr const char* sets[] = {"[ab]", "[^a]", "[a-b]", "[bc]", "[^bc]", "[a-c]"};
        const int kind = below(10);
        if (kind < 5) return std::string(1 + below(2), static_cast<char>('a' + below(3)));
        if (kind == 5) return ".";
        if (kind < 8) return sets[below(6)];
        if (nesting < max_group_nesting && groups_ < max_groups) return group(nesting);
        return std::string(1, static_cast<char>('a' + below(3)));
    }
};

