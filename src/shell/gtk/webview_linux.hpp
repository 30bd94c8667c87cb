// One WebKitGTK web view of a window: its own user content manager (so every message
// it receives is known to come from that window), the page scripts injected at
// document start into the top frame of our own pages, the bridge's message handler
// answered only for the top frame of a document our origin served as HTML, navigation
// away from that origin refused, autoplay allowed, the microphone (and no other
// permission) granted to that document, and a transparent background when asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_channel.hpp"

namespace quilm::shell {

// The web context of both views: website data (local storage, caches) in `data_dir`.
WebKitWebContext* make_web_context(const std::string& data_dir);

struct WebViewOptions {
    std::string label;
    std::string origin; // "http://127.0.0.1:47615"
    std::string platform = "linux";
    bool transparent = false;
    // How long a page load may take to commit before it starts again, doubled on each
    // new attempt, counted in the main loop's own time. Under a heavy load WebKit now and
    // then leaves a view's navigation waiting for good: no request reaches the origin, and
    // neither a failure nor a commit follows, which would leave the window blank and its
    // page's work undone.
    guint commit_seconds = 10;
    // How many loads of the page may fail or not commit in time before the view gives up
    // and says so in its window.
    unsigned most_attempts = 8;
};

class WebView {
public:
    // Called on the main thread for every message of the top frame of our own HTML page.
    using Receive = std::function<void(const PageRef& page, std::string_view text)>;
    // Called when a new document begins in the view (its generation changed).
    using PageChanged = std::function<void(const PageRef& page)>;
    // Called once a document has finished loading.
    using Loaded = std::function<void(const PageRef& page)>;

    // `related`: the view whose web process this one shares, or nullptr.
    WebView(WebKitWebContext* context, WebView* related, WebViewOptions options, Receive receive,
            PageChanged changed);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    WebKitWebView* view() const { return view_; }
    const PageRef& page() const { return page_; }
    void set_loaded_handler(Loaded loaded) { loaded_ = std::move(loaded); }

    // What the view shows where its page paints nothing, and before its first paint: a
    // CSS colour ("#111827").
    void set_background(const char* colour);

    void load(const std::string& url);
    // Hands answers and channel messages ([0, ...] / [1, ...] texts) to the current
    // document in this order.
    void deliver(const std::vector<const std::string*>& items);

    // The last primary-button press on the view, for a window move that it starts.
    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> last_press() const { return last_press_; }

private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer self);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    bool shows_own_document() const;
    // Loads url_ and watches that the load commits in time.
    void start_load();
    // Loads url_ again after `seconds` of the main loop's own time: when the load has not
    // committed by then, or, with `failed`, as the next attempt after a failed one.
    void watch_load(guint seconds, bool failed = false);
    static gboolean on_watch_tick(gpointer self);
    void stop_watching();
    // Stops loading the page and shows that it could not be loaded.
    void give_up();

    WebViewOptions options_;
    std::string key_; // begins every message of our own page scripts
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    PageRef page_;
    Receive receive_;
    PageChanged changed_;
    Loaded loaded_;
    std::optional<Press> last_press_;
    std::string url_;       // the page the view shows
    unsigned attempts_ = 0; // loads of url_ since its last commit
    guint watch_ = 0;       // the one-second tick of the load's deadline or the next attempt
    guint ticks_left_ = 0;  // until the deadline or the next attempt
    bool failed_ = false;   // watch_ is the next attempt after a failed one
};

} // namespace quilm::shell
