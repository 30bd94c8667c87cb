/*
 * Builds every text helper on one strict decoder, decode_utf8_at, which returns a code point, a
 * byte length and a validity flag. Validation, lossy conversion, splitting and trimming all
 * advance by the returned length, which is at least one, so each loop ends even on bad bytes.
 * Invalid sequences decode to U+FFFD, which is not white space, so split_whitespace and
 * trim_whitespace treat them as word characters.
 */
#include "core/utf8.hpp"

#include <cstring>

namespace quilm::core {

namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

} // namespace

Utf8Char decode_utf8_at(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must ensure pos < s.size(), because s[pos] is read without a check.
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t need;
    char32_t cp;
    // The second byte's range is narrower after some leads: that is what rules out
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0;
        else if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90;
        else if (lead == 0xF4)
            hi = 0x8F;
    } else {
        // C0, C1, F5..FF and a continuation byte 80..BF in lead position are invalid on their own
        // and span one byte.
        return {kReplacementCharacter, 1, false};
    }
    std::size_t len = 1;
    // Stops at the end of the text, so a truncated sequence spans only the bytes present: E2 82 at
    // the end gives length 2, invalid.
    for (; len < need && pos + len < s.size(); ++len) {
        const unsigned char next = byte(pos + len);
        if (next < lo || next > hi)
            break;
        cp = (cp << 6) | (next & 0x3F);
        // Only the second byte has the narrowed range; every later byte may be any continuation
        // byte.
        lo = 0x80;
        hi = 0xBF;
    }
    if (len < need)
        return {kReplacementCharacter, len, false};
    return {cp, need, true};
}

std::size_t utf8_valid_up_to(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Most texts are ASCII: eight bytes at a time while no high bit is set.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // Any high bit set means a non-ASCII byte somewhere in the word; the slow path then
            // decodes from i one character at a time.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        Utf8Char c = decode_utf8_at(s, i);
        if (!c.valid)
            return i;
        i += c.length;
    }
    return s.size();
}

bool is_valid_utf8(std::string_view s) {
    return utf8_valid_up_to(s) == s.size();
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char c = decode_utf8_at(s, i);
        if (c.valid)
            out.append(s.substr(i, c.length));
        else
            out.append(kReplacementBytes);
        // Skipping the whole maximal subpart makes E2 82 41 come out as one U+FFFD followed by A.
        i += c.length;
    }
    return out;
}

std::string path_text_lossy(const std::filesystem::path& path) {
#ifdef _WIN32
    auto u8 = path.u8string();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
#else
    return utf8_lossy(path.native());
#endif
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_at(text, i);
        if (is_unicode_whitespace(c.code_point)) {
            if (start != std::string_view::npos)
                out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.length;
    }
    if (start != std::string_view::npos)
        out.push_back(text.substr(start));
    return out;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Utf8Char c = decode_utf8_at(text, begin);
        if (!is_unicode_whitespace(c.code_point))
            break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Walks back over continuation bytes only. If the decoded character does not end exactly
        // at end, the tail is a broken sequence, and trimming stops there.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        Utf8Char c = decode_utf8_at(text, start);
        if (start + c.length != end || !is_unicode_whitespace(c.code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    // Position 0 and any position at or past the end count as boundaries.
    if (pos == 0 || pos >= text.size())
        return true;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

} // namespace quilm::core
