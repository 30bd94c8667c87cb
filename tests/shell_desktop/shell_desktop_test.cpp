// The shell under Xvfb with the test page in both windows: the bridge's answers, channels
// and events, the hidden window, the page policy, sound from the origin, the microphone,
// system-wide shortcuts, the desktop services, and pages of another origin.
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/asset_server.hpp"
#include "shell_harness.hpp"
#include "tests/support/children.hpp"
#include "tests/support/message_dialog.hpp"
#include "tests/support/temp_dir.hpp"

// Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quilm;
using namespace quilm::test;
using core::Json;

namespace {

// GTK opens its display once per process, so every test of the process shares one X
// session (ctest runs each test in a process of its own).
XSession* g_session = nullptr;

// The desktop's folders of the process, set before GLib reads them (it reads them once):
// a default handler for https addresses that writes its arguments to `g_opened`.
std::filesystem::path g_home;
// The handler script writes here: the count of its arguments on the first line and its first
// argument on the second, which the services test reads back to see how the address was handed
// over.
std::filesystem::path g_opened;

// Builds a desktop home under `home` in which record.sh, through a desktop entry that
// mimeapps.list names as the default for the https scheme, handles every https address. It then
// points XDG_DATA_HOME and XDG_CONFIG_HOME at it, so it has to run before GLib first reads those
// variables.
void make_desktop_home(const std::filesystem::path& home) {
    g_home = home;
    std::filesystem::create_directories(g_home / "applications");
    g_opened = g_home / "opened.txt";
    auto handler = g_home / "record.sh";
    // Streaming a std::filesystem::path writes it in double quotes, so the redirect target stays
    // one word even if the temporary folder's path holds spaces.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " << g_opened << "\n";
    // owner_all replaces the file's permission bits with read, write and execute for the owner
    // alone; without the execute bit the desktop entry's Exec could not start the script.
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    // %u hands the address to the script as a single argument, and the MimeType line is what lets
    // the mimeapps.list entry below choose this entry for https.
    std::ofstream(g_home / "applications" / "quilm-test-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Open\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::filesystem::create_directories(g_home / "config");
    // The default is named by the desktop file's name, so it must match the file written to the
    // applications folder above.
    std::ofstream(g_home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=quilm-test-open.desktop\n";
    ::setenv("XDG_DATA_HOME", g_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
}

// Registered as a global gtest environment: SetUp runs once before the first test and TearDown
// after the last, so every test reaches the same home and X session through `g_session`.
class SessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The home comes first, so the XDG variables are set before the X session and anything it
        // starts reads them.
        home_.emplace("shell-home");
        make_desktop_home(home_->path);
        session_.emplace(true);
        g_session = &*session_;
    }
    // Torn down in the reverse order of SetUp; the global pointer is cleared before the session it
    // points to goes away.
    void TearDown() override {
        g_session = nullptr;
        session_.reset();
        home_.reset();
    }

private:
    std::optional<TempDir> home_;
    std::optional<XSession> session_;
};

// Runs at static initialisation, before gtest starts any test; gtest takes ownership of the
// environment, and the variable exists only to make the call happen.
[[maybe_unused]] auto* g_environment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

using ShellDesktop = ::testing::Test;

// The modifier and lock state of the keyboard as the server holds it.
unsigned pointer_state(Display* display) {
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    // The last output of XQueryPointer is the mask of modifiers, locks and buttons held, which the
    // shortcut test reads through its own display connection to see whether NumLock's bit
    // (Mod2Mask) is set.
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
}

// A sound server of the test's own (tests/support/quilm_desktop/pulse.py) with a virtual
// microphone, its client variables set in this process for the web processes to inherit.
struct PulseServer {
    // The server's folder, passed to pulse.py on every start, stop and client call, so that each
    // call addresses this one server.
    TempDir dir{"shell-pulse"};
    bool started = false;

    // Runs pulse.py start and reads its output as KEY=VALUE lines, setting each in this process's
    // environment; `started` is true only on exit code 0, but whatever variables were printed are
    // set either way.
    PulseServer() {
        std::string env;
        started = run_program({"/usr/bin/python3", kPulse, "start", dir.path.string()}, &env) == 0;
        std::istringstream lines(env);
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    // Stops the server even when starting failed, so a half-started server does not outlive the
    // test.
    ~PulseServer() { run_program({"/usr/bin/python3", kPulse, "stop", dir.path.string()}); }
    // Runs a PulseAudio client tool against this server only.
    int client(const std::vector<std::string>& argv, std::string* out = nullptr) const {
        std::vector<std::string> command{"/usr/bin/python3", kPulse, "client", dir.path.string()};
        command.insert(command.end(), argv.begin(), argv.end());
        return run_program(command, out);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Built by literal concatenation with the QUILM_SOURCE_DIR macro, so the script is found in
    // the source tree wherever the test runs from.
    static constexpr const char* kPulse = QUILM_SOURCE_DIR "/tests/support/quilm_desktop/pulse.py";
};

// Loads `url` into the window's view past the navigation policy, as only a test can.
void load_past_the_policy(const std::string& label, const std::string& url) {
    // Must be called on the main thread, as every use below does through on_main.
    WebKitWebView* view = web_view_of(label);
    guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // Each pass finds one decide-policy handler that is not yet blocked and blocks it, so the loop
    // ends once all of them are blocked; they stay blocked, so later navigations of this view skip
    // the policy as well.
    while (gulong handler = g_signal_handler_find(
               view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), policy, 0,
               nullptr, nullptr, nullptr))
        g_signal_handler_block(view, handler);
    webkit_web_view_load_uri(view, url.c_str());
}
} // namespace

TEST_F(ShellDesktop, RejectionsArriveAsTheExactTextInBothWindows) {
    ShellRun run("rejection");
    std::optional<Report> main, button;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        main = r.wait("rejections", "main");
        button = r.wait("rejections", "record-button");
    }),
              0);
    for (const auto* report : {&main, &button}) {
        ASSERT_TRUE(*report);
        const Json& results = (*report)->value;
        // Each window's page sends three rejected calls in a fixed order; each answer must be a
        // failure carrying a plain string, not an error object, equal to the text at the same
        // place in `texts`.
        ASSERT_EQ(results.size(), 3u) << results.dump();
        const char* texts[] = {"Command plugin:window|show not allowed by ACL",
                               "Command no_such_command not found",
                               "plugin:os|arch is not supported on this platform"};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(results[i]["ok"].get<bool>()) << results[i].dump();
            EXPECT_EQ(results[i]["type"], "string");
            EXPECT_EQ(results[i]["isError"], false);
            EXPECT_EQ(results[i]["value"], texts[i]);
        }
    }
}

