/*
 * Reads minisign keys and signatures and checks an open package against them with libsodium. Each
 * reader splits its text into lines, decodes the Base64 lines and cuts the bytes at fixed offsets
 * into a PublicKey or Signature; the Base64 forms first decode to such file text. verify_file
 * judges the key id and form, then streams the file through BLAKE2b-512 under a byte limit. It
 * verifies the Ed25519 signature over that digest, then the global signature over the signature
 * bytes and the trusted comment, and returns the comment.
 */
#include "updater/minisign.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quilm::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding stops early at a space or any other stray character.
    // Comparing end with the text's end turns that into an error rather than a short result.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("invalid Base64");
    out.resize(length);
    return out;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For example, "a\r\nb\n" gives "a" and "b", "a\n\nb" gives "a", "" and "b", and an empty text
    // gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Exactly N bytes are copied from the view's start. Every caller passes a view cut to N bytes from
// data whose size was checked first.
template <std::size_t N> void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy(bytes.begin(), bytes.begin() + N, out.begin());
}

} // namespace

std::expected<PublicKey, std::string> read_public_key_file(std::string_view text) {
    constexpr auto bad = "the update key is not a minisign public key";
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(bad);
    auto bytes = decode_base64(lines[1]);
    // The key line decodes to 42 bytes: "Ed" (2 bytes), the key id (8 bytes) and the public key
    // (32 bytes).
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
        return std::unexpected(bad);
    PublicKey key;
    copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file)
        return std::unexpected("the update key is not a minisign public key");
    return read_public_key_file(*file);
}

std::expected<Signature, std::string> read_signature_file(std::string_view text) {
    constexpr auto bad = "the package's signature is not a minisign signature";
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(bad);
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The signature line decodes to 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte
    // signature. The global signature is 64 bytes on its own.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(bad);
    Signature s;
    std::string_view alg = std::string_view(*sig).substr(0, 2);
    // Both "ED" and "Ed" are read here. Any other pair is refused; the legacy "Ed" form is refused
    // only later, in judge_signature.
    if (alg == "ED")
        s.prehashed = true;
    else if (alg != "Ed")
        return std::unexpected(bad);
    copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
    copy_to(s.signature, std::string_view(*sig).substr(10, 64));
    // The comment is kept exactly as written after its prefix, because the global signature covers
    // these bytes.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(s.global_signature, *global);
    return s;
}

std::expected<Signature, std::string> read_signature_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file)
        return std::unexpected("the package's signature is not a minisign signature");
    return read_signature_file(*file);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string text;
    // Bytes are printed from last to first, so bytes 01 02 … 08 print as "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        text += fmt::format("{:02X}", *it);
    return text;
}

std::expected<void, std::string> judge_signature(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.key_id)
        return std::unexpected(
            fmt::format("the package was signed with key {}, not with the update key {}",
                        key_id_text(signature.key_id), key_id_text(key.key_id)));
    // The legacy form signs the file itself, which Ed25519 can only check with all of it
    // in memory; packages are signed prehashed.
    if (!signature.prehashed)
        return std::unexpected(std::string(kLegacySignature));
    return {};
}

std::expected<std::string, std::string>
verify_file(int file, const PublicKey& key, const Signature& signature, std::uint64_t max_bytes) {
    if (sodium_init() < 0)
        return std::unexpected("cannot start libsodium");
    if (auto judged = judge_signature(key, signature); !judged)
        return std::unexpected(judged.error());
    struct stat st {};
    if (::fstat(file, &st) != 0)
        return std::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
    // This refuses a file already known to be too large before hashing starts. The loop below
    // still enforces the limit on the bytes actually read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format("the package is larger than {} bytes", max_bytes));
    crypto_generichash_state hash;
    // Unkeyed BLAKE2b with a 64-byte output is the digest that the prehashed form signs.
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        // One byte past the limit at most: a file that grows while it is read is not read
        // on either.
        std::uint64_t left = max_bytes - total;
        // For example, with max_bytes 100000, after 65536 bytes left is 34464, so 34465 bytes are
        // asked for. Receiving all of them makes total 100001, and the file is refused.
        std::size_t want =
            left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
        // pread at the running total reads from the file's start whatever the descriptor's offset
        // is, and leaves that offset unchanged.
        ssize_t n = ::pread(file, buffer.data(), want, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(
                fmt::format("cannot read the package: {}", std::strerror(errno)));
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes)
            return std::unexpected(fmt::format("the package is larger than {} bytes", max_bytes));
        crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<std::size_t>(n));
    }
    std::vector<unsigned char> digest(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash, digest.data(), digest.size());
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0)
        return std::unexpected("the package's signature does not match the package");
    // The global signature covers the 64 signature bytes followed directly by the trusted
    // comment's bytes. Altering either makes this check fail.
    std::vector<unsigned char> signed_comment(signature.signature.begin(),
                                              signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment has been altered");
    return signature.trusted_comment;
}

} // namespace quilm::updater
