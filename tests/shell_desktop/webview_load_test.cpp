// A web view's page load, in a private X session, from a small origin of the test's own
// whose answers can be withheld or garbled: a load that neither commits nor fails in time
// starts again, counting only the main loop's own time, a failed one is tried again a few
// times before the view gives up, a page that has loaded is never loaded again by the watch,
// and a page whose web process ended is loaded anew where the user was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.hpp"
#include "shell/gtk/webview_linux.hpp"
#include "shell/main_thread.hpp"
#include "tests/support/children.hpp"
#include "tests/support/spin_main_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

using namespace quilm;
using namespace std::chrono_literals;

namespace {

using test::spin_until;

// What the origin does with one connection.
enum class Answer { Page, Withhold, Garble };
// What it does with the nth (from 1).
using Plan = std::function<Answer(int n)>;

// An HTTP origin on a port of its own on 127.0.0.1, answering on a thread of its own.
class Origin {
public:
    explicit Origin(Plan plan) : plan_(std::move(plan)) {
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
            const Answer what = plan_(++connections_);
            if (what == Answer::Withhold) {
                held_.push_back(client); // read by nobody, answered never
                continue;
            }
            answer(client, what == Answer::Garble);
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

    Plan plan_;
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

// The first connection as `first` says, every later one the page.
Plan first_is(Answer first) {
    return [first](int n) { return n == 1 ? first : Answer::Page; };
}

// A window with a view of `options`, in the test's X session.
struct ViewWindow {
    ViewWindow(WebKitWebContext* context, const shell::WebViewOptions& options)
        : view(context, nullptr, options, nullptr, [this](const shell::PageRef&) { ++commits; }) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
        gtk_container_add(GTK_CONTAINER(window), view.widget());
        gtk_widget_show_all(window);
    }
    ~ViewWindow() { gtk_widget_destroy(window); }
    std::string uri() const {
        const char* uri = webkit_web_view_get_uri(view.view());
        return uri ? uri : "";
    }

    int commits = 0;
    shell::WebView view;
    GtkWidget* window = nullptr;
};

// The private X session, GTK and a web context with its data in a folder of its own.
class WebViewTest {
public:
    WebViewTest() {
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        if (!gtk_init_check(nullptr, nullptr))
            throw std::runtime_error("GTK cannot open the test's display");
        shell::mark_main_thread();
        context = shell::make_web_context(data.path.string());
    }
    ~WebViewTest() { g_object_unref(context); }

    test::XSession x{false};
    test::TempDir data{"webview-load"};
    Logged log;
    WebKitWebContext* context = nullptr;
};

shell::WebViewOptions options_for(const Origin& origin, guint commit_seconds) {
    shell::WebViewOptions options;
    options.label = "main";
    options.origin = origin.origin();
    options.commit_seconds = commit_seconds;
    return options;
}

struct LoadCase {
    const char* name;
    Answer first;
    const char* logged;    // the line the first attempt's end leaves, or nullptr
    guint commit_seconds;  // the view's first wait for the commit
    int stall_seconds = 0; // how long the main loop cannot run once the load has begun
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class WebViewLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(WebViewLoad, ThePageLoadsOnceAndIsNeverLoadedAgainAfterItsCommit) {
    const LoadCase& c = GetParam();
    WebViewTest t;
    Origin origin(first_is(c.first));
    {
        ViewWindow w(t.context, options_for(origin, c.commit_seconds));
        w.view.load(origin.origin() + "/");
        // A start slow to reach its main loop: the load goes on without it.
        std::this_thread::sleep_for(std::chrono::seconds(c.stall_seconds));

        ASSERT_TRUE(spin_until([&] { return w.commits == 1; }, 60s))
            << "the page never committed (" << origin.connections() << " connection(s))";
        if (c.logged)
            EXPECT_EQ(t.log.count(c.logged), 1) << c.logged;
        else
            EXPECT_TRUE(t.log.lines.empty()) << t.log.lines.front();
        // Longer than the watch's first two waits: a page that has loaded stays.
        const int connections = origin.connections();
        spin_until([] { return false; }, 5s);
        EXPECT_EQ(w.commits, 1);
        EXPECT_EQ(origin.connections(), connections);
        EXPECT_EQ(t.log.count("has not loaded"), c.first == Answer::Withhold ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirstAnswers, WebViewLoad,
    ::testing::Values(LoadCase{"Answered", Answer::Page, nullptr, 2},
                      LoadCase{"Withheld", Answer::Withhold,
                               "the page of window main has not loaded; loading it again", 2},
                      LoadCase{"Garbled", Answer::Garble,
                               "the page of window main could not be loaded "
                               "from ",
                               2},
                      // The stall is longer than the wait, and the load after it as short as
                      // in "Answered".
                      LoadCase{"AnsweredAfterAStall", Answer::Page, nullptr, 3, 4}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(WebViewLoad, AnOriginThatFailsEveryLoadIsGivenUpAndTheWindowSaysSo) {
    WebViewTest t;
    Origin origin([](int) { return Answer::Garble; });
    auto options = options_for(origin, 2);
    options.most_attempts = 3;
    ViewWindow w(t.context, options);
    w.view.load(origin.origin() + "/");
    const std::string given_up =
        "the page of window main could not be loaded from " + origin.origin() + "/: ";
    ASSERT_TRUE(spin_until([&] { return t.log.count("giving up after 3 attempts") == 1; }, 60s))
        << origin.connections() << " connection(s)";
    EXPECT_EQ(t.log.count(given_up), 3);
    EXPECT_EQ(t.log.count("trying again in"), 2);
    // The window shows why it stays empty, and nothing more is tried.
    ASSERT_TRUE(spin_until(
        [&] {
            const char* title = webkit_web_view_get_title(w.view.view());
            return title && std::string(title) == "Quilm";
        },
        30s))
        << "the window does not say that its page could not be loaded";
    // Three attempts, as the log says; WebKit may open a spare connection of its own beside
    // one of them on a busy machine, so the connections are not counted as attempts.
    const int connections = origin.connections();
    EXPECT_GE(connections, 3);
    spin_until([] { return false; }, 5s);
    EXPECT_EQ(origin.connections(), connections) << "a load after giving up";
    EXPECT_EQ(t.log.lines.size(), 3u);
}

TEST(WebViewLoad, APageWhoseWebProcessEndedIsLoadedAnewWhereTheUserWas) {
    WebViewTest t;
    // The load after the crash waits for good, so the watch has to try again.
    Origin origin([](int n) { return n == 2 ? Answer::Withhold : Answer::Page; });
    ViewWindow w(t.context, options_for(origin, 2));
    w.view.load(origin.origin() + "/");
    ASSERT_TRUE(spin_until([&] { return w.commits == 1; }, 60s)) << "the page never committed";
    // The user goes on to another page of the front end.
    const std::string route = origin.origin() + "/history";
    webkit_web_view_evaluate_javascript(w.view.view(), "history.pushState({}, '', '/history')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(spin_until([&] { return w.uri() == route; }, 30s)) << w.uri();

    const auto web = test::children_named("WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    ::kill(web[0], SIGKILL);
    ASSERT_TRUE(spin_until([&] { return w.commits == 2; }, 60s))
        << "the page was not loaded again (" << origin.connections() << " connection(s))";
    EXPECT_EQ(w.uri(), route);
    EXPECT_EQ(origin.connections(), 3);
    EXPECT_EQ(t.log.count("the web process of window main ended"), 1);
    EXPECT_EQ(t.log.count("the page of window main has not loaded; loading it again"), 1);
}

} // namespace
