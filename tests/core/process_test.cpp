// The child-process layer against real programs (coreutils and sh serve as test
// children).
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

using quilm::core::Child;
using quilm::core::ProcessCommand;
using quilm::core::run_process_to_completion;
using quilm::core::Stdio;

// stdin comes from the null device and both output streams are piped back, so
// run_process_to_completion fills stdout_bytes and stderr_bytes.
ProcessCommand captured(const char* program) {
    ProcessCommand c(program);
    c.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
    return c;
}

// Only this helper uses a shell; every other command passes its arguments straight to the program.
ProcessCommand sh(const char* script) {
    auto c = captured("/bin/sh");
    c.arg("-c").arg(script);
    return c;
}

TEST(Process, ArgumentsArriveExactlyWithoutAShell) {
    // printf reuses "%s|" for each argument, so the bars show each one's exact bytes. The embedded
    // space, the empty argument, the unexpanded shell characters and the non-UTF-8 path bytes all
    // arrive unchanged.
    auto c = captured("/usr/bin/printf");
    c.arg("%s|")
        .arg("a b")
        .arg("")
        .arg("\"q\" $HOME; `x` *")
        .arg(std::filesystem::path("\xff\xfe.wav"));
    auto out = run_process_to_completion(c);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes, "a b||\"q\" $HOME; `x` *|\xff\xfe.wav|");
}

TEST(Process, BareNameIsFoundOnPathAndMissingProgramGivesOsError) {
    auto found = run_process_to_completion(captured("true"));
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->status.success());

    // A failed start is an error string holding the OS message and errno, not an exit status.
    auto missing = run_process_to_completion(captured("/nonexistent/whisper-cli"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, ExitCodeAndDeathBySignal) {
    auto code = run_process_to_completion(sh("echo oops >&2; exit 3"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->status.code, 3);
    EXPECT_FALSE(code->status.success());
    EXPECT_EQ(code->stderr_bytes, "oops\n");

    // The shell kills itself, so the status has no code, carries signal 9, and
    // describe_exit_status names the signal.
    auto killed = run_process_to_completion(sh("kill -9 $$"));
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->status.code.has_value());
    EXPECT_EQ(killed->status.signal, SIGKILL);
    EXPECT_FALSE(killed->status.success());
    EXPECT_EQ(quilm::core::describe_exit_status(killed->status), "killed by signal 9 (SIGKILL)");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, on standard error first, then standard output.
    auto out = run_process_to_completion(
        sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1500000 /dev/zero | tr '\\0' o"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stderr_bytes, std::string(1000000, 'e'));
    EXPECT_EQ(out->stdout_bytes, std::string(1500000, 'o'));
}

TEST(Process, StandardInputIsTheNullDevice) {
    // cat reads stdin until end of file; with the null device it sees the end at once and exits
    // with nothing written.
    auto out = run_process_to_completion(captured("cat"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(Process, KillEndsARunningChildAndWaitReapsIt) {
    ProcessCommand c("sleep");
    c.arg("30");
    auto child = Child::start(c);
    ASSERT_TRUE(child) << child.error();
    // While the child runs, try_wait succeeds but holds an empty optional.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Once reaped, a second kill and wait are harmless and give the same status.
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(Process, ReadsLinesWithAndWithoutLineBreaks) {
    auto c = sh("printf 'one\\r\\ntwo\\n\\nthree'");
    c.stderr_mode(Stdio::Null);
    auto child = Child::start(c);
    ASSERT_TRUE(child);
    // The stdout pipe is handed over only once, so a second take gives nothing.
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    EXPECT_FALSE(child->take_stdout());
    std::vector<std::string> lines;
    for (;;) {
        // read_line gives an error, an empty optional at end of stream, or a line with its \n and
        // any preceding \r removed. A final unterminated "three" is still returned, and an empty
        // line comes back as "".
        auto line = out->read_line();
        ASSERT_TRUE(line) << line.error();
        if (!*line)
            break;
        lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_TRUE(child->wait()->success());
}

// Pipes are close-on-exec: a long-running child started while other children's pipes are
// open must not hold their write ends, or reading those children's output to the end
// would wait for it (and the sleepers would have ended by the time it returned).
TEST(Process, PipesDoNotLeakIntoConcurrentChildren) {
    std::vector<Child> sleepers;
    std::mutex sleepers_mutex;
    std::atomic<bool> all_ok{true};
    std::vector<std::thread> threads;
    // 4 threads times 15 rounds make the 60 sleepers, each started while other threads' echo pipes
    // may be open.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                ProcessCommand s("sleep");
                s.arg("10");
                if (auto child = Child::start(s)) {
                    std::lock_guard lock(sleepers_mutex);
                    sleepers.push_back(std::move(*child));
                }
                auto out = run_process_to_completion(captured("echo").arg("x"));
                if (!out || out->stdout_bytes != "x\n")
                    all_ok = false;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(all_ok);
    // Every output was read to its end while every sleeper still ran.
    ASSERT_EQ(sleepers.size(), 60u);
    for (auto& s : sleepers) {
        auto st = s.try_wait();
        ASSERT_TRUE(st);
        EXPECT_FALSE(st->has_value());
    }
    sleepers.clear(); // killed and reaped by their destructors
}

// How the Microsoft C runtime splits a command line (the rules CommandLineToArgvW follows
// for arguments after the program name).
std::vector<std::wstring> parse_windows_arguments(const std::wstring& line) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i == line.size())
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            std::size_t backslashes = 0;
            // Backslashes count only before a quote: 2n of them yield n backslashes and the quote
            // toggles quoting, while 2n+1 yield n backslashes and a literal quote. For example,
            // a\\\"b gives a, one backslash, a quote, then b.
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2) {
                    arg.push_back(L'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quote are kept as written.
                arg.append(backslashes, L'\\');
                if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t')))
                    arg.push_back(line[i++]);
            }
        }
        // A token that began is pushed even when empty, which is how "" becomes an empty argument.
        args.push_back(arg);
    }
    return args;
}

TEST(Process, WindowsArgumentQuotingRoundTrips) {
    const std::vector<std::wstring> args = {L"-m",
                                            L"C:\\Program Files\\Quilm\\model.bin",
                                            L"",
                                            L"plain",
                                            L"say \"hi\"",
                                            L"trailing\\",
                                            L"two words\\",
                                            L"\\\\server\\share\\x.wav",
                                            L"a\\\\\"b",
                                            L"\t",
                                            L"\"",
                                            L"x\\y z\\\\"};
    std::wstring line;
    for (const auto& a : args)
        quilm::core::append_windows_argument(line, a);
    // The round trip holds only if append_windows_argument quotes and escapes whatever the parser
    // would split or change: an empty value, a tab, a bare quote, and trailing backslashes.
    EXPECT_EQ(parse_windows_arguments(line), args);

    std::wstring simple;
    quilm::core::append_windows_argument(simple, L"-nt");
    quilm::core::append_windows_argument(simple, L"C:\\a b\\");
    // "-nt" has no space or quote and goes bare. "C:\a b\" is quoted for its space, and its
    // trailing backslash is doubled so it does not escape the closing quote; arguments are joined
    // by one space.
    EXPECT_EQ(simple, L"-nt \"C:\\a b\\\\\"");
}

} // namespace
