// Random patterns over a small grammar that extended POSIX expressions read
// the same way: literals, '.', sets, groups, '|', one of '*', '+' or '?' per
// atom, '^' only first and '$' only last; texts over the same letters.
#pragma once

#include <random>
#include <string>

class pattern_generator {
public:
    static constexpr int max_text_length = 12;
    static constexpr int max_group_nesting = 2;

    explicit pattern_generator(unsigned s) : random_(s) {}

    std::string pattern() {
        std::string text;
        if (chance(15)) text += '^';
        text += alternation(0);
        if (chance(15)) text += '$';
        return text;
    }

    std::string text() {
        std::string text;
        const int length = below(max_text_length + 1);
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + below(3));
        return text;
    }

private:
    std::mt19937 random_;

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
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
        return atom(nesting) + operators[below(5)];
    }

    std::string atom(int nesting) {
        static constexpr const char* sets[] = {"[ab]", "[^a]", "[a-b]", "[bc]", "[^bc]", "[a-c]"};
        const int kind = below(10);
        if (kind < 5) return std::string(1 + below(2), static_cast<char>('a' + below(3)));
        if (kind == 5) return ".";
        if (kind < 8) return sets[below(6)];
        if (nesting < max_group_nesting) return '(' + alternation(nesting + 1) + ')';
        return std::string(1, static_cast<char>('a' + below(3)));
    }
};

