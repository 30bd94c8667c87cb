// Glob patterns for window labels and scope values, always matched against the whole
// text: "?" is one character other than "/", "*" a run of characters without "/", "**"
// any run including "/" ("dir/**" also matches "dir" itself), "[abc]", "[a-z]" and
// "[!a]" one character of a class; "\" makes the next character literal.
#pragma once

#include <string>
#include <string_view>

namespace quilm::manifest {

class GlobPattern {
public:
    // Throws std::invalid_argument for an unclosed "[" or a trailing "\".
    static GlobPattern parse(std::string_view text);

    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

} // namespace quilm::manifest
