// The shell's figures with the real program and its front end: the time from process
// start until both windows have loaded their page, the memory of all the program's
// processes (the program, its web process and network process) with both pages loaded,
// and the bridge's round trip: 1,000 sequential calls of a trivial command from the main
// window's page, each sent as soon as the previous one was answered, so the time between
// two arrivals on the native side is one whole round trip (the page's own clock is too
// coarse for single calls). Needs a display; bench/shell-figures provides one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtk/gtk.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

#include "app/run.hpp"

namespace {

double uptime_seconds() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return up;
}

// Seconds since this process started, from the kernel's own start time.
double seconds_since_start() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field; // field 22: start time in clock ticks after boot
    return uptime_seconds() - std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Parent of every process.
std::map<int, int> parents() {
    std::map<int, int> out;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        // One line. Read through the stream, the file of a process that has ended meanwhile
        // (its read fails with ESRCH) gives an empty line; read straight from the stream's
        // buffer, as an istreambuf_iterator does, it throws and ends the whole run.
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        fields >> state >> ppid;
        out[pid] = ppid;
    }
    closedir(proc);
    return out;
}

// kB of one field of /proc/<pid>/smaps_rollup.
long rollup_kb(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

WebKitWebView* view_of(const char* label) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "quilm-label"));
        if (text && std::string(text) == label)
            found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)));
    }
    g_list_free(windows);
    return found;
}

struct Figures {
    quilm::shell::Shell* app = nullptr;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    int loaded = 0;
    double load_seconds = 0;
    int status = 1;
};

// 1,001 pings give 1,000 intervals; then the mean of a platform command for comparison.
constexpr const char* kRoundTrips = R"(
for (let i = 0; i < 1001; i++) await window.__QUILM__.invoke("bench_ping");
const begin = performance.now();
for (let i = 0; i < 1000; i++) await window.__QUILM__.invoke("plugin:app|version");
return JSON.stringify({ version: (performance.now() - begin) / 1000 });
)";

void measured(GObject* view, GAsyncResult* result, gpointer data) {
    auto* f = static_cast<Figures*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "round trips failed: %s\n", error->message);
        g_error_free(error);
        f->app->exit_app(1);
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string json = text;
    g_free(text);
    g_object_unref(value);
    double version_mean = std::stod(json.substr(json.find(':') + 1));
    std::vector<double> trips;
    for (std::size_t i = 1; i < f->arrivals.size(); ++i)
        trips.push_back(
            std::chrono::duration<double, std::milli>(f->arrivals[i] - f->arrivals[i - 1]).count());
    std::sort(trips.begin(), trips.end());
    double median = trips.empty() ? 0 : (trips[trips.size() / 2 - 1] + trips[trips.size() / 2]) / 2;
    std::printf("bridge round trip: median %.3f ms over %zu calls (\"plugin:app|version\": mean "
                "%.3f ms)\n",
                median, trips.size(), version_mean);
    f->status = 0;
    f->app->exit_app(0);
}

void after_load(Figures* f) {
    // Memory once the pages have settled.
    g_timeout_add_seconds(
        2,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<Figures*>(data);
            auto tree = parents();
            std::vector<int> ours = {getpid()};
            for (std::size_t i = 0; i < ours.size(); ++i)
                for (auto [pid, ppid] : tree)
                    if (ppid == ours[i])
                        ours.push_back(pid);
            long pss = 0, rss = 0;
            for (int pid : ours) {
                pss += rollup_kb(pid, "Pss");
                rss += rollup_kb(pid, "Rss");
            }
            std::printf("start to both pages loaded: %.0f ms\n", f->load_seconds * 1000);
            std::printf("memory of %zu processes with both windows loaded: %.1f MB PSS "
                        "(%.1f MB RSS summed)\n",
                        ours.size(), pss / 1024.0, rss / 1024.0);
            webkit_web_view_call_async_javascript_function(
                view_of("main"), kRoundTrips, -1, nullptr, nullptr, nullptr, nullptr, measured, f);
            return G_SOURCE_REMOVE;
        },
        f);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* f = static_cast<Figures*>(data);
    if (event != WEBKIT_LOAD_FINISHED || ++f->loaded != 2)
        return;
    f->load_seconds = seconds_since_start();
    after_load(f);
}

} // namespace

int main() {
    static Figures figures;
    int code =
        quilm::app::run({nullptr, [](quilm::shell::ShellConfig config) {
                             auto setup = config.setup;
                             // The trivial command: answered at once on the main thread.
                             auto handler = config.handler;
                             config.handler = [handler](quilm::core::CommandCall&& call) {
                                 if (call.name != "bench_ping")
                                     return handler(std::move(call));
                                 figures.arrivals.push_back(std::chrono::steady_clock::now());
                                 call.responder.resolve(nullptr);
                                 return true;
                             };
                             config.setup = [setup](quilm::shell::Shell& app) {
                                 figures.app = &app;
                                 for (const char* label : {"main", "record-button"})
                                     g_signal_connect(view_of(label), "load-changed",
                                                      G_CALLBACK(on_load), &figures);
                                 return setup ? setup(app) : quilm::shell::Status{};
                             };
                             return quilm::shell::run_platform_shell(std::move(config));
                         }});
    return code ? code : figures.status;
}
