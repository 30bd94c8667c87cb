/*
 * Checks the access table built from the application description, and the checks the shell runs on
 * a front-end call. check_platform_command takes a window label, a command name, the call's JSON
 * arguments and the resolved application folders. It needs a grant of the command to that window,
 * and for shell open and file-system commands it also tests the "path" argument against the open
 * scope or the file-system scope. Refusals come back as error text, which the tests compare
 * exactly. The FsScope fixture builds a real folder tree, with a symbolic link, so the paths are
 * judged on disk.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "manifest/app_description.hpp"
#include "shell/access.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using quilm::core::Json;
using quilm::manifest::access_table;
using quilm::shell::check_fs_path;
using quilm::shell::check_platform_command;
using quilm::shell::check_shell_open;
using quilm::shell::FsScopeFolders;

namespace {

// The refusal text for a command that no grant covers; an unknown window and an unknown command
// both get this same text.
std::string acl(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

// Empty folders, for calls whose arguments carry no path.
FsScopeFolders no_folders() {
    return {};
}

} // namespace

TEST(AccessTable, HoldsTheGrantOfBothWindows) {
    const auto& table = access_table();
    // The description's 159 grants, the shell's own sound player and the start look.
    EXPECT_EQ(table.allowed_commands.size(), 161u);
    EXPECT_TRUE(table.allowed_commands.contains("plugin:sound|play"));
    EXPECT_TRUE(table.allowed_commands.contains("plugin:window|set_start_theme"));
    EXPECT_TRUE(table.denied_commands.empty());
    std::set<std::string> services;
    for (const auto& [key, grants] : table.allowed_commands) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Cuts out the service name between "plugin:" (seven bytes) and the bar: for
        // "plugin:sound|play" the bar is at index 12, so substr(7, 5) gives "sound".
        services.insert(key.substr(7, key.find('|') - 7));
        // Each command has exactly one grant, from a local origin, naming both windows in this
        // order and no web views.
        ASSERT_EQ(grants.size(), 1u) << key;
        const auto& g = grants[0];
        EXPECT_TRUE(g.origin.local) << key;
        ASSERT_EQ(g.window_patterns.size(), 2u) << key;
        EXPECT_EQ(g.window_patterns[0].text(), "main");
        EXPECT_EQ(g.window_patterns[1].text(), "record-button");
        EXPECT_TRUE(g.webview_patterns.empty());
        // Only shell open carries a scope id; every other grant is decided by command name and
        // window alone.
        EXPECT_EQ(g.scope_id.has_value(), key == "plugin:shell|open") << key;
    }
    EXPECT_EQ(services.size(), 22u);
    // Register is granted but unregister is not, so grants go command by command, not service by
    // service.
    EXPECT_FALSE(table.allowed_commands.contains("plugin:global-shortcut|unregister"));
    // There is one command scope, as only one grant carries a scope id; it holds six allow
    // patterns.
    ASSERT_EQ(table.command_scopes.size(), 1u);
    EXPECT_EQ(table.command_scopes.at(1).allow.size(), 6u);
    // The file-system scope is global rather than tied to a grant: fifteen allowed paths and one
    // denial, the web views' folder under the local data folder, which the FsScope cases below
    // refuse.
    ASSERT_EQ(table.global_scopes.size(), 1u);
    EXPECT_EQ(table.global_scopes.at("fs").allow.size(), 15u);
    const std::vector<Json> deny{Json{{"path", "$APPLOCALDATA/EBWebView/**"}}};
    EXPECT_EQ(table.global_scopes.at("fs").deny, deny);
    // The description carries the same table.
    auto description = quilm::manifest::build_app_context(quilm::manifest::EmbeddedAssets{});
    EXPECT_EQ(description.access.allowed_commands.size(), 161u);
}

// Window labels are matched exactly, so a trailing blank, a capital letter or a suffix such as
// "-2" does not count as a granted window. A trailing blank on the command name also misses its
// grant.
TEST(AccessCheck, GrantsAndRefusesByCommandAndWindow) {
    struct Case {
        const char* window;
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "plugin:window|start_dragging", true},
        {"record-button", "plugin:window|start_dragging", true},
        {"record-button", "plugin:global-shortcut|register", true},
        {"main", "plugin:clipboard-manager|write_text", true},
        {"main", "plugin:log|log", true},
        {"main", "plugin:app|version", true},
        {"main", "plugin:event|listen", true},
        {"main", "plugin:window|show", false},
        {"record-button", "plugin:window|show", false},
        {"main", "plugin:window|set_position", false},
        {"record-button", "plugin:window|set_position", false},
        {"main", "plugin:fs|write_file", false},
        {"record-button", "plugin:fs|write_file", false},
        {"main", "plugin:global-shortcut|unregister", false},
        {"main", "plugin:clipboard-manager|read_text", false},
        {"main", "plugin:shell|execute", false},
        {"main", "plugin:os|hostname", false},
        {"main", "plugin:nosuch|thing", false},
        {"main", "plugin:window|start_dragging ", false},
        // A window that is neither of ours, and labels that only look like ours.
        {"settings", "plugin:window|start_dragging", false},
        {"", "plugin:app|version", false},
        {"main ", "plugin:app|version", false},
        {"Main", "plugin:app|version", false},
        {"record-button-2", "plugin:app|version", false},
    };
    for (const auto& c : cases) {
        // The arguments are an empty object, so only the grant decides, and every refusal must
        // carry the ACL text for its command.
        auto r = check_platform_command(c.window, c.command, Json::object(), no_folders());
        if (c.allowed) {
            EXPECT_TRUE(r.has_value()) << c.window << " " << c.command << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << c.window << " " << c.command;
            EXPECT_EQ(r.error(), acl(c.command));
        }
    }
}

// Names without the "plugin:" prefix pass for any window, even a name the table does not hold, so
// this check never refuses the program's own commands.
TEST(AccessCheck, LetsTheProgramsOwnCommandsThroughFromAnyWindow) {
    for (const char* window : {"main", "record-button", "elsewhere"})
        for (const char* command : {"get_settings", "start_recording", "no_such_command"})
            EXPECT_TRUE(check_platform_command(window, command, Json::object(), no_folders()))
                << window << " " << command;
}

TEST(ShellOpenScope, OpensWebMailPhoneAndSettingsAddressesOnly) {
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/releases?tab=1#notes", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234567", true},
        {"ms-settings:privacy-microphone", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"xterm", false},
        {"", false},
        {"ftp://example.com", false},
        {"data:text/html,<script>alert(1)</script>", false},
        // The pattern must cover the whole text, not a part of it.
        {"xhttps://example.com", false},
        {" https://example.com", false},
        {"file:///tmp/x#https://example.com", false},
    };
    for (const auto& c : cases) {
        // The same target goes through the direct open check and through the full command check as
        // a "path" argument, and both must agree.
        auto direct = check_shell_open(c.target);
        auto call = check_platform_command("main", "plugin:shell|open", Json{{"path", c.target}},
                                           no_folders());
        EXPECT_EQ(direct.has_value(), c.allowed) << c.target;
        EXPECT_EQ(call.has_value(), c.allowed) << c.target;
        if (!c.allowed) {
            ASSERT_FALSE(call.has_value());
            // A granted window with a target outside the scope gets this scope text, not the ACL
            // text.
            EXPECT_EQ(call.error(), "Not allowed to open path " + std::string(c.target) +
                                        ": it is outside the shell open scope");
        }
    }
    // The scope never widens the window grant.
    auto foreign = check_platform_command("other", "plugin:shell|open", Json{{"path", "https://a"}},
                                          no_folders());
    // A window without the grant is refused by the ACL even for an allowed target.
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), acl("plugin:shell|open"));
}

// Lays out config, data, cache and log folders under a temporary root, with local data the same as
// data and the log folder inside it. It also creates folders outside the scope and a link from
// inside data to one of them.
class FsScope : public ::testing::Test {
protected:
    void SetUp() override {
        folders.config = root / "config";
        folders.data = root / "data";
        folders.local_data = root / "data"; // one folder on this platform
        folders.cache = root / "cache";
        folders.log = root / "data" / "logs";
        for (const auto& d :
             {folders.config, folders.data, folders.cache, folders.log,
              folders.local_data / "EBWebView" / "Default", root / "outside", root / "data-evil"})
            fs::create_directories(d);
        for (const auto& f : {folders.data / "history.db", root / "outside" / "secret",
                              folders.local_data / "EBWebView" / "Default" / "Cookies"})
            std::ofstream(f) << "x";
        // The link lets a path that reads as inside the data folder lead outside it; the cases
        // below expect such a path to be refused.
        fs::create_directory_symlink(root / "outside", folders.data / "link-out");
    }

    // Calls through the main window; every refusal must carry the "forbidden path" text with the
    // path exactly as given.
    bool read_allowed(const fs::path& p) {
        auto r = check_platform_command("main", "plugin:fs|read_text_file",
                                        Json{{"path", p.string()}}, folders);
        if (!r) {
            EXPECT_EQ(r.error(), "forbidden path: " + p.string());
        }
        return r.has_value();
    }

    // folder is declared before root, so it is built first and root can take its path.
    quilm::test::TempDir folder{"access"};
    fs::path root = folder.path;
    FsScopeFolders folders;
};

TEST_F(FsScope, AllowsTheApplicationFoldersAndHonoursTheDenyList) {
    struct Case {
        fs::path path;
        bool allowed;
    };
    // A file not yet created is allowed, and so are "." and ".." steps that stay inside. A ".."
    // that leaves the folder, a sibling that only shares the prefix "data", and relative paths are
    // refused.
    const Case cases[] = {
        {folders.data / "history.db", true},
        {folders.data / "not-yet-there.json", true},
        {folders.data, true},
        {folders.data / "", true},
        {folders.config / "settings.json", true},
        {folders.cache / "a" / "b", true},
        {folders.log / "quilm.log", true},
        {folders.data / "." / "history.db", true},
        {folders.data / "logs" / ".." / "history.db", true},
        // The web views' own data, the folder itself included.
        {folders.local_data / "EBWebView" / "Default" / "Cookies", false},
        {folders.local_data / "EBWebView", false},
        {folders.data / "x" / ".." / "EBWebView" / "Default", false},
        // Escapes: "..", a symbolic link, a sibling with a common prefix, outside paths.
        {folders.data / ".." / "outside" / "secret", false},
        {folders.data / "link-out" / "secret", false},
        {root / "data-evil" / "x", false},
        {root / "outside" / "secret", false},
        {"/etc/passwd", false},
        {"history.db", false},
        {"data/history.db", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_allowed(c.path), c.allowed) << c.path;
}

// Five more path-carrying commands, sent from the second window: each is allowed inside the scope
// and refused outside it.
TEST_F(FsScope, TestsEveryFileSystemCommandThatCarriesAPath) {
    for (const char* command : {"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir",
                                "plugin:fs|read_file", "plugin:fs|read_text_file_lines"}) {
        EXPECT_TRUE(check_platform_command("record-button", command,
                                           Json{{"path", (folders.data / "f").string()}}, folders))
            << command;
        EXPECT_FALSE(check_platform_command("record-button", command, Json{{"path", "/etc/passwd"}},
                                            folders))
            << command;
    }
}

TEST_F(FsScope, FolderThatIsUnknownOrHasGlobCharactersNeverWidensTheScope) {
    // An unresolved folder must match nothing, not everything below "/".
    FsScopeFolders partial = folders;
    partial.config.clear();
    EXPECT_FALSE(check_fs_path("/etc/passwd", partial));
    // The folders still set keep working after one is cleared.
    EXPECT_TRUE(check_fs_path(folders.data / "history.db", partial));

    // Glob characters in a folder's name are taken literally.
    FsScopeFolders odd = folders;
    // Read as a glob, "d[a]ta*" would also match "dataXYZ"; taken literally it matches only this
    // folder.
    odd.data = root / "d[a]ta*";
    fs::create_directories(odd.data);
    odd.local_data = odd.data;
    EXPECT_TRUE(check_fs_path(odd.data / "x", odd));
    EXPECT_FALSE(check_fs_path(root / "dataXYZ" / "x", odd));
}
