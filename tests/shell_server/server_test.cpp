// The origin server over real loopback connections (no display needed): the main context
// runs on the test's thread while a client thread talks plain HTTP/1.1 to it.
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "placeholder_assets.hpp"
#include "shell/asset_server.hpp"
#include "tests/support/out_of_descriptors.hpp"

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

sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

// One client connection, from `from` when given; every read gives up after 5 s, so a
// server that waits for more than the client sends shows as an empty reply instead of a
// hang.
class Client {
public:
    explicit Client(std::uint16_t port, std::optional<sockaddr_in> from = std::nullopt)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (from) {
            int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&*from), sizeof *from) != 0)
                return;
        }
        sockaddr_in addr = ipv4("127.0.0.1", port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return connected_; }
    ~Client() { ::close(fd_); }
    int fd() const { return fd_; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        if (connected_)
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Everything until the server closes the connection (or the time limit).
    std::string read_all() {
        std::string raw;
        char buf[65536];
        ssize_t n;
        while (connected_ && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0)
            raw.append(buf, static_cast<std::size_t>(n));
        return raw;
    }
    // One answer on a connection that may stay open: the head, then Content-Length bytes.
    std::string read_answer() {
        std::string raw;
        char buf[65536];
        while (connected_) {
            auto end = raw.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = raw.find("Content-Length: ");
                std::size_t length = at < end ? std::stoul(raw.substr(at + 16)) : 0;
                if (raw.size() >= end + 4 + length)
                    break;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            raw.append(buf, static_cast<std::size_t>(n));
        }
        return raw;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Runs `context` (the global default one when null) until `client`, on a thread of its
// own, has returned.
void serve_while(const std::function<void()>& client, GMainContext* context = nullptr) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        client();
        done = true;
        g_main_context_wakeup(context);
    });
    while (!done)
        g_main_context_iteration(context, TRUE);
    thread.join();
}

