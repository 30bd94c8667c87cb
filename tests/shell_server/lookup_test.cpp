// Requests to the origin without a server: path handling, lookup order, types, methods
// and the policy of served documents.
#include <gtest/gtest.h>
#include <regex>

#include "placeholder_assets.hpp"
#include "shell/asset_server.hpp"
#include "shell/csp.hpp"

using namespace quilm::shell;
using quilm::manifest::security_config;

namespace {

const quilm::manifest::EmbeddedAssets& assets() {
    return quilm::manifest::placeholder_assets();
}

// A request for `path` as libsoup hands it over: escapes decoded, query and fragment apart.
AssetResponse get(std::string_view path, std::string_view method = "GET") {
    return serve_decoded_path(assets(), security_config(), method, path);
}

std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name)
            return v;
    return {};
}

std::string document_nonce(const std::string& body) {
    std::smatch m;
    std::regex nonce("<style nonce=\"([^\"]*)\">");
    return std::regex_search(body, m, nonce) ? m[1].str() : std::string();
}

} // namespace

TEST(RequestPath, IsNormalisedBeforeLookup) {
    struct Case {
        const char* path;
        const char* normalised;
    };
    // The paths arrive decoded: they are not decoded again, and "?" or "#" is part of them.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"//", "/index.html"},
        {"/index.html", "/index.html"},
        {"/record-button", "/record-button"},
        {"record-button", "/record-button"},
        {"/settings/about/", "/settings/about"},
        {"//settings//about", "/settings//about"},
        {"/a b", "/a b"},
        {"/a%41", "/a%41"},
        {"/a?b", "/a?b"},
        {"/a#b", "/a#b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_decoded_path(c.path), c.normalised) << c.path;
}

TEST(Lookup, ServesFilesAndTheDocumentForEveryRoute) {
    struct Case {
        const char* target;
        const char* served;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"/index", "/index.html", "text/html; charset=utf-8"},
        {"/record-button", "/index.html", "text/html; charset=utf-8"},
        {"/settings/about", "/index.html", "text/html; charset=utf-8"},
        {"/history/", "/index.html", "text/html; charset=utf-8"},
        {"/assets/index-placeholder.js", "/assets/index-placeholder.js",
         "text/javascript; charset=utf-8"},
        {"/assets/index-placeholder.css", "/assets/index-placeholder.css",
         "text/css; charset=utf-8"},
        {"/sounds/start.wav", "/sounds/start.wav", "audio/wav"},
        {"/sounds/missing.wav", "/index.html", "text/html; charset=utf-8"},
        {"/../../etc/passwd", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto* file = find_asset(assets(), normalise_decoded_path(c.target));
        ASSERT_NE(file, nullptr) << c.target;
        EXPECT_EQ(file->path, c.served) << c.target;

        auto r = get(c.target);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.content_type, c.type) << c.target;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.target;
        if (!std::string_view(c.served).ends_with(".html")) {
            EXPECT_EQ(r.body, decompress_asset(*file).value()) << c.target;
        }
    }
    EXPECT_EQ(get("/sounds/start.wav").body.substr(0, 4), "RIFF");
    EXPECT_EQ(find_asset(quilm::manifest::EmbeddedAssets{}, "/index.html"), nullptr);
}

TEST(Lookup, AnswersOnlyGetAndHead) {
    EXPECT_EQ(get("/", "HEAD").status, 200u);
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "get"}) {
        auto r = get("/", method);
        EXPECT_EQ(r.status, 405u) << method;
        EXPECT_EQ(header(r, "Allow"), "GET, HEAD") << method;
        EXPECT_EQ(header(r, "Content-Security-Policy"), "") << method;
    }
    AssetResponse none = serve_decoded_path({}, security_config(), "GET", "/");
    EXPECT_EQ(none.status, 404u);
}

