// Semantic versions (major.minor.patch, an optional pre-release after "-" and build
// metadata after "+") and their order: the program's own version and the releases offered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::core {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers; empty for a release
    std::string build;                    // ignored by the order

    // The version as written: major.minor.patch[-pre.release][+build].
    std::string text() const;
};

// A "v" in front is accepted, as release descriptions often carry one; anything that is
// not a semantic version gives nullopt.
std::optional<Version> parse_version(std::string_view text);

// The precedence of semantic versioning: numbers first, a pre-release below its release,
// pre-release identifiers compared one by one (numbers numerically and below words).
std::strong_ordering compare_versions(const Version& a, const Version& b);

} // namespace quilm::core
