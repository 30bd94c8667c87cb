// The origin server over real loopback connections (no display needed): the main context
// runs on the test's thread while a client thread talks plain HTTP/1.1 to it.
#include <arpa/inet.h>
#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "placeholder_assets.hpp"
#include "shell/asset_server.hpp"

using namespace quilm::shell;

namespace {

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

Reply parse_reply(const std::string& raw) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    std::string head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status = std::stoul(head.substr(9, 3));
    while (line_end != std::string::npos) {
        std::size_t next = head.find("\r\n", line_end + 2);
        std::string line = head.substr(line_end + 2, next - line_end - 2);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        line_end = next;
    }
    return r;
}

std::string exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, request.data(), request.size(), 0);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
}

// Runs the main context until the client thread has its answer.
Reply request(const AssetServer& server, const std::string& method, const std::string& target) {
    std::atomic<bool> done{false};
    std::string raw;
    std::thread client([&] {
        raw = exchange(server.port(), method + " " + target +
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Connection: close\r\n\r\n");
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    client.join();
    return parse_reply(raw);
}

class OriginServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = AssetServer::start(quilm::manifest::placeholder_assets(),
                                          quilm::manifest::security_config(), 0);
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
        ASSERT_NE(server->port(), 0);
    }
    std::unique_ptr<AssetServer> server;
};

} // namespace

TEST_F(OriginServer, ServesTheDocumentWithItsPolicyAndTheFilesWithTheirTypes) {
    EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
    std::string first_policy;
    for (const char* target : {"/", "/record-button", "/settings/about?x=1"}) {
        auto r = request(*server, "GET", target);
        ASSERT_EQ(r.status, 200u) << target;
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        const std::string& policy = r.headers["content-security-policy"];
        auto at = policy.find("'nonce-");
        ASSERT_NE(at, std::string::npos) << policy;
        std::string nonce = policy.substr(at + 7, 24);
        EXPECT_NE(r.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << r.body;
        EXPECT_NE(policy, first_policy);
        first_policy = policy;
    }
    auto js = request(*server, "GET", "/assets/index%2Dplaceholder.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(js.headers.count("content-security-policy"), 0u);
    EXPECT_NE(js.body.find("document.documentElement"), std::string::npos);

    auto wav = request(*server, "GET", "/sounds/paste.wav");
    EXPECT_EQ(wav.headers["content-type"], "audio/wav");
    EXPECT_EQ(wav.body.size(), 3244u);
    EXPECT_EQ(wav.headers["content-length"], "3244");
}

TEST_F(OriginServer, DecodesEscapesExactlyOnce) {
    struct Case {
        const char* target;
        const char* type;
    };
    const Case cases[] = {
        {"/assets/index%2dplaceholder.js", "text/javascript; charset=utf-8"},
        {"/assets/%69ndex-placeholder.js?v=1", "text/javascript; charset=utf-8"},
        {"/assets/x/../index-placeholder.js", "text/javascript; charset=utf-8"},
        // "%25" is "%" itself: a second decoding would find the module here.
        {"/assets/%2569ndex-placeholder.js", "text/html; charset=utf-8"},
        {"/assets/index-placeholder.js%3Fv=1", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = request(*server, "GET", c.target);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.target;
    }
}

TEST_F(OriginServer, AnswersHeadWithoutBodyAndRefusesOtherMethods) {
    auto head = request(*server, "HEAD", "/sounds/start.wav");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-type"], "audio/wav");

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        auto r = request(*server, method, "/");
        EXPECT_EQ(r.status, 405u) << method;
        EXPECT_EQ(r.headers["allow"], "GET, HEAD") << method;
    }
}

TEST_F(OriginServer, ATakenPortFailsTheStartWithAClearMessage) {
    auto second = AssetServer::start(quilm::manifest::placeholder_assets(),
                                     quilm::manifest::security_config(), server->port());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().starts_with(
        "cannot serve the front end on 127.0.0.1:" + std::to_string(server->port()) + ": "))
        << second.error();

    // Once the first server is gone the port can be bound again.
    std::uint16_t port = server->port();
    server.reset();
    auto again = AssetServer::start(quilm::manifest::placeholder_assets(),
                                    quilm::manifest::security_config(), port);
    EXPECT_TRUE(again.has_value()) << again.error();
}
