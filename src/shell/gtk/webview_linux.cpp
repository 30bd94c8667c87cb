#include "shell/gtk/webview_linux.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/csp.hpp"
#include "shell/page_scripts.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kTarget = "quilm_shell::webview";
constexpr const char* kHandlerName = "quilm";
// The longest wait for a page load to commit (its first wait is the view's own,
// doubled on each new attempt).
constexpr guint kLongestCommitSeconds = 60;
// The wait before a failed load is tried again, doubled likewise.
constexpr guint kRetrySeconds = 1;
constexpr guint kLongestRetrySeconds = 30;

// What a view shows once it has given up on its page; the log says why.
constexpr const char* kNotLoadedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Quilm</title>"
    "<body style=\"margin:16px;background:#fff;color:#111827;font:14px sans-serif\">"
    "<p>Quilm could not load this window.</p>"
    "<p>Quit Quilm and start it again.</p>";

guint doubled(guint first, unsigned times, guint longest) {
    guint seconds = first;
    for (unsigned i = 0; i < times && seconds < longest; ++i)
        seconds *= 2;
    return std::min(seconds, longest);
}

// WebKit's user-script patterns name a scheme and a host but no port: "http://127.0.0.1/*".
// The core script itself checks the whole origin, port included.
std::string injection_pattern(std::string_view origin) {
    auto host = origin.find("://");
    host = host == std::string_view::npos ? 0 : host + 3;
    auto port = origin.find(':', host);
    return std::string(origin.substr(0, port)) + "/*";
}

} // namespace

WebKitWebContext* make_web_context(const std::string& data_dir) {
    // Without a GPU, the composited record-button view paints with Skia on the CPU: its
    // GL painting through Mesa's software renderer costs twice as much.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    std::string cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Two local pages and no browsing history: keep no page cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

WebView::WebView(WebKitWebContext* context, WebView* related, WebViewOptions options,
                 Receive receive, PageChanged changed)
    : options_(std::move(options)), key_(make_nonce()), receive_(std::move(receive)),
      changed_(std::move(changed)) {
    page_.label = options_.label;
    content_ = webkit_user_content_manager_new();
    std::string allow = injection_pattern(options_.origin);
    const char* allow_list[] = {allow.c_str(), nullptr};
    for (const auto& script : page_scripts()) {
        std::string text =
            wrap_page_script(script.text, options_.label, options_.platform, options_.origin, key_);
        WebKitUserScript* user = webkit_user_script_new(
            text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content_, user);
        webkit_user_script_unref(user);
    }
    webkit_user_content_manager_register_script_message_handler(content_, kHandlerName);
    g_signal_connect(content_, "script-message-received::quilm", G_CALLBACK(on_message), this);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "media-playback-requires-user-gesture", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-page-cache", FALSE,
        // The microphone request of the permission page asks for an audio stream.
        "enable-media-stream", TRUE,
        // Two small pages paint well without the GPU path, which would cost about a
        // quarter of the web process's memory.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    if (options_.transparent)
        // WebKit's painting without compositing never clears what a transparent page
        // drew before: every change would land on top of the last. Composited, each frame
        // starts from transparent; without a GPU Mesa's software renderer composites.
        g_object_set(settings, "hardware-acceleration-policy",
                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, nullptr);
    // The sounds play without a click.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    if (related) {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view_,
                                             "user-content-manager", content_, "settings", settings,
                                             "website-policies", policies, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content_, "settings", settings,
                                             "website-policies", policies, nullptr));
    }
    g_object_ref_sink(view_);
    g_object_unref(settings);
    g_object_unref(policies);

    if (options_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
}

WebView::~WebView() {
    stop_watching();
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
    g_object_unref(view_);
    g_object_unref(content_);
}

void WebView::set_background(const char* colour) {
    GdkRGBA rgba{};
    if (gdk_rgba_parse(&rgba, colour))
        webkit_web_view_set_background_color(view_, &rgba);
}

void WebView::load(const std::string& url) {
    url_ = url;
    attempts_ = 0;
    start_load();
}

void WebView::start_load() {
    ++attempts_;
    webkit_web_view_load_uri(view_, url_.c_str());
    watch_load(doubled(options_.commit_seconds, attempts_ - 1, kLongestCommitSeconds));
}

void WebView::watch_load(guint seconds, bool failed) {
    stop_watching();
    failed_ = failed;
    ticks_left_ = std::max(seconds, 1u);
    // GLib sets a timeout's next tick from the time the last one ran, so a main loop that
    // could not run for a while (a start slow to reach it, a stalled machine) gets one late
    // tick, not the seconds it lost: only the loop's own time counts, in which the commit
    // could have been heard.
    watch_ = g_timeout_add(1000, on_watch_tick, this);
}

