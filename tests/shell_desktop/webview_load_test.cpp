// A web view's page load, in a private X session, from a small origin of the test's own
// whose first answer can be withheld or garbled: a load that neither commits nor fails in
// time starts again, a failed one is tried again, and a page that has loaded is never
// loaded again by the watch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtk/gtk.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.hpp"
#include "shell/gtk/webview_linux.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/spin_main_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

using namespace quilm;
using namespace std::chrono_literals;

namespace {

using test::spin_until;

// What the origin does with the first connection; every later one gets the page.
enum class First { Answer, Withhold, Garble };

// An HTTP origin on a port of its own on 127.0.0.1, answering on a thread of its own.
class Origin {
public:
    explicit Origin(First first) : first_(first) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("the test origin cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
        for (int held : held_)
            ::close(held);
        ::close(listener_);
    }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int n = ++connections_;
            if (n == 1 && first_ == First::Withhold) {
                held_.push_back(client); // read by nobody, answered never
                continue;
            }
            answer(client, n == 1 && first_ == First::Garble);
        }
    }
    // The request's head, then the page (or, GARBLED, an answer that is no HTTP); the
    // connection ends with the answer.
    static void answer(int client, bool garbled) {
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0)
                break;
            ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string body = "<!doctype html><title>page</title><p>page</p>";
        std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (garbled)
            text = "no answer of HTTP\r\n\r\n";
        (void)!::write(client, text.data(), text.size());
        ::close(client);
    }

    First first_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> held_;
};

// The log's warnings and errors while it lives.
struct Logged {
    Logged() {
        core::set_log_observer([this](core::Level level, std::string_view, std::string_view text) {
            if (level == core::Level::Warn || level == core::Level::Error) {
                std::lock_guard lock(mutex);
                lines.emplace_back(text);
            }
        });
    }
    ~Logged() { core::set_log_observer(nullptr); }
    int count(const std::string& part) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& line : lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

struct LoadCase {
    const char* name;
    First first;
    const char* logged; // the line the first attempt's end leaves, or nullptr
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class WebViewLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(WebViewLoad, ThePageLoadsOnceAndIsNeverLoadedAgainAfterItsCommit) {
    const LoadCase& c = GetParam();
    test::XSession x(false);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();
    test::TempDir data{"webview-load"};
    Logged log;
    Origin origin(c.first);

    WebKitWebContext* context = shell::make_web_context(data.path.string());
    shell::WebViewOptions options;
    options.label = "main";
    options.origin = origin.origin();
    options.commit_seconds = 2;
    int commits = 0;
    {
        shell::WebView view(context, nullptr, options, nullptr,
                            [&](const shell::PageRef&) { ++commits; });
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
        gtk_container_add(GTK_CONTAINER(window), view.widget());
        gtk_widget_show_all(window);
        view.load(origin.origin() + "/");

        ASSERT_TRUE(spin_until([&] { return commits == 1; }, 60s))
            << "the page never committed (" << origin.connections() << " connection(s))";
        if (c.logged)
            EXPECT_EQ(log.count(c.logged), 1) << c.logged;
        else
            EXPECT_TRUE(log.lines.empty()) << log.lines.front();
        // Longer than the watch's first two waits: a page that has loaded stays.
        const int connections = origin.connections();
        spin_until([] { return false; }, 5s);
        EXPECT_EQ(commits, 1);
        EXPECT_EQ(origin.connections(), connections);
        EXPECT_EQ(log.count("has not loaded"), c.first == First::Withhold ? 1 : 0);
        gtk_widget_destroy(window);
    }
    g_object_unref(context);
}

INSTANTIATE_TEST_SUITE_P(
    FirstAnswers, WebViewLoad,
    ::testing::Values(LoadCase{"Answered", First::Answer, nullptr},
                      LoadCase{"Withheld", First::Withhold,
                               "the page of window main has not loaded; loading it again"},
                      LoadCase{"Garbled", First::Garble,
                               "the page of window main could not be loaded "
                               "from "}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

} // namespace
