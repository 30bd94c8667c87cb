// The History page's figures in the real program's main window, on a history of 100,000
// dictation-like rows (dictation_rows.hpp) written before the start:
// - the first page shown, from the click on the History link until the frame holding
//   its 100 rows has been rendered (and, beside it, until the totals show), each time
//   coming from the Settings page;
// - a search's results shown, from the last keystroke of the search text typed with
//   real key presses (xdotool, 100 ms apart) until the frame holding the 100 marked
//   rows of the first page of matches has been rendered;
// - each typed letter's echo, from its key press until the frame that follows its input
//   event (the field showing the letter) has been rendered.
// Times are the page's own clock; "rendered" is the task queued from the animation-frame
// callback of the frame that first holds the finished list, which runs after that
// frame's style, layout and paint. A key press is timed where the program receives it,
// before the page does (the page's event time stamps stray by tens of milliseconds from
// its clock), on the wall clock that the page's time origin is also given in. Needs a
// display with a window manager; bench/history-figures provides one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

#include "app/run.hpp"
#include "database/history_db.hpp"
#include "dictation_rows.hpp"

namespace {

constexpr int kRuns = 10;

// Defines the page-side helpers once: waiting for a condition of the document (checked
// on every change of it, with a deadline) and the moment the current document has been
// rendered.
constexpr const char* kHelpers = R"(
const bench = {
  until(probe, ms, what) {
    return new Promise((resolve, reject) => {
      const observer = new MutationObserver(() => look());
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`no ${what} within ${ms} ms`));
      }, ms);
      const look = () => {
        if (!probe()) return;
        observer.disconnect();
        clearTimeout(timer);
        resolve(performance.now());
      };
      observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      look();
    });
  },
  rendered() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()))));
  },
  wall(pageTime) {
    return performance.timeOrigin + pageTime;
  },
  rest(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  },
  link(label) {
    return document.querySelector(`nav a[aria-label="${label}"]`);
  },
  rows() {
    return document.querySelectorAll('main li button[aria-label="Delete transcription"]').length;
  },
  loading() {
    return document.querySelector("main .animate-spin") !== null;
  },
  field() {
    return document.querySelector('input[placeholder="Search transcriptions..."]');
  },
  echoing: false,
  echoes: [],
};
document.addEventListener("input", () => {
  if (bench.echoing) bench.rendered().then((t) => bench.echoes.push(bench.wall(t)));
}, true);
window.__bench = bench;
localStorage.setItem("hasCompletedOnboarding", "true");
return "ready";
)";

// The first page, kRuns times from the Settings page; the commands of the previous visit
// (the totals read the whole history) are left to end before each navigation.
constexpr const char* kFirstPages = R"(
const b = window.__bench;
const total = (100000).toLocaleString();
const out = { rows: [], totals: [] };
for (let i = 0; i < runs; i++) {
  b.link("Settings").click();
  await b.until(() => location.pathname.startsWith("/settings/") && b.rows() === 0, 10000, "Settings page");
  await b.rest(1500);
  const begin = performance.now();
  b.link("History").click();
  const totals = b.until(
    () => [...document.querySelectorAll("main p")].some((p) => p.textContent === total), 20000, "totals");
  await b.until(() => b.rows() === 100 && !b.loading(), 20000, "first page of 100 rows");
  out.rows.push((await b.rendered()) - begin);
  await totals;
  out.totals.push((await b.rendered()) - begin);
}
return JSON.stringify(out);
)";

// The history commands alone, called from the page one after another while nothing else
// runs: what the page's loads wait for.
constexpr const char* kCommands = R"(
const list = (query) => ({ limit: 100, offset: 0, query, sortBy: "created_at", sortOrder: "DESC", favorite: null });
const calls = {
  "get_transcriptions, first page": ["get_transcriptions", list(null)],
  "get_transcriptions, search": ["get_transcriptions", list(word)],
  "get_transcription_stats": ["get_transcription_stats", {}],
  "get_transcription_count": ["get_transcription_count", {}],
};
const out = {};
for (const [label, [name, args]] of Object.entries(calls)) {
  out[label] = [];
  for (let i = 0; i < runs; i++) {
    const begin = performance.now();
    await window.__QUILM__.invoke(name, args);
    out[label].push(performance.now() - begin);
  }
}
return JSON.stringify(out);
)";