gboolean WebView::on_watch_tick(gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (--self->ticks_left_ > 0)
        return G_SOURCE_CONTINUE;
    self->watch_ = 0;
    if (!self->failed_) {
        if (self->attempts_ >= self->options_.most_attempts) {
            core::log_error(kTarget,
                            "the page of window {} has not loaded; giving up after {} "
                            "attempts",
                            self->options_.label, self->attempts_);
            self->give_up();
            return G_SOURCE_REMOVE;
        }
        core::log_warn(kTarget, "the page of window {} has not loaded; loading it again",
                       self->options_.label);
    }
    self->start_load();
    return G_SOURCE_REMOVE;
}

void WebView::stop_watching() {
    if (watch_)
        g_source_remove(watch_);
    watch_ = 0;
}

void WebView::give_up() {
    stop_watching();
    // Whatever this load ends in is not tried again.
    attempts_ = 0;
    webkit_web_view_load_alternate_html(view_, kNotLoadedPage, url_.c_str(), nullptr);
}

void WebView::deliver(const std::vector<const std::string*>& items) {
    if (items.empty())
        return;
    std::string script = "window.__QUILM_IPC__&&window.__QUILM_IPC__([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            script += ',';
        script += *items[i];
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebView::shows_own_document() const {
    WebKitWebResource* main = webkit_web_view_get_main_resource(view_);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    const char* type = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    return uri && type && is_same_origin(options_.origin, uri) &&
           std::string_view(type) == "text/html";
}

void WebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    // Only the top frame of a page our origin served as HTML may use the bridge; anything
    // else (another origin, a sound or script file opened as a document, a sub-frame,
    // which never gets the page scripts and so lacks the view's key) gets no answer.
    if (!self->shows_own_document()) {
        const char* uri = webkit_web_view_get_uri(self->view_);
        core::log_warn(kTarget, "ignored a bridge message from {} in window {}",
                       uri ? uri : "(no page)", self->options_.label);
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        core::log_warn(kTarget, "ignored a bridge message that is not a text");
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string_view message = text;
    if (!message.starts_with(self->key_))
        core::log_warn(kTarget, "ignored a bridge message from a frame of window {}",
                       self->options_.label);
    else if (self->receive_)
        self->receive_(self->page_, message.substr(self->key_.size()));
    g_free(text);
}

gboolean WebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_same_origin(self->options_.origin, uri)) {
            webkit_policy_decision_use(decision);
        } else {
            core::log_warn(kTarget, "refused a navigation of window {} to {}", self->options_.label,
                           uri ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

void WebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->stop_watching();
        self->attempts_ = 0;
        ++self->page_.generation;
        if (self->changed_)
            self->changed_(self->page_);
    } else if (event == WEBKIT_LOAD_FINISHED && self->loaded_) {
        self->loaded_(self->page_);
    }
}

gboolean WebView::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
        self->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean WebView::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) {
    auto* self = static_cast<WebView*>(data);
    const char* uri = webkit_web_view_get_uri(self->view_);
    // The microphone alone, for our own page in the view; frames of other origins cannot ask
    // (the security policy admits none, and WebKit keeps the capture from cross-origin frames).
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                               !webkit_user_media_permission_is_for_video_device(media) &&
                               !webkit_user_media_permission_is_for_display_device(media);
        if (microphone_only && self->shows_own_document()) {
            core::log_info(kTarget, "allowed the microphone to window {}", self->options_.label);
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    core::log_warn(kTarget, "refused a {} request of {} in window {}", G_OBJECT_TYPE_NAME(request),
                   uri ? uri : "(no page)", self->options_.label);
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean WebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<WebView*>(data);
    // Only a load of the view's own page that has not committed yet is tried again. A load
    // replaced by the next one (a new attempt, a reload) ends as cancelled, and one the
    // view itself turned away ends with a policy error.
    if (self->attempts_ == 0 ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        (error && error->domain == WEBKIT_POLICY_ERROR))
        return FALSE;
    if (self->attempts_ >= self->options_.most_attempts) {
        core::log_error(kTarget,
                        "the page of window {} could not be loaded from {}: {}; giving up after "
                        "{} attempts",
                        self->options_.label, uri ? uri : "(none)",
                        error ? error->message : "unknown error", self->attempts_);
        self->give_up();
        return TRUE;
    }
    const guint seconds = doubled(kRetrySeconds, self->attempts_ - 1, kLongestRetrySeconds);
    core::log_error(kTarget,
                    "the page of window {} could not be loaded from {}: {}; trying again "
                    "in {} s",
                    self->options_.label, uri ? uri : "(none)",
                    error ? error->message : "unknown error", seconds);
    self->watch_load(seconds, true);
    // No error page: it would stand as the window's document until the next attempt.
    return TRUE;
}

void WebView::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
    auto* self = static_cast<WebView*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // A crashed page would leave the window blank and the dictation dead: load it anew,
    // the page the user was on (its route included), also when that load has to be tried
    // again.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri && is_same_origin(self->options_.origin, uri))
        self->url_ = uri;
    core::log_error(kTarget, "the web process of window {} ended ({}); reloading",
                    self->options_.label, static_cast<int>(reason));
    self->start_load();
}

} // namespace quilm::shell
