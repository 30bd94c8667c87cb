// Minisign key pairs and signatures made in the tests with libsodium, in both forms, and
// gzip'd tar packages made with libarchive, members of any kind included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace quilm::test {

inline std::string base64(const void* data, std::size_t size) {
    // sodium_base64_encoded_len counts room for a terminating NUL, which the encoder writes and
    // the next lines remove.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}
inline std::string base64(const std::string& s) {
    return base64(s.data(), s.size());
}

// A fresh Ed25519 key pair with a random 8-byte id. The id goes into both the public key and each
// signature line, so a checker can tell which key signed.
struct TestKey {
    unsigned char id[8];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    TestKey() {
        // sodium_init may be called for every key; a negative answer means libsodium cannot be
        // used.
        if (sodium_init() < 0)
            std::abort();
        randombytes_buf(id, sizeof id);
        crypto_sign_keypair(pk, sk);
    }
    // The second line is the base64 of "Ed", the 8-byte id and the public key, in minisign's
    // public key layout under an untrusted comment.
    std::string public_key_file() const {
        std::string bytes = "Ed";
        bytes.append(reinterpret_cast<const char*>(id), 8);
        bytes.append(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key\n" + base64(bytes) + "\n";
    }
    // The form of the application description.
    std::string description_form() const { return base64(public_key_file()); }

    // The prehashed form signs the 64-byte BLAKE2b digest of the message and tags its line "ED";
    // the legacy form signs the message itself and tags it "Ed".
    std::string sign(const std::string& message, bool prehashed,
                     const std::string& trusted = "timestamp:1 file:package.tar.gz") const {
        std::string signed_bytes = message;
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            signed_bytes.assign(reinterpret_cast<char*>(digest), sizeof digest);
        }
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr,
                             reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                             signed_bytes.size(), sk);
        // The global signature covers the first signature's bytes followed by the trusted comment
        // text, so changing either breaks it.
        std::string global_input(reinterpret_cast<char*>(sig), sizeof sig);
        global_input += trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr,
                             reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk);
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(id), 8);
        line.append(reinterpret_cast<char*>(sig), sizeof sig);
        // Four lines: the untrusted comment, the signature line, the trusted comment and the
        // base64 global signature.
        return "untrusted comment: signature from minisign secret key\n" + base64(line) +
               "\ntrusted comment: " + trusted + "\n" + base64(global, sizeof global) + "\n";
    }
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Replaces any earlier content of the file, since the stream opens for output without
    // appending.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
    s << in.rdbuf();
    return s.str();
}

// The file at `path` open for reading, as the updater holds a package (no descriptor when
// it cannot be opened).
inline core::Fd open_package(const std::filesystem::path& path) {
    // open's -1 on failure goes into the Fd unchanged.
    return core::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// One tar member for write_package. A non-empty hardlink makes it a hard link whatever its type
// says.
struct Member {
    std::string path;
    unsigned type;        // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    std::string content;  // a file's bytes, a symbolic link's target
    std::string hardlink; // a hard link's target path
    unsigned mode;
};

inline Member file(std::string path, std::string content, unsigned mode = 0644) {
    return {std::move(path), AE_IFREG, std::move(content), "", mode};
}
inline Member folder(std::string path) {
    return {std::move(path), AE_IFDIR, "", "", 0755};
}
inline Member symlink(std::string path, std::string target) {
    return {std::move(path), AE_IFLNK, std::move(target), "", 0777};
}
inline Member hardlink(std::string path, std::string target) {
    // Typed regular with empty content: write_package gives it the target as a hard link and
    // writes no data.
    return {std::move(path), AE_IFREG, "", std::move(target), 0644};
}
inline Member special(std::string path, unsigned type) {
    return {std::move(path), type, "", "", 0644};
}

inline void write_package(const std::filesystem::path& file, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // pax_restricted writes plain ustar headers and adds pax extensions only where a member needs
    // them.
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, file.c_str());
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.mode);
        // Hard links are tested first, because hardlink() members also carry AE_IFREG and must get
        // neither a size nor data.
        if (!m.hardlink.empty()) {
            archive_entry_set_hardlink(e, m.hardlink.c_str());
        } else if (m.type == AE_IFLNK) {
            archive_entry_set_symlink(e, m.content.c_str());
        } else if (m.type == AE_IFREG) {
            // The size goes in before the header is written, so the header records how many bytes
            // follow.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        // Data is written only for regular files that are not hard links, matching the size set
        // above.
        if (m.type == AE_IFREG && m.hardlink.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

} // namespace quilm::test
