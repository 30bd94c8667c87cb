#include "manifest/glob.hpp"

#include <stdexcept>
#include <vector>

namespace quilm::manifest {

namespace {

// SlashAnyRun is a '**' standing as a whole path component right after '/'; AnyRun is any other
// '**'.
enum class Kind { Literal, One, Star, AnyRun, SlashAnyRun, Class };

struct Token {
    Kind kind;
    char literal = 0;
    bool negated = false;
    // Inclusive character pairs; a single character c is stored as (c, c).
    std::vector<std::pair<char, char>> ranges = {}; // for Class
};

std::vector<Token> tokenize(std::string_view p) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        // Example: '\*' gives a literal '*'. Inside brackets a backslash has no special meaning
        // and is an ordinary class member.
        if (c == '\\') {
            if (i + 1 == p.size())
                throw std::invalid_argument("glob pattern ends with an escape: " + std::string(p));
            tokens.push_back({Kind::Literal, p[++i]});
        } else if (c == '?') {
            tokens.push_back({Kind::One});
        } else if (c == '*') {
            if (i + 1 < p.size() && p[i + 1] == '*') {
                // Three or more stars in a row count as one '**'.
                while (i + 1 < p.size() && p[i + 1] == '*')
                    ++i;
                // "/**" as a whole component also matches zero components.
                bool component = !tokens.empty() && tokens.back().kind == Kind::Literal &&
                                 tokens.back().literal == '/' &&
                                 (i + 1 == p.size() || p[i + 1] == '/');
                if (component)
                    tokens.back() = {Kind::SlashAnyRun};
                else
                    tokens.push_back({Kind::AnyRun});
            } else {
                tokens.push_back({Kind::Star});
            }
        } else if (c == '[') {
            Token t{Kind::Class};
            std::size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            // The first character after '[' or '[!' is taken even when it is ']', so '[]a]'
            // matches ']' or 'a'.
            for (; j < p.size() && (first || p[j] != ']'); ++j) {
                first = false;
                char lo = p[j];
                // A '-' just before ']' is literal: '[a-]' holds 'a' and '-'.
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    t.ranges.emplace_back(lo, p[j + 2]);
                    j += 2;
                } else {
                    t.ranges.emplace_back(lo, lo);
                }
            }
            if (j >= p.size())
                throw std::invalid_argument("glob pattern has an unclosed '[': " + std::string(p));
            i = j;
            tokens.push_back(std::move(t));
        } else {
            tokens.push_back({Kind::Literal, c});
        }
    }
    return tokens;
}

bool class_matches(const Token& t, char c) {
    // '/' never matches a class, negated or not, just as with '?' and '*'.
    if (c == '/')
        return false;
    bool in = false;
    for (auto [lo, hi] : t.ranges)
        in = in || (c >= lo && c <= hi);
    return in != t.negated;
}

} // namespace

GlobPattern GlobPattern::parse(std::string_view text) {
    tokenize(text);
    GlobPattern g;
    g.text_ = std::string(text);
    return g;
}

bool GlobPattern::matches(std::string_view text) const {
    const auto tokens = tokenize(text_);
    const std::size_t n = text.size(), m = tokens.size();
    // reach[j] at step i: the first i characters are matched by the first j tokens.
    std::vector<char> reach(m + 1, 0), next(m + 1, 0);
    auto close = [&](std::vector<char>& r) {
        // Tokens that can match the empty run carry reachability forward.
        for (std::size_t j = 0; j < m; ++j) {
            Kind k = tokens[j].kind;
            // One forward pass is enough because r[j+1] is set from r[j] with j rising, so a chain
            // such as '**' followed by '*' is followed to its end.
            if (r[j] && (k == Kind::Star || k == Kind::AnyRun || k == Kind::SlashAnyRun))
                r[j + 1] = 1;
        }
    };
    reach[0] = 1;
    close(reach);
    // A SlashAnyRun that has started consuming must have begun with "/": track it apart.
    std::vector<char> in_run(m + 1, 0), next_run(m + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        std::fill(next.begin(), next.end(), 0);
        std::fill(next_run.begin(), next_run.end(), 0);
        for (std::size_t j = 0; j < m; ++j) {
            const Token& t = tokens[j];
            switch (t.kind) {
            case Kind::Literal:
                if (reach[j] && c == t.literal)
                    next[j + 1] = 1;
                break;
            case Kind::One:
                if (reach[j] && c != '/')
                    next[j + 1] = 1;
                break;
            case Kind::Class:
                if (reach[j] && class_matches(t, c))
                    next[j + 1] = 1;
                break;
            case Kind::Star:
                if (reach[j] && c != '/')
                    next[j] = next[j + 1] = 1;
                break;
            case Kind::AnyRun:
                if (reach[j])
                    next[j] = next[j + 1] = 1;
                break;
            case Kind::SlashAnyRun:
                // Starting needs reach[j] and a '/'. Once started, in_run keeps the token
                // consuming any character, and every step also lets the next token begin.
                if ((reach[j] && c == '/') || in_run[j]) {
                    next_run[j] = 1;
                    next[j + 1] = 1;
                }
                break;
            }
        }
        close(next);
        reach.swap(next);
        in_run.swap(next_run);
    }
    // An empty text matches only when every token can match nothing, as with '*' or '**'.
    return reach[m] != 0;
}

} // namespace quilm::manifest
