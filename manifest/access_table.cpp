/*
 * Builds the compiled-in access table. One grant template (local origin, window patterns "main"
 * and "record-button") is copied under the key "plugin:{service}|{command}" for every command in a
 * static per-service list. The copy for "plugin:shell|open" also carries kShellOpenScopeId, and
 * command_scopes maps that id to the URL allow list. The file-system paths become a global scope
 * under "fs", with allow entries and one deny entry. access_table builds all of this once and
 * returns the same instance afterwards.
 */
#include "manifest/access_table.hpp"

#include <array>

namespace quilm::manifest {

namespace {

// Holds one service name and its command names. The string_views refer to string literals, so they
// stay valid for the whole program.
struct ServiceCommands {
    std::string_view service;
    std::vector<std::string_view> commands;
};

// The granted commands of each service, the same for both windows.
const std::vector<ServiceCommands>& granted_commands() {
    // This function-local static is built on the first call and shared by every later call to
    // build_access_table.
    static const std::vector<ServiceCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"clipboard-manager", {"write_text"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next"}},
        {"global-shortcut", {"is_registered", "register", "unregister_all"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"log", {"log"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "remove_listener",
          "request_permission", "show"}},
        {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"sound", {"play"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
          "reload", "reset", "save", "set", "values"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "set_size",
          "set_start_theme",
          "start_dragging",
          "theme",
          "title"}},
    };
    return table;
}

// Each label is parsed into a GlobPattern when the table is built; a label that fails to parse
// makes build_access_table throw.
constexpr std::array<std::string_view, 2> kWindowPatterns = {"main", "record-button"};

// Each pattern becomes one {"url": pattern} allow entry in the shell-open scope.
constexpr std::array<std::string_view, 6> kShellOpenUrls = {
    "https://**",    "http://**", "mailto:*", "tel:*", "x-apple.systempreferences:**",
    "ms-settings:**"};

constexpr std::array<std::string_view, 15> kFsAllowPaths = {
    "$APPCONFIG",       "$APPDATA",      "$APPLOCALDATA", "$APPCACHE",   "$APPLOG",
    "$APPCONFIG",       "$APPCONFIG/**", "$APPDATA",      "$APPDATA/**", "$APPLOCALDATA",
    "$APPLOCALDATA/**", "$APPCACHE",     "$APPCACHE/**",  "$APPLOG",     "$APPLOG/**"};

} // namespace

AccessTable build_access_table() {
    AccessTable table;
    // Copied for each command: local origin, both window patterns, no webview patterns, no scope
    // id.
    CommandGrant grant;
    grant.origin.local = true;
    for (auto label : kWindowPatterns)
        grant.window_patterns.push_back(GlobPattern::parse(label));

    for (const auto& service : granted_commands()) {
        for (auto command : service.commands) {
            // For example, service "clipboard-manager" and command "write_text" give
            // "plugin:clipboard-manager|write_text".
            std::string key = "plugin:" + std::string(service.service) + "|" + std::string(command);
            CommandGrant g = grant;
            // The test uses the assembled key, so only the copy for this one command gets the
            // scope id; the shared template stays unscoped.
            if (key == "plugin:shell|open")
                g.scope_id = kShellOpenScopeId;
            // operator[] creates the vector the first time a key appears. A key reached twice
            // would hold two grants.
            table.allowed_commands[key].push_back(std::move(g));
        }
    }

    // Stored under the same id the shell-open grant carries, which ties that grant to these allow
    // entries; the deny list stays empty.
    ScopeLists open;
    for (auto url : kShellOpenUrls)
        open.allow.push_back(core::Json{{"url", url}});
    table.command_scopes[kShellOpenScopeId] = std::move(open);

    ScopeLists fs;
    for (auto path : kFsAllowPaths)
        fs.allow.push_back(core::Json{{"path", path}});
    fs.deny.push_back(
        core::Json{{"path", "$APPLOCALDATA/" + std::string(kWebViewDataFolder) + "/**"}});
    table.global_scopes["fs"] = std::move(fs);
    // denied_commands is never filled here, so the returned table has no denied commands.
    return table;
}

const AccessTable& access_table() {
    // Built on the first call. If build_access_table throws, the exception reaches the caller and
    // the next call tries to build the table again.
    static const AccessTable table = build_access_table();
    return table;
}

} // namespace quilm::manifest
