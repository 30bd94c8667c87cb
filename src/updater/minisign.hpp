// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 digest in the
// prehashed form, plus a second signature over the trusted comment), checked with
// libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilm::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED"; the legacy form "Ed" signs the file itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{}; // over signature + trusted comment
};

// A public-key file: an "untrusted comment:" line and the key line.
std::expected<PublicKey, std::string> read_public_key_file(std::string_view text);
// The form the application description keeps: the Base64 text of a public-key file.
std::expected<PublicKey, std::string> read_public_key_base64(std::string_view text);

// A signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> read_signature_file(std::string_view text);
std::expected<Signature, std::string> read_signature_base64(std::string_view text);

// Checks `file` against the signature and the key; answers the trusted comment.
std::expected<std::string, std::string>
verify_file(const std::filesystem::path& file, const PublicKey& key, const Signature& signature);

// Key ids print as minisign prints them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

} // namespace quilm::updater