TEST(PagePolicy, AdmitsTheModuleByHashAndTheStyleByAFreshNonce) {
    const std::string hash(assets().script_hashes[0]);
    std::string first_nonce;
    for (const char* target : {"/", "/record-button"}) {
        auto r = get(target);
        std::string nonce = document_nonce(r.body);
        ASSERT_EQ(nonce.size(), 24u) << r.body;
        EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
        EXPECT_EQ(header(r, "Content-Security-Policy"),
                  "default-src 'self'; script-src 'self' " + hash +
                      "; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                      "'; img-src 'self' asset: http://asset.localhost blob: data:; "
                      "connect-src ipc: http://ipc.localhost https://downloads.norvalstead.com "
                      "https://api.github.com");
        EXPECT_NE(nonce, first_nonce) << "two documents got the same nonce";
        first_nonce = nonce;
    }
    EXPECT_EQ(header(get("/assets/index-placeholder.js"), "Content-Security-Policy"), "");
    EXPECT_EQ(header(get("/sounds/stop.wav"), "Content-Security-Policy"), "");
}

TEST(PagePolicy, GivesEveryPlaceholderItsOwnNonce) {
    const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
    auto doc = apply_page_policy(
        "<style nonce=\"__QUILM_STYLE_NONCE__\"></style><style nonce=\"__QUILM_STYLE_NONCE__\">"
        "</style><script nonce=\"__QUILM_SCRIPT_NONCE__\"></script>",
        security_config().csp, hashes);
    std::regex nonce_attr("nonce=\"([A-Za-z0-9+/=]{24})\"");
    std::vector<std::string> nonces;
    for (auto it = std::sregex_iterator(doc.body.begin(), doc.body.end(), nonce_attr);
         it != std::sregex_iterator(); ++it)
        nonces.push_back((*it)[1].str());
    ASSERT_EQ(nonces.size(), 3u) << doc.body;
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_NE(doc.policy.find("script-src 'self' 'sha256-a' 'sha256-b' 'nonce-" + nonces[2] + "';"),
              std::string::npos)
        << doc.policy;
    EXPECT_NE(doc.policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonces[0] + "' 'nonce-" +
                              nonces[1] + "';"),
              std::string::npos)
        << doc.policy;
}

TEST(Origin, WindowUrlsAndTheSameOriginTest) {
    const std::string origin = origin_for_port(kOriginPort);
    EXPECT_EQ(origin, "http://127.0.0.1:47615");
    EXPECT_EQ(window_url(origin, "index.html"), "http://127.0.0.1:47615/");
    EXPECT_EQ(window_url(origin, "/record-button"), "http://127.0.0.1:47615/record-button");

    struct Case {
        const char* uri;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47615/", true},
        {"http://127.0.0.1:47615", true},
        {"http://127.0.0.1:47615/record-button?x#y", true},
        {"http://127.0.0.1:476150/", false},
        {"http://127.0.0.1:47615@evil.example/", false},
        {"http://127.0.0.1:47615.evil.example/", false},
        {"https://127.0.0.1:47615/", false},
        {"http://localhost:47615/", false},
        {"http://127.0.0.1:47616/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_same_origin(origin, c.uri), c.same) << c.uri;
}

TEST(StartTheme, MarksTheDocumentWithTheLookThePageChose) {
    for (auto [look, mark] :
         {std::pair{"vampire", "<body data-start-theme=\"vampire\">"},
          std::pair{"dark", "<body data-start-theme=\"dark\">"},
          std::pair{"light", "<body data-start-theme=\"light\">"}, std::pair{"system", "<body>"}}) {
        AssetResponse r = serve_decoded_path(assets(), security_config(), "GET", "/history", look);
        EXPECT_NE(r.body.find(mark), std::string::npos) << look;
        EXPECT_EQ(r.body.find("<body"), r.body.rfind("<body")) << look;
        // The document keeps its policy and nonce.
        EXPECT_FALSE(document_nonce(r.body).empty()) << look;
    }
    // Only documents are marked.
    AssetResponse script = serve_decoded_path(assets(), security_config(), "GET",
                                              "/assets/index-placeholder.js", "vampire");
    EXPECT_EQ(script.body.find("data-start-theme"), std::string::npos);
}