TEST_F(ShellDesktop, AThousandChannelMessagesFromAWorkerArriveInOrderBeforeTheAnswer) {
    ShellRun run("channel");
    std::optional<Report> got;
    EXPECT_EQ(run.run([&](ShellRun& r) { got = r.wait("channel", "main"); }), 0);
    ASSERT_TRUE(got);
    // The worker sends 1000 messages numbered 0 to 999 over the channel; the page reports whether
    // they came in order and which came last, and the command's own answer must still succeed
    // after them.
    EXPECT_EQ(got->value["answer"]["ok"], true) << got->value.dump();
    EXPECT_EQ(got->value["count"], 1000);
    EXPECT_EQ(got->value["inOrder"], true);
    EXPECT_EQ(got->value["last"], 999);
}

TEST_F(ShellDesktop, AnEventFromOneWindowOrFromNativeCodeReachesBoth) {
    ShellRun run("events");
    EXPECT_EQ(run.run([&](ShellRun& r) {
        // Each window waits for its second "heard" report, so both events must reach both windows
        // before the run ends.
        for (const char* label : {"main", "record-button"})
            for (int nth : {1, 2})
                r.wait("heard", label, nth);
    }),
              0);
    // A multiset, because the order in which the two windows hear the events is not fixed, while
    // the count of each entry is checked exactly.
    std::multiset<std::string> heard;
    for (const auto& r : run.reports())
        if (r.name == "heard") {
            EXPECT_EQ(r.value["idIsNumber"], true);
            heard.insert(r.label + " " + r.value["event"].get<std::string>() + " " +
                         r.value["payload"].dump());
        }
    const std::multiset<std::string> expected = {
        "main ping {\"from\":\"main\",\"n\":1}",
        "record-button ping {\"from\":\"main\",\"n\":1}",
        "main native-ping {\"from\":\"native\"}",
        "record-button native-ping {\"from\":\"native\"}",
    };
    EXPECT_EQ(heard, expected);
}

