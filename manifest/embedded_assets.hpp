// The front-end files compiled into the program, each stored Brotli-compressed, with
// the script hashes that the content security policy of every page carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quilm::manifest {

struct EmbeddedFile {
    std::string_view path; // begins with "/"
    std::span<const std::uint8_t> compressed;
    std::size_t size; // bytes after decompression
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> script_hashes; // "'sha256-...'"
};

// The table generated at build time from the front end's build output.
const EmbeddedAssets& embedded_assets();

} // namespace quilm::manifest
