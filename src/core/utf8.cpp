#include "core/utf8.hpp"

namespace quilm::core {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& length) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(pos);
    length = 1;
    if (c < 0x80)
        return c;
    std::size_t n;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0xFFFD;
    }
    if (pos + n > s.size())
        return 0xFFFD;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(pos + k) & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (b(pos + k) & 0x3F);
    }
    length = n;
    return cp;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len;
        char32_t cp = decode_utf8_at(text, i, len);
        if (is_unicode_whitespace(cp)) {
            if (start != std::string_view::npos)
                out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos)
        out.push_back(text.substr(start));
    return out;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_unicode_whitespace(decode_utf8_at(text, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len;
        char32_t cp = decode_utf8_at(text, start, len);
        if (start + len != end || !is_unicode_whitespace(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size())
        return true;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

} // namespace quilm::core