TEST_F(ShellDesktop, TheHiddenWindowsPageAnswersCalls) {
    ShellRun run("hidden");
    std::optional<Report> hidden;
    bool visible = true;
    int web_processes = 0;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        hidden = r.wait("hidden", "record-button");
        // The name is cut to 15 characters because Linux keeps process names to that length; only
        // web processes that are children of this process are counted.
        web_processes = static_cast<int>(test::children_named("WebKitWebProces").size());
        // GTK widgets are read on the main thread; the driver body runs elsewhere, so the answer
        // comes back through the captured `visible`.
        r.on_main([&] {
            visible = gtk_widget_get_visible(
                gtk_widget_get_toplevel(GTK_WIDGET(web_view_of("record-button"))));
        });
    }),
              0);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(visible);
    // Both views share one web process, and their data lives in the program's own folder.
    EXPECT_EQ(web_processes, 1);
    // The web views' data folder is created under the program's local data folder.
    EXPECT_TRUE(std::filesystem::is_directory(run.paths().local_data_dir / "EBWebView"));
    EXPECT_EQ(hidden->value["version"]["value"], "4.7.67") << hidden->value.dump();
}

TEST_F(ShellDesktop, InlineScriptsAreBlockedAndTheServiceObjectsExist) {
    ShellRun run("policy");
    std::optional<Report> policy;
    EXPECT_EQ(run.run([&](ShellRun& r) { policy = r.wait("policy", "main"); }), 0);
    ASSERT_TRUE(policy);
    // "undefined" means the page's inline script never ran, while the page's own script reported
    // everything else.
    EXPECT_EQ(policy->value["inlineRan"], "undefined");
    EXPECT_EQ(policy->value["platform"], "linux");
    const Json services = {"channelRef",
                           "clipboardManager",
                           "dialog",
                           "event",
                           "fs",
                           "globalShortcut",
                           "http",
                           "invoke",
                           "log",
                           "metadata",
                           "notification",
                           "os",
                           "process",
                           "shell",
                           "store",
                           "transformCallback",
                           "unregisterCallback",
                           "updater"};
    // Compared as a JSON array, so the names the page found must be exactly these, in this order.
    EXPECT_EQ(policy->value["services"], services);
}

TEST_F(ShellDesktop, AWavFromTheOriginPlaysToItsEnd) {
    // A sound server of its own, so the page has somewhere to play to.
    PulseServer pulse;
    // Without the server the page would have no sound device, so the test stops here instead of
    // reporting a failed playback.
    ASSERT_TRUE(pulse.started);
    ShellRun run("audio");
    std::optional<Report> audio;
    EXPECT_EQ(run.run([&](ShellRun& r) { audio = r.wait("audio", "main"); }), 0);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->value["played"], true) << audio->value.dump();
    EXPECT_EQ(audio->value["ended"], true) << audio->value.dump();
    // The position at which playback ended, within 0.05 of 0.4.
    EXPECT_NEAR(audio->value["time"].get<double>(), 0.4, 0.05);
}

