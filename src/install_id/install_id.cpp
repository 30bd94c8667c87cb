/*
 * Validates, creates and keeps a per-installation UUID. read_or_create_install_id reads the file
 * under a process-wide mutex and accepts its trimmed text when is_uuid_text passes. Otherwise it
 * draws a fresh version-4 value from libsodium and writes it atomically. The install_id command
 * reaches it through the invocation's data folder.
 */
#include "install_id/install_id.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <mutex>
#include <sodium.h>
#include <stdexcept>

#include "core/fs.hpp"

namespace quilm::install_id {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view text) {
    // Hyphens sit after 8, 4, 4 and 4 hex digits, leaving 12 at the end: 8+1+4+1+4+1+4+1+12 = 36.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i]))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // A text of nothing but whitespace trims to an empty view, which then fails every accepted
    // length.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Two first calls at once would otherwise each write and answer an identifier of their own.
std::mutex g_file_mutex;

} // namespace

bool is_uuid_text(std::string_view text) {
    switch (text.size()) {
    case 32:
        for (char c : text)
            if (!is_hex(c))
                return false;
        return true;
    case 36:
        return is_hyphenated(text);
    case 38:
        return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
    // 45 is the 9 characters of the prefix plus the 36-character form.
    case 45:
        return text.starts_with(kUrnPrefix) && is_hyphenated(text.substr(kUrnPrefix.size()));
    default:
        return false;
    }
}

std::string new_uuid_v4() {
    // sodium_init may be called again after success; only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("the system random source is unavailable");
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    // With b[6] = 0xa7 the high nibble is replaced: (0xa7 & 0x0f) | 0x40 = 0x47, so the third
    // group starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                       b[12], b[13], b[14], b[15]);
}

std::expected<std::string, std::string> read_or_create_install_id(core::DataFolder& folder) {
    auto dir = folder.current();
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    constexpr const char* kName = "install_id";
    // The folder is resolved before the lock, so a folder error never waits on another caller.
    std::lock_guard lock(g_file_mutex);
    if (auto text = core::read_file_text_at(dir->get(), kName)) {
        // A braced UUID followed by a newline trims to the 38-character form and is returned
        // braces and all, its case unchanged.
        std::string_view id = trim(*text);
        if (is_uuid_text(id))
            return std::string(id);
    }
    // A missing, unreadable or malformed file all lead here.
    std::string id = new_uuid_v4();
    // Written whole or not at all, so a crash never leaves a cut identifier behind.
    if (auto r = core::write_file_atomic_at(dir->get(), kName, id); !r)
        return std::unexpected(r.error());
    return id;
}

void register_commands(core::CommandTable& table) {
    table.add("install_id", [](const core::Invocation& call) -> core::CommandResult {
        if (!call.context())
            return std::unexpected(std::string("no application handle"));
        auto id = read_or_create_install_id(*call.context()->paths().data_folder);
        if (!id)
            return std::unexpected(id.error());
        return *id;
    });
}

} // namespace quilm::install_id
