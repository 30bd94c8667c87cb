// The child processes of this test process, found by their command name in /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace quilm::test {

// Child processes of this one whose command name (at most 15 characters, as the kernel
// keeps it) is `name`.
inline std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // One line. Read through the stream, the file of a process that has ended meanwhile
        // (its read fails with ESRCH) gives an empty line; read straight from the stream's
        // buffer, as an istreambuf_iterator does, it throws and ends the whole run.
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

} // namespace quilm::test