TEST_F(ShellDesktop, AltMPressedWithXdotoolReachesTheHandlerAlsoWithNumLockOn) {
    // Another client holds Alt+K: registering it must fail.
    Display* other = XOpenDisplay(g_session->display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_k), Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    // The grab must reach the server before the shell starts, or the shell's own registration of
    // Alt+K could win and the refusal expected below would not happen.
    XSync(other, False);

    ShellRun run("shortcut");
    std::optional<Report> registered, first, released, second;
    bool numlock_on = false;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        registered = r.wait("registered", "main");
        // One press of Alt+M yields two reports, the press as the first and the release as the
        // second.
        run_program({"xdotool", "key", "alt+m"});
        first = r.wait("shortcut", "main", 1);
        released = r.wait("shortcut", "main", 2);
        run_program({"xdotool", "key", "Num_Lock"});
        // Read through the other connection after the toggle, to prove NumLock is really on when
        // the next Alt+M is pressed.
        numlock_on = (pointer_state(other) & Mod2Mask) != 0;
        run_program({"xdotool", "key", "alt+m"});
        // The third report is the second press, so the handler must match Alt+M with NumLock's
        // modifier added; `presses` counts presses only, hence 2.
        second = r.wait("shortcut", "main", 3);
        // Turns NumLock off again, so the session does not keep the lock on.
        run_program({"xdotool", "key", "Num_Lock"});
    }),
              0);
    // Closing the connection releases its grab of Alt+K.
    XCloseDisplay(other);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->value["registered"]["ok"], true) << registered->value.dump();
    EXPECT_EQ(registered->value["taken"]["ok"], false);
    EXPECT_EQ(registered->value["taken"]["value"],
              "Shortcut Alt+K is already taken by another application");
    ASSERT_TRUE(first && released && second);
    EXPECT_EQ(first->value, (Json{{"presses", 1}, {"shortcut", "Alt+M"}, {"state", "Pressed"}}));
    EXPECT_EQ(released->value["state"], "Released");
    EXPECT_TRUE(numlock_on);
    EXPECT_EQ(second->value["state"], "Pressed");
    EXPECT_EQ(second->value["presses"], 2);
}

TEST_F(ShellDesktop, ThemeClipboardShellOpenAndTheMaximiseToggle) {
    const auto& record = g_opened;
    // The address holds a semicolon, an ampersand, a command substitution and quotes: a shell
    // handed it would create the file checked at the end, while a launcher that passes it as one
    // argument leaves it intact.
    const std::string target = "https://example.com/?q=a;b&c=$(touch /tmp/quilm-pwned)'x'";
    // Non-ASCII text, to check that the clipboard holds the exact UTF-8 bytes in both selections.
    const std::string text = "héllo ✓ clipboard";
    ShellRun run("services", Json{{"clipboard", text}, {"open", target}});
    std::optional<Report> main, button, main_dark, button_dark, main_focus, main_blur;
    GtkWidget* other = nullptr;
    bool button_focused = false;
    std::string pasted, primary;
    bool maximized = true;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        main = r.wait("main-ready", "main");
        button = r.wait("button-ready", "record-button");
        run_program({"xclip", "-o", "-selection", "clipboard"}, &pasted);
        // Terminals such as xterm paste the PRIMARY selection.
        run_program({"xclip", "-o", "-selection", "primary"}, &primary);
        r.on_main([&] {
            maximized = gtk_window_is_maximized(
                GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web_view_of("record-button")))));
            // Switching GTK's dark-theme preference on the main thread is what makes both pages
            // report "theme-changed" with "dark".
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                         nullptr);
        });
        main_dark = r.wait("theme-changed", "main");
        button_dark = r.wait("theme-changed", "record-button");
        // The main window holds the focus, loses it to another window and takes it back;
        // the record button, shown meanwhile, never takes it.
        r.app().find_window("record-button")->show();
        r.app().find_window("main")->set_focus();
        r.on_main([&] {
            other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_widget_show(other);
            gtk_window_present(GTK_WINDOW(other));
        });
        main_blur = r.wait("blur", "main");
        r.app().find_window("main")->set_focus();
        main_focus = r.wait("focus", "main");
        r.on_main([&] { gtk_widget_destroy(other); });
        // Scans every report gathered so far; one labelled "record-button" and named "focus" fails
        // the test.
        for (const auto& report : r.reports())
            button_focused =
                button_focused || (report.label == "record-button" && report.name == "focus");
        // The default handler starts on its own, so its record is awaited for up to 5 s (50 × 100
        // ms).
        for (int i = 0; i < 50 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(100ms);
    }),
              0);
    ASSERT_TRUE(main && button);
    EXPECT_EQ(main->value["theme"]["value"], "light");
    EXPECT_EQ(button->value["theme"]["value"], "light");
    EXPECT_EQ(button->value["toggled"]["ok"], true);
    EXPECT_FALSE(maximized);
    EXPECT_EQ(main->value["clipboard"]["ok"], true);
    EXPECT_EQ(pasted, text);
    EXPECT_EQ(primary, text);
    EXPECT_EQ(main->value["opened"]["ok"], true) << main->value.dump();
    EXPECT_EQ(main->value["refused"]["value"],
              "Not allowed to open path file:///etc/passwd: it is outside the shell open scope");
    ASSERT_TRUE(main_dark && button_dark);
    EXPECT_EQ(main_dark->value, "dark");
    EXPECT_EQ(button_dark->value, "dark");
    EXPECT_TRUE(main_focus);
    EXPECT_TRUE(main_blur);
    EXPECT_FALSE(button_focused);
    // One argument, exactly the address, and no command interpreter ran it.
    std::ifstream in(record);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, target);
    // The file that the command substitution in the address would have created, had a shell run
    // it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/quilm-pwned"));
}