// A port number free on 127.0.0.2 just now.
std::uint16_t free_port_on_127_0_0_2() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = ipv4("127.0.0.2", 0);
    socklen_t size = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string own_host(const AssetServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// One request on a connection of its own, with `headers` (each ending in CRLF) after
// the Host line.
Reply request(const AssetServer& server, const std::string& method, const std::string& target,
              const std::string& headers = "Connection: close\r\n") {
    std::string raw;
    serve_while([&] {
        Client client(server.port());
        client.send(method + " " + target + " HTTP/1.1\r\nHost: " + own_host(server) + "\r\n" +
                    headers + "\r\n");
        raw = client.read_all();
    });
    return parse_reply(raw);
}

// The open descriptors of this process.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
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

TEST_F(OriginServer, ConnectionsTheClientEndsLeaveNoDescriptorBehind) {
    const std::string get =
        "GET /sounds/paste.wav HTTP/1.1\r\nHost: " + own_host(*server) + "\r\n\r\n";
    struct Case {
        const char* what;
        std::function<void(Client&)> talk;
    };
    const Case cases[] = {
        {"an answer read in full on a connection the client would keep",
         [&](Client& c) {
             c.send(get);
             c.read_answer();
         }},
        {"no request at all", [](Client&) {}},
        {"half a request", [](Client& c) { c.send("GET /sounds/paste.wav HTTP/1.1\r\nHo"); }},
        {"a request refused with a body",
         [&](Client& c) {
             c.send("POST / HTTP/1.1\r\nHost: " + own_host(*server) +
                    "\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
             c.read_answer();
         }},
    };
    request(*server, "GET", "/");
    for (const auto& c : cases) {
        const std::size_t before = open_descriptors();
        serve_while([&] {
            for (int i = 0; i < 200; ++i) {
                Client client(server->port());
                c.talk(client);
            }
        });
        // The server sees each end on the main context; give it up to 5 s to close them.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (open_descriptors() > before && std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, FALSE);
        EXPECT_LE(open_descriptors(), before) << c.what;
    }
}

TEST_F(OriginServer, ServesOneRangeAndTheWholeFileForMore) {
    std::string many = "bytes=0-";
    for (int i = 0; i < 4000; ++i)
        many += ",0-";
    struct Case {
        std::string range;
        unsigned status;
        std::size_t size;
        const char* content_range;
    };
    // sounds/paste.wav holds 3244 bytes.
    const Case cases[] = {
        {"bytes=0-", 206, 3244, "bytes 0-3243/3244"},
        {"bytes=10-19", 206, 10, "bytes 10-19/3244"},
        {"bytes=-4", 206, 4, "bytes 3240-3243/3244"},
        {"bytes=0-9,20-29", 200, 3244, nullptr},
        {many, 200, 3244, nullptr},
        {"bytes=9000-", 416, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto r = request(*server, "GET", "/sounds/paste.wav",
                         "Range: " + c.range + "\r\nConnection: close\r\n");
        EXPECT_EQ(r.status, c.status) << c.range.substr(0, 40);
        EXPECT_EQ(r.body.size(), c.size) << c.range.substr(0, 40);
        EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "",
                  c.content_range ? c.content_range : "")
            << c.range.substr(0, 40);
        if (c.status != 416) {
            EXPECT_EQ(r.headers["content-type"], "audio/wav") << c.range.substr(0, 40);
        }
    }
}

TEST_F(OriginServer, RefusesOtherMethodsAndAnyBodyBeforeReadingIt) {
    const std::string host = "Host: " + own_host(*server) + "\r\n";
    struct Case {
        std::string head;
        unsigned status;
        const char* allow;
    };
    // Each head promises far more body than follows it: the answer must not wait for it.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n", 405, "GET, HEAD"},
        {"PUT /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 405,
         "GET, HEAD"},
        {"POST / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 300000000\r\n\r\n",
         405, "GET, HEAD"},
        {"DELETE / HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n", 413, nullptr},
        {"HEAD / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 413, nullptr},
        // Refused by libsoup itself (an https address on a plain server), which would still
        // have read the body.
        {"GET https://" + own_host(*server) + "/ HTTP/1.1\r\n" + host +
             "Content-Length: 300000000\r\n\r\n",
         400, nullptr},
    };
    for (const auto& c : cases) {
        std::string raw;
        serve_while([&] {
            Client client(server->port());
            client.send(c.head + std::string(65536, 'x'));
            raw = client.read_all();
        });
        auto r = parse_reply(raw);
        EXPECT_EQ(r.status, c.status) << c.head;
        EXPECT_EQ(r.headers.count("allow") ? r.headers["allow"] : "", c.allow ? c.allow : "")
            << c.head;
        EXPECT_EQ(r.headers["connection"], "close") << c.head;
    }
}

TEST_F(OriginServer, AnswersOnlyItsOwnHost) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::optional<std::string> host; // nullopt: no Host line (HTTP/1.0)
        unsigned status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {"127.0.0.1", 421},
        {"localhost", 421},
        {"rebound.example:" + port, 421},
        {"127.0.0.1.rebound.example:" + port, 421},
        {"127.0.0.2:" + port, 421},
        {"127.0.0.1:0" + port, 421},
        {"", 421},
        {std::nullopt, 421},
    };
    for (const auto& c : cases) {
        std::string raw;
        serve_while([&] {
            Client client(server->port());
            client.send(c.host ? "GET / HTTP/1.1\r\nHost: " + *c.host + "\r\n\r\n"
                               : std::string("GET / HTTP/1.0\r\n\r\n"));
            raw = client.read_all();
        });
        auto r = parse_reply(raw);
        EXPECT_EQ(r.status, c.status) << c.host.value_or("(none)");
        if (c.status != 200) {
            EXPECT_EQ(r.body.find("<html"), std::string::npos) << r.body;
        }
    }
}

// Another local user may open connections and send nothing, or a byte now and then. They
// end within seconds, no more than a few dozen take descriptors at once, and a request on
// a new connection is served meanwhile.
TEST_F(OriginServer, IdleAndSlowConnectionsEndWithinSecondsAndNeverCrowdOutARequest) {
    request(*server, "GET", "/");
    const std::size_t before = open_descriptors();
    std::vector<std::unique_ptr<Client>> idle;
    Reply served;
    std::string idle_ends;
    serve_while([&] {
        for (int i = 0; i < 200; ++i)
            idle.push_back(std::make_unique<Client>(server->port()));
        // Slow: a head that never ends, a byte at a time.
        idle[0]->send("GET / HTTP/1.1\r\nHost: ");
        Client client(server->port());
        client.send("GET /record-button HTTP/1.1\r\nHost: " + own_host(*server) + "\r\n\r\n");
        served = parse_reply(client.read_all());
        // The server ends them: each idle one reads its end (its read gives up after 5 s).
        for (int i : {0, 100, 199}) {
            char byte;
            const auto started = std::chrono::steady_clock::now();
            ssize_t n = 0;
            do {
                n = ::recv(idle[static_cast<std::size_t>(i)]->fd(), &byte, 1, 0);
            } while (n < 0 && errno == EAGAIN &&
                     std::chrono::steady_clock::now() - started < std::chrono::seconds(20));
            idle_ends += n == 0 ? "e" : "?";
        }
    });
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(idle_ends, "eee") << "an idle connection was kept past 20 s";
    // Every idle connection the server accepted is closed on its side now.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptors() > before + idle.size() && std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_LE(open_descriptors(), before + idle.size());
}

