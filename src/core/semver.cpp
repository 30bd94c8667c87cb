/*
 * Parses and orders semantic versions. parse_version takes the text apart from the outside in: an
 * optional leading "v", then the build metadata after the first "+", then the pre-release
 * identifiers after the first "-" in what is left, and last the three core numbers. Any bad piece
 * gives nullopt. compare_versions compares the core numbers, then whether there is a pre-release,
 * then the identifiers pair by pair, and never reads the build field. Version::text writes the
 * fields back out.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

namespace quilm::core {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number without a leading zero.
std::optional<std::uint64_t> number(std::string_view s) {
    // Rejects empty text, non-digits and leading zeros such as "01", while "0" alone passes.
    // from_chars then fails on values above 2^64-1, so an overflowing number also gives nullopt.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return value;
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Always yields at least one piece and keeps the empty ones: "" gives one empty piece and "1..2"
// gives "1", "", "2", so callers that require non-empty identifiers reject doubled or trailing
// dots.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        s = s.substr(dot + 1);
    }
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v'))
        text.remove_prefix(1);
    Version v;
    // The build is cut off first, so a "-" inside the build, as in "1.0.0+a-b", is not taken for a
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!identifier_chars(part))
                return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            // A numeric identifier with a leading zero, such as "01", is refused, while an
            // alphanumeric one like "0a" is kept.
            if (!identifier_chars(part) || (all_digits(part) && !number(part)))
                return std::nullopt;
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string Version::text() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        s += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty())
        s += "+" + build;
    return s;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0)
        return c;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Parsed numeric identifiers carry no leading zeros, so comparing the length first and
            // then the text orders them numerically without converting them: "9" is below "10"
            // because it has 1 character against 2.
            if (auto c = std::pair(x.size(), std::string_view(x)) <=>
                         std::pair(y.size(), std::string_view(y));
                c != 0)
                return c;
        } else if (xn != yn) {
            // Numeric identifiers rank below alphanumeric ones, so 1.0.0-1 is below 1.0.0-alpha.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace quilm::core