TEST_F(ShellDesktop, APressOnTheDragRegionMovesTheWindow) {
    ShellRun run("hidden");
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        r.wait("hidden", "main");
        auto position = [&](int& x, int& y) {
            r.on_main([&] {
                GtkWidget* view = GTK_WIDGET(web_view_of("main"));
                gdk_window_get_origin(gtk_widget_get_window(view), &x, &y);
            });
        };
        position(x0, y0);
        // The drag region is the page's top-left 300 x 150 pixels.
        run_program({"xdotool", "mousemove", std::to_string(x0 + 100), std::to_string(y0 + 60)});
        run_program({"xdotool", "mousedown", "1"});
        std::this_thread::sleep_for(300ms);
        // Eight steps of 10 px right and 5 px down move the pointer by 80 × 40 px in all, which
        // the window should follow.
        for (int step = 1; step <= 8; ++step) {
            run_program({"xdotool", "mousemove", std::to_string(x0 + 100 + step * 10),
                         std::to_string(y0 + 60 + step * 5)});
            std::this_thread::sleep_for(50ms);
        }
        run_program({"xdotool", "mouseup", "1"});
        // The window manager moves the window after the release reaches it: the place is
        // read until it is where the drag left it, or for 10 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            std::this_thread::sleep_for(100ms);
            position(x1, y1);
        } while ((std::abs(x1 - x0 - 80) > 4 || std::abs(y1 - y0 - 40) > 4) &&
                 std::chrono::steady_clock::now() < deadline);
    }),
              0);
    EXPECT_NEAR(x1 - x0, 80, 4);
    EXPECT_NEAR(y1 - y0, 40, 4);
}

namespace {

// A web server of another origin (127.0.0.1, another port) with one page that tries
// the bridge directly and reports what it found to "/result".
struct ForeignServer {
    SoupServer* server = nullptr;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<std::string> requests;

    void start() {
        server = soup_server_new(nullptr, nullptr);
        // A null path makes this handler answer every request, whatever its path.
        soup_server_add_handler(server, nullptr, handle, this, nullptr);
        GError* error = nullptr;
        soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
        GSList* uris = soup_server_get_uris(server);
        // The port is read from the first address the server listens on.
        port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~ForeignServer() {
        if (server)
            g_object_unref(server);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // Returns a copy under the lock, since requests are recorded as the main loop serves them
    // while the driver reads.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }

    // Records each request's path with its query, then answers every path with the same page.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<ForeignServer*>(data);
        {
            std::lock_guard lock(self->mutex);
            GUri* uri = soup_server_message_get_uri(msg);
            const char* query = g_uri_get_query(uri);
            self->requests.push_back(std::string(path) + (query ? "?" + std::string(query) : ""));
        }
        // The page posts straight to the message handler, if it is there, then after 300 ms
        // fetches /result with what the two bridge objects are; with "?mic" it also asks for the
        // microphone and fetches /microphone with "granted" or the error's name.
        static const std::string page = R"(<!doctype html><script>
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quilm;
if (handler) {
  handler.postMessage(JSON.stringify({id: 1, cmd: "report", args: {label: "foreign", name: "foreign"}}));
  handler.postMessage(JSON.stringify({id: 2, cmd: "plugin:app|version", args: {}}));
}
setTimeout(() => fetch("/result?quilm=" + typeof window.__QUILM__ + "&ipc=" + typeof window.__QUILM_IPC__), 300);
if (location.search === "?mic")
  navigator.mediaDevices.getUserMedia({audio: true}).then(
    (stream) => { stream.getTracks().forEach((t) => t.stop()); return "granted"; },
    (e) => e.name).then((answer) => fetch("/microphone?answer=" + answer));
</script>)";
        soup_server_message_set_status(msg, 200, nullptr);
        // SOUP_MEMORY_COPY makes libsoup copy the bytes, not keep a pointer into `page`.
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, page.data(),
                                         page.size());
    }
};

} // namespace