// Before each search: the unfiltered first page, the field focused and the history
// quiet again. The watch for the results starts here, before the first key is typed, so
// that it sees them the moment they are in the document: started once xdotool has ended,
// it would count the time xdotool takes to end, which is longer than the page's own.
constexpr const char* kArmSearch = R"(
const b = window.__bench;
await b.until(() => b.field() && b.field().value === "" && b.rows() === 100 && !b.loading(), 20000,
  "unfiltered first page");
await b.rest(1500);
b.field().focus();
b.echoes = [];
b.echoing = true;
const marks = () => [...document.querySelectorAll("main li mark")];
b.shown = b.until(() => b.field().value === word && !b.loading() && marks().length === 100 &&
  marks().every((m) => m.textContent.toLowerCase() === word), 20000, `results for "${word}"`)
  .then(() => b.rendered()).then((t) => b.wall(t));
// Its failure is read once the keys are typed.
b.shown.catch(() => {});
return document.activeElement === b.field() ? "focused" : "not focused";
)";

constexpr const char* kSearchShown = R"(
const b = window.__bench;
const shown = await b.shown;
// The last letter's echo is in by the frame after the results.
await b.rendered();
b.echoing = false;
return JSON.stringify({ shown, echoes: b.echoes });
)";

struct Bench {
    quilm::shell::Shell* app = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    int loaded = 0;
    int status = 1;
    std::vector<double> rows_ms, totals_ms, search_ms, echo_ms;
    // While the search text is typed: when the main window's view received each key press,
    // wall-clock milliseconds.
    bool typing = false;
    std::vector<double> key_presses;
    nlohmann::json commands;
};
Bench g;

void fail(const std::string& what) {
    std::fprintf(stderr, "history window bench: %s\n", what.c_str());
    g.app->exit_app(1);
}

// Runs an async function body in the main window's page and hands its answer on.
void page(const std::string& body, std::function<void(const std::string&)> next) {
    auto* held = new std::function<void(const std::string&)>(std::move(next));
    webkit_web_view_call_async_javascript_function(
        g.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(const std::string&)>> next(
                static_cast<std::function<void(const std::string&)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                fail(std::string("page script: ") + error->message);
                g_error_free(error);
                return;
            }
            char* text = jsc_value_to_string(value);
            std::string answer = text;
            g_free(text);
            g_object_unref(value);
            (*next)(answer);
        },
        held);
}

// Runs a command without blocking the main loop (the web view's input passes through it)
// and goes on once it has ended well.
void command(std::vector<std::string> argv, std::function<void()> next) {
    std::vector<const char*> args;
    for (const auto& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (!process) {
        fail(argv[0] + ": " + error->message);
        g_error_free(error);
        return;
    }
    auto* held = new std::pair<std::string, std::function<void()>>(argv[0], std::move(next));
    g_subprocess_wait_check_async(
        process, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<std::string, std::function<void()>>> held(
                static_cast<std::pair<std::string, std::function<void()>>*>(data));
            GError* error = nullptr;
            bool ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
            g_object_unref(source);
            if (!ok) {
                fail(held->first + ": " + error->message);
                g_error_free(error);
                return;
            }
            held->second();
        },
        held);
}

