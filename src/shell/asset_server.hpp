// The pages' origin: an HTTP server on 127.0.0.1 at a fixed port that serves the embedded
// front-end files from memory (GET and HEAD without a body, for its own Host only, at
// most one range, one request per connection), every route path getting the document,
// and HTML under the content security policy with a fresh nonce per response.
//
// The request handling (`serve_decoded_path`) and the origin helpers are platform-free; the
// server itself (`AssetServer`, libsoup) runs on the main context of the thread that
// starts it, the GTK main context when started on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "manifest/security.hpp"

namespace quilm::shell {

inline constexpr std::uint16_t kOriginPort = 47615;
inline constexpr std::string_view kOriginHost = "127.0.0.1";

// "http://127.0.0.1:47615" (no trailing "/").
std::string origin_for_port(std::uint16_t port);
// A window's URL: "index.html" opens the root path "/", any other url is joined to the
// origin ("/record-button" -> "http://127.0.0.1:47615/record-button").
std::string window_url(std::string_view origin, std::string_view url);
// True when `uri` is on exactly `origin` (scheme, host and port), e.g. for the bridge to
// answer only our own pages.
bool is_same_origin(std::string_view origin, std::string_view uri);

// The request path as looked up, from the path libsoup hands over (query and fragment
// apart, escapes decoded once): one trailing "/" removed, "" -> "/index.html", exactly one
// leading "/". It is not decoded again, so "%2561" stays "%61".
std::string normalise_decoded_path(std::string_view path);

// The lookup order: the path, path + ".html", path + "/index.html", "/index.html".
const manifest::EmbeddedFile* find_asset(const manifest::EmbeddedAssets& assets,
                                         std::string_view normalised_path);
const manifest::EmbeddedFile* find_exact(const manifest::EmbeddedAssets& assets,
                                         std::string_view path);

std::expected<std::string, std::string> decompress_asset(const manifest::EmbeddedFile& file);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", "audio/wav", ...
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
    unsigned status = 200; // 200, 404, 405, 413, 421 or 500
    std::string content_type;
    std::string body;
    // name, value: Content-Type is not among them.
    std::vector<std::pair<std::string, std::string>> headers;
};

// True for this origin's own Host header: "127.0.0.1:{port}" or "localhost:{port}", the
// name in any letter case. Any other name (one rebound to 127.0.0.1 by a foreign page
// among them) is not ours.
bool is_own_host(std::string_view host, std::uint16_t port);

// The answer to a request refused on its head alone, before any of its body is read: a
// Host that is not ours (421), a method other than GET or HEAD (405), or a body at all
// (413). nullopt for a request to serve. Every answer closes its connection.
std::optional<AssetResponse> refuse_request_head(std::string_view method,
                                                 std::optional<std::string_view> host,
                                                 std::uint16_t port, bool has_body);

// One request: `method` as sent, `decoded_path` as the HTTP library hands it over. The
// document is marked with the window's start look (start_theme.hpp).
AssetResponse serve_decoded_path(const manifest::EmbeddedAssets& assets,
                                 const manifest::SecurityConfig& security, std::string_view method,
                                 std::string_view decoded_path,
                                 std::string_view start_theme = "system");

// Any local user can connect to the port, so connections are bounded: a request head
// must arrive within 5 s of the accept, a connection ends 30 s after it at the latest, at
// most 32 are open (a new one ends the oldest that has sent nothing), and an accept that
// fails (no descriptor left) pauses the listener for a moment.
class AssetServer {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port, for tests) on the thread-default main
    // context. A port that cannot be bound gives
    // "cannot serve the front end on 127.0.0.1:{port}: {reason}".
    static std::expected<std::unique_ptr<AssetServer>, std::string>
    start(const manifest::EmbeddedAssets& assets, manifest::SecurityConfig security,
          std::uint16_t port = kOriginPort);

    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    std::uint16_t port() const;
    // The look the document's skeleton is painted in from now on (start_theme.hpp).
    void set_start_theme(std::string word);
    // "http://127.0.0.1:{port}"
    std::string origin() const;

    struct Impl;

private:
    explicit AssetServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace quilm::shell
