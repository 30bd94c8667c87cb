// Minisign signatures (Ed25519 over the file's BLAKE2b-512 digest in the prehashed form,
// plus a second signature over the trusted comment), checked with libsodium. The legacy
// form, Ed25519 over the whole file, is read but refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quilm::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED"; the legacy form "Ed" signs the file itself (refused)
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

// The refusal of a legacy ("Ed") signature, which signs the file itself.
inline constexpr std::string_view kLegacySignature =
    "the package is signed in minisign's legacy form, which signs the file itself; only "
    "prehashed signatures are accepted";

// What can be judged without the file: the signature is by the update key, in the
// prehashed form. Both are public, so a server could otherwise make the check read (or the
// updater download) a whole package for nothing.
std::expected<void, std::string> judge_signature(const PublicKey& key, const Signature& signature);

// Checks the open `file`, from its start, against the signature and the key; answers the
// trusted comment. The signature is judged first (judge_signature), before the file is
// read, and no more than `max_bytes` of the file are read.
std::expected<std::string, std::string>
verify_file(int file, const PublicKey& key, const Signature& signature,
            std::uint64_t max_bytes = std::uint64_t{1} << 30);

// Key ids print as minisign prints them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

} // namespace quilm::updater