struct Spread {
    double median, min, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void report() {
    auto rows = spread(g.rows_ms), totals = spread(g.totals_ms), search = spread(g.search_ms);
    std::printf("history of %d rows; the main window, %d runs each (median, min - max):\n",
                quilm::bench::kRows, kRuns);
    std::printf("  first page shown after the navigation:  %6.1f ms (%.1f - %.1f)   aim < 300 ms\n",
                rows.median, rows.min, rows.max);
    std::printf("  totals shown after the navigation:      %6.1f ms (%.1f - %.1f)\n", totals.median,
                totals.min, totals.max);
    std::printf("  search results after the last keystroke: %5.1f ms (%.1f - %.1f)   aim < 150 ms"
                " (\"%s\", 1 %% of the rows; the search has no wait of its own)\n",
                search.median, search.min, search.max, quilm::bench::kMarker);
    auto echo = spread(g.echo_ms);
    std::vector<double> sorted = g.echo_ms;
    std::sort(sorted.begin(), sorted.end());
    double p90 = sorted[(sorted.size() * 9 - 1) / 10];
    std::printf("  each letter's echo in the search field: %5.1f ms (%.1f - %.1f, 90th percentile"
                " %.1f, %zu keys)   aim < 50 ms\n",
                echo.median, echo.min, echo.max, p90, sorted.size());
    std::printf("the commands alone, from the page (bridge included):\n");
    for (const auto& [label, times] : g.commands.items()) {
        auto t = spread(times.get<std::vector<double>>());
        std::printf("  %-40s %6.1f ms (%.1f - %.1f)\n", (label + ":").c_str(), t.median, t.min,
                    t.max);
    }
    g.status = 0;
    g.app->exit_app(0);
}

void search_run();

void search_done(const std::string& answer) {
    g.typing = false;
    auto figures = nlohmann::json::parse(answer);
    auto echoes = figures["echoes"].get<std::vector<double>>();
    const std::size_t keys = std::strlen(quilm::bench::kMarker);
    if (echoes.size() != keys || g.key_presses.size() != keys)
        return fail("typing " + std::to_string(keys) + " letters gave " +
                    std::to_string(g.key_presses.size()) + " key presses and " +
                    std::to_string(echoes.size()) + " input events");
    g.search_ms.push_back(figures["shown"].get<double>() - g.key_presses.back());
    for (std::size_t i = 0; i < keys; ++i)
        g.echo_ms.push_back(echoes[i] - g.key_presses[i]);
    // Empties the field for the next run.
    command({"xdotool", "key", "--delay", "100", "ctrl+a", "BackSpace"}, [] {
        if (static_cast<int>(g.search_ms.size()) < kRuns)
            search_run();
        else
            report();
    });
}

void search_run() {
    page(std::string("const word = \"") + quilm::bench::kMarker + "\";\n" + kArmSearch,
         [](const std::string& focused) {
             if (focused != "focused")
                 return fail("the search field did not take the focus");
             command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid()),
                      "--name", "^Quilm$", "windowactivate", "--sync", "%1"},
                     [] {
                         // xdotool spends half its delay after the press and half after the
                         // release: one keystroke every 100 ms.
                         g.key_presses.clear();
                         g.typing = true;
                         command({"xdotool", "type", "--delay", "200", quilm::bench::kMarker},
                                 [] { page(kSearchShown, search_done); });
                     });
         });
}

void measure() {
    gtk_window_present(GTK_WINDOW(g.window));
    gtk_widget_grab_focus(GTK_WIDGET(g.view));
    page(kHelpers, [](const std::string&) {
        page("const runs = " + std::to_string(kRuns) + ";\n" + kFirstPages,
             [](const std::string& answer) {
                 auto figures = nlohmann::json::parse(answer);
                 g.rows_ms = figures["rows"].get<std::vector<double>>();
                 g.totals_ms = figures["totals"].get<std::vector<double>>();
                 page(std::string("const runs = ") + std::to_string(kRuns) + ";\nconst word = \"" +
                          quilm::bench::kMarker + "\";\n" + kCommands,
                      [](const std::string& answer) {
                          g.commands = nlohmann::json::parse(answer);
                          search_run();
                      });
             });
    });
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || ++g.loaded != 2)
        return;
    // The pages' start-up commands are left to end first.
    g_timeout_add_seconds(
        2,
        [](gpointer) -> gboolean {
            measure();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer) {
    if (g.typing)
        g.key_presses.push_back(static_cast<double>(g_get_real_time()) / 1000.0);
    return FALSE;
}

GtkWidget* window_of(const char* label) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "quilm-label"));
        if (text && std::string(text) == label)
            found = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    return found;
}

// The rows go in through a connection of their own before the program opens the file.
bool seed(const std::filesystem::path& app_data_dir) {
    quilm::database::HistoryDb seeding;
    if (auto r = seeding.init(app_data_dir); !r) {
        std::fprintf(stderr, "history window bench: %s\n", r.error().c_str());
        return false;
    }
    auto done = seeding.with_connection([](sqlite3* db) -> quilm::database::DbResult<bool> {
        return quilm::bench::insert_rows(db);
    });
    return done && *done;
}

} // namespace

int main() {
    int code = quilm::app::run(
        {nullptr, [](quilm::shell::ShellConfig config) {
             if (!seed(config.paths.app_data_dir))
                 return 1;
             auto setup = config.setup;
             config.setup = [setup](quilm::shell::Shell& app) {
                 g.app = &app;
                 g.window = window_of("main");
                 g.view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g.window)));
                 g_signal_connect(g.view, "load-changed", G_CALLBACK(on_load), nullptr);
                 // Runs before the view hands the key to its page.
                 g_signal_connect(g.view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
                 g_signal_connect(gtk_bin_get_child(GTK_BIN(window_of("record-button"))),
                                  "load-changed", G_CALLBACK(on_load), nullptr);
                 return setup ? setup(app) : quilm::shell::Status{};
             };
             return quilm::shell::run_platform_shell(std::move(config));
         }});
    return code ? code : g.status;
}
