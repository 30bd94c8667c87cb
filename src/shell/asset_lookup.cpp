// The platform-free half of the origin server: paths, lookup, decompression, content
// types and the answer to one request.
#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <cctype>
#include <utility>

#include "shell/asset_server.hpp"
#include "shell/csp.hpp"
#include "shell/start_theme.hpp"

namespace quilm::shell {

std::string origin_for_port(std::uint16_t port) {
    return "http://" + std::string(kOriginHost) + ":" + std::to_string(port);
}

// "index.html" maps to the origin root "<origin>/". "/a" is appended as it is, and "a" gets a
// separating slash.
std::string window_url(std::string_view origin, std::string_view url) {
    if (url == "index.html")
        return std::string(origin) + "/";
    if (url.starts_with("/"))
        return std::string(origin) + std::string(url);
    return std::string(origin) + "/" + std::string(url);
}

bool is_same_origin(std::string_view origin, std::string_view uri) {
    if (!uri.starts_with(origin))
        return false;
    std::string_view rest = uri.substr(origin.size());
    // Anything else after the port ("0", "@host", ".example") is another origin.
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// One trailing slash and every leading slash are removed, then a single leading slash is added.
// "//app/" gives "/app", and "" or "/" gives "/index.html".
std::string normalise_decoded_path(std::string_view path) {
    if (path.ends_with("/"))
        path.remove_suffix(1);
    std::size_t start = path.find_first_not_of('/');
    path.remove_prefix(start == std::string_view::npos ? path.size() : start);
    if (path.empty())
        return "/index.html";
    std::string out(1, '/');
    out.append(path);
    return out;
}

const manifest::EmbeddedFile* find_exact(const manifest::EmbeddedAssets& assets,
                                         std::string_view path) {
    for (const auto& file : assets.files)
        if (file.path == path)
            return &file;
    return nullptr;
}

// Candidates are tried in order: exact, then with ".html", then with "/index.html". Any other path
// is answered with "/index.html"; nullptr comes back only when that file is missing too.
const manifest::EmbeddedFile* find_asset(const manifest::EmbeddedAssets& assets,
                                         std::string_view normalised_path) {
    const std::string path(normalised_path);
    for (const auto& candidate : {path, path + ".html", path + "/index.html"})
        if (const auto* file = find_exact(assets, candidate))
            return file;
    return find_exact(assets, "/index.html");
}

std::expected<std::string, std::string> decompress_asset(const manifest::EmbeddedFile& file) {
    // The buffer is sized to the recorded length, and the decoded length must equal it exactly.
    // Output that would not fit, or that comes out shorter, is an error.
    std::string out(file.size, '\0');
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return std::unexpected("failed to decompress the embedded file " + std::string(file.path));
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    // The first suffix in table order wins. A name with no known suffix, such as "LICENSE", gets
    // "application/octet-stream".
    for (auto [ext, type] : kTypes)
        if (path.ends_with(ext))
            return type;
    return "application/octet-stream";
}

namespace {

// Every error answer is plain text with nosniff set.
AssetResponse plain(unsigned status, std::string text) {
    AssetResponse r;
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

AssetResponse method_not_allowed() {
    AssetResponse r = plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// Host must end in ":" plus the port exactly. For port 3000, "LocalHost:3000" passes, while
// "localhost" and "localhost:30000" fail. The name is either kOriginHost exactly or "localhost" in
// any case.
bool is_own_host(std::string_view host, std::uint16_t port) {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    std::string_view name = host.substr(0, colon);
    return name == kOriginHost || equals_ignoring_case(name, "localhost");
}

std::optional<AssetResponse> refuse_request_head(std::string_view method,
                                                 std::optional<std::string_view> host,
                                                 std::uint16_t port, bool has_body) {
    // The checks run in order: host (421), method (405), body (413). nullopt means the request
    // goes on to be served.
    if (!host || !is_own_host(*host, port))
        return plain(421, "misdirected request");
    if (method != "GET" && method != "HEAD")
        return method_not_allowed();
    if (has_body)
        return plain(413, "a request body is not accepted");
    return std::nullopt;
}

AssetResponse serve_decoded_path(const manifest::EmbeddedAssets& assets,
                                 const manifest::SecurityConfig& security, std::string_view method,
                                 std::string_view decoded_path, std::string_view start_theme) {
    if (method != "GET" && method != "HEAD")
        return method_not_allowed();
    const auto* file = find_asset(assets, normalise_decoded_path(decoded_path));
    if (!file)
        return plain(404, "not found");
    auto bytes = decompress_asset(*file);
    if (!bytes)
        return plain(500, bytes.error());

    AssetResponse r;
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.status = 200;
    r.content_type = std::string(content_type_for(file->path));
    // Non-HTML files are served byte for byte. Only HTML is theme-marked and given a policy
    // header.
    if (!file->path.ends_with(".html")) {
        r.body = std::move(*bytes);
        return r;
    }
    *bytes = mark_start_theme(std::move(*bytes), start_theme);
    // Every HTML answer carries a Content-Security-Policy header. With modify_csp, the body and
    // policy both come from apply_page_policy, using the embedded script hashes. Otherwise the
    // configured policy text is sent and the marked body goes out unchanged.
    if (security.modify_csp) {
        auto doc = apply_page_policy(*bytes, security.csp, assets.script_hashes);
        r.body = std::move(doc.body);
        r.headers.emplace_back("Content-Security-Policy", std::move(doc.policy));
    } else {
        r.body = std::move(*bytes);
        r.headers.emplace_back("Content-Security-Policy", manifest::policy_text(security.csp));
    }
    return r;
}

} // namespace quilm::shell
