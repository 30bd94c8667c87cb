// Build-time asset embedder: reads a folder of built front-end files, compresses each with
// Brotli, hashes every script module (SHA-256, for the content security policy) and writes
// a C++ source that defines the table of manifest/embedded_assets.hpp.
//
//   quilm_embed --input DIR --output FILE.cpp [--function NAME] [--depfile FILE.d]
//
// The depfile lists every input file and folder, so the build reruns the tool when a file
// changes, appears or goes away.
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string url_path; // "/assets/index-abc.js"
    fs::path file;
    std::string bytes;
    std::string compressed;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "quilm_embed: %s\n", message.c_str());
    std::exit(1);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        fail("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0)
        size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        fail("Brotli compression failed");
    out.resize(size);
    return out;
}

// "'sha256-" + standard Base64 of the digest + "'".
std::string script_hash(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string make_depfile_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    fs::path input, output, depfile;
    std::string function = "embedded_assets";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            fail("missing value after " + arg);
        if (arg == "--input")
            input = argv[++i];
        else if (arg == "--output")
            output = argv[++i];
        else if (arg == "--function")
            function = argv[++i];
        else if (arg == "--depfile")
            depfile = argv[++i];
        else
            fail("unknown argument " + arg);
    }
    if (input.empty() || output.empty())
        fail("usage: quilm_embed --input DIR --output FILE.cpp [--function NAME] [--depfile F]");
    if (sodium_init() < 0)
        fail("libsodium failed to initialise");
    if (!fs::is_directory(input))
        fail("no such folder: " + input.string());

    std::vector<Input> inputs;
    std::vector<fs::path> folders{input};
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path());
            continue;
        }
        if (!entry.is_regular_file())
            continue;
        Input in;
        in.url_path = fs::relative(entry.path(), input).generic_string();
        in.url_path.insert(in.url_path.begin(), '/');
        in.file = entry.path();
        inputs.push_back(std::move(in));
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.url_path < b.url_path; });
    if (std::none_of(inputs.begin(), inputs.end(),
                     [](const Input& in) { return in.url_path == "/index.html"; }))
        fail("no index.html in " + input.string());

    std::vector<std::string> hashes;
    for (auto& in : inputs) {
        in.bytes = read_all(in.file);
        in.compressed = brotli(in.bytes);
        if (in.url_path.ends_with(".js"))
            hashes.push_back(script_hash(in.bytes));
    }

    std::ostringstream cpp;
    cpp << "// Generated by quilm_embed from the front end's build output. Do not edit.\n"
        << "#include \"manifest/embedded_assets.hpp\"\n\n"
        << "namespace quilm::manifest {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& c = inputs[i].compressed;
        cpp << "// " << inputs[i].url_path << ": " << inputs[i].bytes.size() << " bytes\n"
            << "const std::uint8_t kFile" << i << "[] = {";
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 20 == 0)
                cpp << "\n   ";
            char buf[8];
            std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(c[j]));
            cpp << buf;
        }
        cpp << "\n};\n\n";
    }
    cpp << "const EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i)
        cpp << "    {" << cpp_string(inputs[i].url_path) << ", {kFile" << i << ", sizeof kFile" << i
            << "}, " << inputs[i].bytes.size() << "},\n";
    cpp << "};\n\n";
    if (!hashes.empty()) {
        cpp << "const std::string_view kScriptHashes[] = {\n";
        for (const auto& h : hashes)
            cpp << "    " << cpp_string(h) << ",\n";
        cpp << "};\n\n";
    }
    cpp << "} // namespace\n\n"
        << "const EmbeddedAssets& " << function << "() {\n"
        << "    static const EmbeddedAssets assets{kFiles, "
        << (hashes.empty() ? "{}" : "kScriptHashes") << "};\n"
        << "    return assets;\n}\n\n"
        << "} // namespace quilm::manifest\n";

    {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << cpp.str();
        if (!out)
            fail("cannot write " + output.string());
    }
    if (!depfile.empty()) {
        std::ofstream dep(depfile, std::ios::trunc);
        dep << make_depfile_path(output) << ":";
        for (const auto& f : folders)
            dep << " \\\n  " << make_depfile_path(fs::absolute(f));
        for (const auto& in : inputs)
            dep << " \\\n  " << make_depfile_path(fs::absolute(in.file));
        dep << "\n";
        if (!dep)
            fail("cannot write " + depfile.string());
    }
    return 0;
}
