// A program for the restart test: its first start asks the shell to restart through the
// page; the restarted process (the same process id) serves its pages again and ends.
// Each start appends "start {pid} umask {the umask it started with}" to
// $QUILM_RESTART_PROBE_LOG, and then keeps a private umask as the program does.
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"
#include "shell_harness.hpp"

int main() {
    const mode_t started = ::umask(077);
    ::umask(started);
    quilm::core::use_private_umask();
    const char* log = std::getenv("QUILM_RESTART_PROBE_LOG");
    if (!log)
        return 2;
    int starts = 0;
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            ++starts;
    }
    std::ofstream(log, std::ios::app) << fmt::format("start {} umask {:04o}\n", getpid(), started);
    if (starts == 0) {
        quilm::test::ShellRun run("restart");
        // Ends through the restart, never through the driver.
        run.run([](quilm::test::ShellRun& r) { r.wait("never", "", 1, std::chrono::seconds(30)); });
        return 3;
    }
    quilm::test::ShellRun run("hidden");
    std::optional<quilm::test::Report> hidden;
    int code = run.run([&](quilm::test::ShellRun& r) { hidden = r.wait("hidden", "main"); });
    if (hidden)
        std::ofstream(log, std::ios::app)
            << "answered " << hidden->value["version"]["value"].get<std::string>() << "\n";
    return hidden ? code : 4;
}