TEST_F(ShellDesktop, APageOfAnotherOriginCannotCallAnyCommand) {
    ForeignServer foreign;
    ShellRun run("navigation");
    // Runs in the shell before its pages load, so the page gets the foreign address in its data
    // before it tries to leave.
    run.setup = [&](shell::Shell&) {
        foreign.start();
        run.set_data(Json{{"foreign", foreign.url()}});
    };
    std::optional<Report> stayed;
    std::vector<std::string> before, after;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        r.wait("leaving", "main");
        stayed = r.wait("still-here", "main");
        before = foreign.seen();
        r.on_main([&] { load_past_the_policy("record-button", foreign.url()); });
        // Waits up to 10 s for the page and its /result request, then 1 s more so that any later
        // request is also counted.
        for (int i = 0; i < 100 && foreign.seen().size() < 2; ++i)
            std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(1s);
        after = foreign.seen();
    }),
              0);
    // The navigation away was refused: the page stayed and the other origin saw nothing.
    ASSERT_TRUE(stayed);
    EXPECT_EQ(stayed->value, "http://127.0.0.1:" + std::to_string(shell::kOriginPort) + "/");
    EXPECT_TRUE(before.empty());
    // Exactly two requests: the page and /result; the bridge objects were undefined there and no
    // report came from the label "foreign".
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "/result?quilm=undefined&ipc=undefined");
    for (const auto& r : run.reports())
        EXPECT_NE(r.label, "foreign") << r.name;
}

TEST_F(ShellDesktop, OnlyTheTopFrameOfOurOwnHtmlPageIsAnswered) {
    ShellRun run("frames");
    std::optional<Report> done;
    std::vector<std::string> loaded;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        done = r.wait("frames-done", "main");
        // Files of our own origin opened as the window's document: they get no policy of
        // ours, so they must not reach the bridge either, directly or through its object.
        const std::string origin = "http://127.0.0.1:" + std::to_string(shell::kOriginPort);
        for (const char* path : {"/tone.wav", "/test.js"}) {
            const std::string url = origin + path;
            // Each file of the origin is loaded as the whole document of the main view, and is
            // counted as loaded once the view shows its address and has stopped loading, within 10
            // s.
            r.on_main([&] { webkit_web_view_load_uri(web_view_of("main"), url.c_str()); });
            bool ready = false;
            for (int i = 0; i < 100 && !ready; ++i) {
                std::this_thread::sleep_for(100ms);
                r.on_main([&] {
                    WebKitWebView* view = web_view_of("main");
                    const char* uri = webkit_web_view_get_uri(view);
                    ready = uri && url == uri && !webkit_web_view_is_loading(view);
                });
            }
            if (ready)
                loaded.push_back(path);
            // Posts a report straight to the message handler, and also through the bridge object
            // if that exists; neither may arrive.
            const std::string script =
                "window.webkit.messageHandlers.quilm.postMessage(JSON.stringify({id: 1, cmd: "
                "'report', args: {label: 'document " +
                std::string(path) +
                "', name: 'document'}}));"
                "if (window.__QUILM__) window.__QUILM__.invoke('report', {label: 'bridge " +
                path + "', name: 'document'});";
            r.on_main([&] {
                webkit_web_view_evaluate_javascript(web_view_of("main"), script.c_str(), -1,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
            });
        }
        std::this_thread::sleep_for(1s);
    }),
              0);
    ASSERT_TRUE(done);
    EXPECT_EQ(loaded, (std::vector<std::string>{"/tone.wav", "/test.js"}));
    // No "frame" report, from the test page's own frame check, and no "document" report, from the
    // files above.
    for (const auto& r : run.reports())
        EXPECT_TRUE(r.name != "frame" && r.name != "document") << r.label;
}

