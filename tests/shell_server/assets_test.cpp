// The embedded tables hold every file of their input folder, each decompressing to its
// source bytes, and one hash entry per script module.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <sodium.h>

#include "placeholder_assets.hpp"
#include "shell/asset_server.hpp"

namespace fs = std::filesystem;
using quilm::manifest::EmbeddedAssets;

namespace {

std::map<std::string, std::string> read_folder(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string path = fs::relative(e.path(), dir).generic_string();
        path.insert(path.begin(), '/');
        files[path] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return files;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

void expect_table_matches(const EmbeddedAssets& assets,
                          const std::map<std::string, std::string>& source) {
    std::map<std::string, std::string> embedded;
    for (const auto& f : assets.files) {
        auto bytes = quilm::shell::decompress_asset(f);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(bytes->size(), f.size) << f.path;
        embedded[std::string(f.path)] = *bytes;
    }
    ASSERT_EQ(embedded.size(), source.size());
    for (const auto& [path, bytes] : source) {
        ASSERT_TRUE(embedded.contains(path)) << path;
        EXPECT_TRUE(embedded[path] == bytes) << path << " differs from its source";
    }
    std::vector<std::string> expected_hashes;
    for (const auto& [path, bytes] : source)
        if (path.ends_with(".js"))
            expected_hashes.push_back(sha256_source(bytes));
    std::vector<std::string> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
    EXPECT_EQ(hashes, expected_hashes);
    for (const auto& h : hashes)
        EXPECT_EQ(h.size(), 53u) << h;
}

} // namespace

TEST(EmbeddedAssets, PlaceholderTableMatchesItsSourceFiles) {
    ASSERT_GE(sodium_init(), 0);
    const auto& assets = quilm::manifest::placeholder_assets();
    ASSERT_EQ(assets.files.size(), 6u);
    expect_table_matches(assets, read_folder(kPlaceholderDir));
}

TEST(EmbeddedAssets, ProgramTableMatchesTheFrontEndItWasBuiltFrom) {
    ASSERT_GE(sodium_init(), 0);
    const auto& assets = quilm::manifest::embedded_assets();
    auto source = read_folder(QUILM_ASSETS_INPUT);
    // Another build folder may have rebuilt the front end since this table was made; its
    // file names carry content hashes, so a different set of names means other content.
    std::set<std::string> names, table_names;
    for (const auto& [path, bytes] : source)
        names.insert(path);
    for (const auto& f : assets.files)
        table_names.emplace(f.path);
    if (names != table_names)
        GTEST_SKIP() << QUILM_ASSETS_INPUT << " was rebuilt after this table was embedded";
    expect_table_matches(assets, source);
    // The document and exactly one script module, which the document loads.
    ASSERT_NE(quilm::shell::find_exact(assets, "/index.html"), nullptr);
    EXPECT_EQ(assets.script_hashes.size(), 1u);
}