// With no descriptor left an accept fails: the server waits and accepts again once
// descriptors are free, without spinning the main loop meanwhile. The pause and its timers
// belong to the context the server was started on, also a thread-default one of its own.
TEST_F(OriginServer, AcceptsAgainOnceDescriptorsFreeUpAndDoesNotSpinMeanwhile) {
    struct Case {
        const char* what;
        bool own_context;
    };
    for (const Case& c : {Case{"the global default context", false},
                          Case{"a thread-default context of its own", true}}) {
        GMainContext* context = c.own_context ? g_main_context_new() : nullptr;
        std::unique_ptr<AssetServer> own;
        if (context) {
            g_main_context_push_thread_default(context);
            auto started = AssetServer::start(quilm::manifest::placeholder_assets(),
                                              quilm::manifest::security_config(), 0);
            ASSERT_TRUE(started.has_value()) << started.error();
            own = std::move(*started);
        }
        AssetServer& serving = own ? *own : *server;
        std::string raw;
        serve_while(
            [&] {
                Client client(serving.port());
                client.send("GET / HTTP/1.1\r\nHost: " + own_host(serving) + "\r\n\r\n");
                raw = client.read_all();
            },
            context);
        EXPECT_EQ(parse_reply(raw).status, 200u) << c.what;
        // Connected before the descriptors run out; they wait in the backlog.
        std::vector<std::unique_ptr<Client>> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(std::make_unique<Client>(serving.port()));
        // A listener that spins on the failing accept ends each blocking iteration at once.
        const int iterations = quilm::test::main_loop_iterations_out_of_descriptors(context);
        ASSERT_GE(iterations, 0) << c.what;
        EXPECT_LT(iterations, 200) << c.what;
        raw.clear();
        serve_while(
            [&] {
                waiting[1]->send("GET / HTTP/1.1\r\nHost: " + own_host(serving) + "\r\n\r\n");
                raw = waiting[1]->read_all();
            },
            context);
        EXPECT_EQ(parse_reply(raw).status, 200u) << c.what << ": never accepted again";
        waiting.clear();
        own.reset();
        if (context) {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    }
}

// Another local user can connect from 127.0.0.2 at the port number a page's connection
// uses on 127.0.0.1. A request refused on its head is answered on its own connection, and
// the other connection is left as it was, whichever of the two came first.
TEST_F(OriginServer, AnswersOnTheConnectionTheRequestCameOnWhenTwoShareAPortNumber) {
    request(*server, "GET", "/");
    for (const bool refused_first : {true, false}) {
        const std::uint16_t shared = free_port_on_127_0_0_2();
        ASSERT_NE(shared, 0);
        std::unique_ptr<Client> refused, page;
        std::string refused_raw, page_raw, probe_raw;
        serve_while([&] {
            auto connect_refused = [&] {
                refused = std::make_unique<Client>(server->port(), ipv4("127.0.0.2", shared));
            };
            auto connect_page = [&] {
                page = std::make_unique<Client>(server->port(), ipv4("127.0.0.1", shared));
            };
            if (refused_first) {
                connect_refused();
                connect_page();
            } else {
                connect_page();
                connect_refused();
            }
            if (!refused->connected() || !page->connected())
                return;
            // Accepted after both: once it is answered the server has taken the two.
            Client probe(server->port());
            probe.send("GET / HTTP/1.1\r\nHost: " + own_host(*server) + "\r\n\r\n");
            probe_raw = probe.read_all();
            refused->send("POST / HTTP/1.1\r\nHost: " + own_host(*server) +
                          "\r\nContent-Length: 300000000\r\n\r\n" + std::string(1000, 'x'));
            refused_raw = refused->read_all();
            page->send("GET /record-button HTTP/1.1\r\nHost: " + own_host(*server) + "\r\n\r\n");
            page_raw = page->read_all();
        });
        const char* order = refused_first ? "refused one first" : "page's one first";
        ASSERT_TRUE(refused && refused->connected() && page && page->connected())
            << order << ": cannot connect from 127.0.0.1 and 127.0.0.2 at port " << shared;
        EXPECT_EQ(parse_reply(probe_raw).status, 200u) << order;
        auto r = parse_reply(refused_raw);
        EXPECT_EQ(r.status, 405u) << order;
        EXPECT_EQ(r.headers["allow"], "GET, HEAD") << order;
        auto p = parse_reply(page_raw);
        EXPECT_EQ(p.status, 200u) << order << ": the page's connection got " << page_raw;
        EXPECT_EQ(p.headers["content-type"], "text/html; charset=utf-8") << order;
    }
}