TEST_F(ShellDesktop, TheMicrophoneIsAllowedToOurPagesInBothWindowsAndRefusedToAnyOther) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.started);
    // WebKit offers capture devices only, not the monitor that is the virtual microphone:
    // a source of its own reads that monitor.
    std::string module;
    // The new source reads the monitor of quilm_mic, giving WebKit a capture device to find.
    ASSERT_EQ(pulse.client({"pactl", "load-module", "module-remap-source",
                            "master=quilm_mic.monitor", "source_name=quilm_mic_source"},
                           &module),
              0);
    ForeignServer foreign;
    ShellRun run("microphone");
    run.setup = [&](shell::Shell&) { foreign.start(); };
    std::optional<Report> main, button;
    std::string foreign_answer;
    EXPECT_EQ(run.run([&](ShellRun& r) {
        main = r.wait("microphone", "main");
        // WebKit holds a hidden page's request until the page is shown.
        r.on_main([&] { r.app().find_window("record-button")->show(); });
        button = r.wait("microphone", "record-button");
        r.on_main([&] { load_past_the_policy("record-button", foreign.url() + "?mic"); });
        // Waits up to 15 s for the foreign page to report the answer to its request.
        for (int i = 0; i < 150 && foreign_answer.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            for (const auto& seen : foreign.seen())
                if (seen.starts_with("/microphone"))
                    foreign_answer = seen;
        }
    }),
              0);
    // The answer both of our windows must get: success, with the one kind of track granted.
    const Json granted = {{"ok", true}, {"value", Json::array({"audio"})}};
    ASSERT_TRUE(main);
    EXPECT_EQ(main->value, granted);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->value, granted);
    // The other origin's request is refused with the error the page reports by name.
    EXPECT_EQ(foreign_answer, "/microphone?answer=NotAllowedError");
}

TEST_F(ShellDesktop, ProcessRestartStartsTheProgramAnewOnTheSamePort) {
    const TempDir dir{"shell-restart"};
    const auto log = dir.path / "restart.log";
    ::setenv("QUILM_RESTART_PROBE_LOG", log.c_str(), 1);
    // Two starts of a web view, each of which may wait a minute for its page on a busy
    // machine (the restarting one at most 30 s).
    // Started with a umask of the session's own, which the restarted process starts with too.
    const mode_t saved = ::umask(027);
    // timeout ends a hanging probe after 150 s, within run_program's own limit of 160 s, so the
    // code of timeout comes back.
    int code = run_program({"timeout", "150", RESTART_PROBE_PATH}, nullptr, 160s);
    ::umask(saved);
    ::unsetenv("QUILM_RESTART_PROBE_LOG");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(code, 0);
    // The same process (exec in place), started twice, the second time serving its pages.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("start ") && lines[0].ends_with(" umask 0027")) << lines[0];
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], "answered 4.7.67");
}

TEST_F(ShellDesktop, APortAlreadyTakenEndsTheStartWithAClearMessage) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Even with SO_REUSEADDR the shell cannot bind the origin port while this socket listens on
    // it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(shell::kOriginPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ShellRun run("hidden");
    bool driven = false;
    // The start-up message says why, as for the other failed starts; closed as a user would.
    std::optional<std::string> shown;
    guint watch = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            auto* seen = static_cast<std::optional<std::string>*>(data);
            // Once a dialog has been read, `*seen` is set and later ticks look for none; the
            // source keeps running until it is removed after the run.
            GtkMessageDialog* dialog = *seen ? nullptr : test::visible_message_dialog();
            if (dialog) {
                // The message's main and secondary texts, joined with " / " for the check at the
                // end.
                test::ShownDialog said = test::read_message_dialog(dialog);
                *seen = said.text + " / " + said.secondary;
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
            }
            return G_SOURCE_CONTINUE;
        },
        &shown);
    testing::internal::CaptureStderr();
    // The start fails before pages are served, so the driver body must never run.
    int code = run.run([&](ShellRun&) { driven = true; });
    std::string err = testing::internal::GetCapturedStderr();
    g_source_remove(watch);
    ::close(fd);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(driven);
    // The failure is also written to standard error, captured around the run.
    EXPECT_NE(err.find("error while running the application: cannot serve the front end on "
                       "127.0.0.1:47615"),
              std::string::npos)
        << err;
    ASSERT_TRUE(shown) << "no start-up message showed";
    EXPECT_TRUE(shown->starts_with("Quilm could not start / cannot serve the front end on "
                                   "127.0.0.1:47615: "))
        << *shown;
}
