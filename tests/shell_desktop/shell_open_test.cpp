// The shell-open service with a desktop of the test's own (its XDG folders in a temporary
// home): a default handler for https addresses and a file manager for folders, each a
// script that writes its arguments and its umask. It needs no display.
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/process.hpp"
#include "shell/desktop_services.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm;
namespace fs = std::filesystem;

namespace {

// A desktop entry for `types` whose program writes its arguments and its umask to `record`,
// made the default for them.
void add_handler(const fs::path& home, const std::string& name, const std::string& types,
                 const fs::path& record) {
    const fs::path script = home / (name + ".sh");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$(umask)\" > '"
                          << record.string() << ".part' && mv '" << record.string() << ".part' '"
                          << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home / "applications" / (name + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string()
        << " %u\nMimeType=" << types << ";\n";
    std::ofstream(home / "config" / "mimeapps.list", std::ios::app)
        << types << "=" << name << ".desktop\n";
}

// The lines of `record` once it is there; nullopt when it was not within 10 s.
std::optional<std::vector<std::string>> wait_for_record(const fs::path& record,
                                                        const bool& answered) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!answered || !fs::exists(record)) {
        if (g_get_monotonic_time() > deadline)
            return std::nullopt;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

// What shell open starts runs for the user, with the umask of the session that started the
// process; the process itself keeps its private one.
TEST(ShellOpen, TheHandlerAndTheFileManagerGetTheSessionsUmask) {
    test::TempDir home("shell-open");
    fs::create_directories(home.path / "applications");
    fs::create_directories(home.path / "config");
    std::ofstream(home.path / "config" / "mimeapps.list") << "[Default Applications]\n";
    const fs::path folder = home.path / "a folder";
    fs::create_directory(folder);
    add_handler(home.path, "quilm-test-web", "x-scheme-handler/https", home.path / "web.txt");
    add_handler(home.path, "quilm-test-files", "inode/directory", home.path / "files.txt");
    // Read once, at GLib's first use of them.
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);

    gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    const std::string folder_address = folder_uri;
    g_free(folder_uri);

    const mode_t saved = ::umask(027);
    core::use_private_umask();
    struct Case {
        const char* name;
        std::string address;
        std::string argument; // a local file's address reaches the program as its path
        fs::path record;
    } cases[] = {
        {"an https address", "https://example.com/?q=a;b&c=$(id)'x'",
         "https://example.com/?q=a;b&c=$(id)'x'", home.path / "web.txt"},
        {"a folder", folder_address, folder.string(), home.path / "files.txt"},
    };
    auto service = shell::make_shell_open_service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        core::CommandResult result;
        shell::ServiceCall call{"open",
                                {{"path", c.address}},
                                "main",
                                core::Responder([&](core::CommandResult r) {
                                    result = std::move(r);
                                    answered = true;
                                }),
                                shell::PageRef{"main", 1},
                                nullptr,
                                nullptr,
                                "plugin:shell|open"};
        service->invoke(call);
        auto lines = wait_for_record(c.record, answered);
        ASSERT_TRUE(lines) << "the handler did not write " << c.record << " within 10 s";
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*lines, (std::vector<std::string>{"1", c.argument, "0027"}));
    }
    // What the process makes itself stays private.
    const fs::path own = home.path / "own.txt";
    std::ofstream(own) << "x";
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(saved);
}
