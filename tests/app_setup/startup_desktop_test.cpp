// A start that the history ends, with the program's own set-up hook and shell under a
// private X session: the user sees the reason and the file in a message before the
// program ends with 101, no window of ours stays behind it, and the file is left as it was.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <iterator>
#include <optional>
#include <sqlite3.h>
#include <unistd.h>

#include "app/run.hpp"
#include "app/setup.hpp"
#include "core/log.hpp"
#include "manifest/app_description.hpp"
#include "shell/platform_shell.hpp"
#include "shell_harness.hpp"
#include "tests/support/message_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unwritable.hpp"

using namespace quilm;
namespace fs = std::filesystem;

namespace {

struct Dialog {
    std::string title;
    std::string text;
    std::string secondary;
    int our_windows = 0; // windows of the shell still open behind it
};

int count_our_windows() {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (g_object_get_data(G_OBJECT(w->data), "quilm-label"))
            ++count;
    g_list_free(windows);
    return count;
}

// Closes the first message dialog that shows, noting what it says and how many of our
// windows are still open behind it.
gboolean answer_dialog(gpointer data) {
    auto* seen = static_cast<std::optional<Dialog>*>(data);
    if (*seen)
        return G_SOURCE_CONTINUE;
    if (GtkMessageDialog* dialog = test::visible_message_dialog()) {
        test::ShownDialog shown = test::read_message_dialog(dialog);
        *seen = Dialog{shown.title, shown.text, shown.secondary, count_our_windows()};
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    }
    return G_SOURCE_CONTINUE;
}

// Runs the shell with `setup_app` over `root`; gives up on a dialog after 30 s.
int start(const fs::path& root, std::optional<Dialog>& seen) {
    shell::ShellConfig config;
    config.paths = core::app_paths_under(root, root / "resources");
    config.description = manifest::build_app_context(manifest::embedded_assets());
    config.setup = app::setup_app;
    config.handler = [](core::CommandCall&&) { return false; };
    guint watch = g_timeout_add(100, answer_dialog, &seen);
    guint limit = g_timeout_add_seconds(
        30,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    int code = shell::run_platform_shell(std::move(config));
    g_source_remove(watch);
    g_source_remove(limit);
    return code;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void make_history(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, text TEXT NOT NULL, "
                 "created_at INTEGER NOT NULL);"
                 "INSERT INTO transcriptions VALUES ('a', 'dictated', 1);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

} // namespace

TEST(StartupDesktop, AHistoryThatCannotBeOpenedIsShownInAMessageBeforeTheEnd) {
    quilm::test::XSession session;
    struct Case {
        const char* what;
        const char* reason;
        // Prepares the data folder; what it returns lives until the start has ended.
        std::function<std::shared_ptr<void>(const fs::path& data, const fs::path& db)> prepare;
    };
    const Case cases[] = {
        {"a damaged file", "database disk image is malformed",
         [](const fs::path&, const fs::path& db) -> std::shared_ptr<void> {
             make_history(db);
             // The schema page after the file header, overwritten.
             std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(100);
             file << std::string(400, '\x7f');
             return nullptr;
         }},
        {"a file that is no database", "file is not a database",
         [](const fs::path&, const fs::path& db) -> std::shared_ptr<void> {
             std::ofstream(db, std::ios::binary) << std::string(4096, 'q');
             return nullptr;
         }},
        {"a file locked by another program", "database is locked",
         [](const fs::path&, const fs::path& db) -> std::shared_ptr<void> {
             make_history(db);
             sqlite3* other = nullptr;
             sqlite3_open(db.c_str(), &other);
             sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             return std::shared_ptr<sqlite3>(other, sqlite3_close);
         }},
        // The web views' own folder is there from an earlier run.
        {"a folder that cannot be written, without a history yet", "unable to open database file",
         [](const fs::path& data, const fs::path&) -> std::shared_ptr<void> {
             fs::create_directories(data / manifest::kWebViewDataFolder);
             auto locked = std::make_shared<Unwritable>(data);
             EXPECT_TRUE(locked->holds());
             return locked;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir folder{"startup-desktop"};
        const fs::path& root = folder.path;
        const auto paths = core::app_paths_under(root, root / "resources");
        const fs::path db = paths.app_data_dir / "quilm.db";
        fs::create_directories(paths.app_data_dir);
        std::optional<Dialog> seen;
        int code = 0;
        std::string before, after;
        {
            auto held = c.prepare(paths.app_data_dir, db);
            before = contents(db);
            testing::internal::CaptureStderr();
            code = start(root, seen);
            std::string err = testing::internal::GetCapturedStderr();
            after = contents(db);
            EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: " +
                               std::string(c.reason)),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(code, 101);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->title, "Quilm");
        EXPECT_EQ(seen->text, "Quilm could not start");
        EXPECT_EQ(seen->secondary, std::string(c.reason) + ": " + db.string());
        EXPECT_EQ(seen->our_windows, 0);
        EXPECT_TRUE(before == after);
    }
}

// A data folder that fails the check (a link in its place that another user made): the
// start ends with exit 1 before any window, the user sees the folder and why in a
// message, and the folder the link names is left as it was.
TEST(StartupDesktop, ADataFolderThatFailsTheCheckIsShownInAMessageAndNeverUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a link of another user's needs root";
    quilm::test::XSession session;
    const test::TempDir folder{"startup-desktop"};
    const fs::path planted = folder.path / "planted";
    const fs::path data = folder.path / "com.norvalstead.quilm";
    fs::create_directories(planted);
    fs::create_directory_symlink(planted, data);
    ASSERT_EQ(::lchown(data.c_str(), 64201, 64201), 0);
    ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
    std::optional<Dialog> seen;
    guint watch = g_timeout_add(100, answer_dialog, &seen);
    bool shell_ran = false;
    testing::internal::CaptureStderr();
    const int code = app::run({nullptr, [&](shell::ShellConfig) {
                                   shell_ran = true;
                                   return 0;
                               }});
    const std::string err = testing::internal::GetCapturedStderr();
    g_source_remove(watch);
    ::unsetenv("XDG_DATA_HOME");
    core::configure_logging({});
    const std::string why = "The data folder " + data.string() +
                            " cannot be used: Too many levels of symbolic links (os error 40)";
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(shell_ran);
    EXPECT_NE(err.find("error while running the application: the data folder " + data.string() +
                       " cannot be used: Too many levels of symbolic links (os error 40)\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title, "Quilm");
    EXPECT_EQ(seen->text, "Quilm could not start");
    EXPECT_EQ(seen->secondary, why);
    EXPECT_TRUE(fs::is_empty(planted));
}
