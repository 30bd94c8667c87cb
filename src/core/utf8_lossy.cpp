/*
 * A standalone lossy converter. ASCII bytes are copied straight through, and every other byte goes
 * to sequence_at, which measures the well-formed or truncated sequence starting there. Whole
 * sequences are copied. Otherwise one U+FFFD replaces the measured maximal subpart, or the single
 * byte when the lead itself is invalid.
 */
#include "core/utf8_lossy.hpp"

namespace quilm::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Number of bytes of the valid or truncated-but-well-begun sequence at `i`: 0 when the
// lead byte itself is invalid. `complete` tells whether the sequence is whole.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& complete) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        complete = false;
        return 0;
    }
    std::size_t len = 1;
    // Stops at the end of the text, so a cut-off sequence gives complete as false.
    while (len < need && i + len < s.size()) {
        unsigned char x = b(i + len);
        // Only the second byte uses the narrowed range that rules out overlong forms, surrogates
        // and values above U+10FFFF.
        bool ok = len == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
        if (!ok)
            break;
        ++len;
    }
    complete = len == need;
    return len;
}

} // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        bool complete = false;
        std::size_t len = sequence_at(s, i, complete);
        if (complete) {
            out.append(s.substr(i, len));
        } else {
            out.append(kReplacement);
            // A zero length from an invalid lead is raised to 1 so the loop always advances: FF 41
            // gives U+FFFD, then A.
            len = len == 0 ? 1 : len;
        }
        i += len;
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

} // namespace quilm::core
