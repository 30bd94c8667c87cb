// A stand-in for whisper-cli in tests. It accepts only the command line the program
// uses (-m <model> -f <wav> -bs 1 -bo 1 -nf -l en -nt), checks that the model exists and
// that the WAV file has a 44-byte 16-bit mono PCM header matching its length, writes log
// lines to standard error as the real one does, and then behaves as the test asked in
// "fake-whisper.json" beside it (the folder of argv[0]), keyed by the file name's stem
// "{id}-{index:04}" or else by the chunk index taken from it:
//   {"default": {...}, "chunks": {"1": {...}, "rec-0002": {...}}}
// with the fields "text" (printed on standard output), "exit" (exit code), "stderr"
// (extra text on standard error), "stderr_hex" (bytes in hexadecimal, for bytes that are
// not UTF-8), "stderr_bytes" (that many bytes of noise on standard error first),
// "stdout_bytes" (that many bytes of text on standard output first), "quiet" (no log
// lines on standard error), "gate" (a file path: it waits until that file exists, at most
// 60 s, then fails with exit code 124), "signal" (ends itself with that signal), "hang"
// (never answers) and "child" (first starts a child of its own that keeps standard output
// and error open and never ends; its process id is appended to
// "fake-whisper-children.log"). Every run appends "{id}-{index:04}" to
// "fake-whisper-calls.log" beside it.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

// The header problem, or empty when the file is a 16-bit mono PCM WAV as written.
std::string check_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    if (b.size() < 44)
        return "shorter than a header";
    if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return "not RIFF/WAVE";
    if (le32(b, 4) != b.size() - 8)
        return "RIFF size does not match the file";
    if (b.compare(12, 4, "fmt ") != 0 || le32(b, 16) != 16)
        return "no 16-byte fmt chunk";
    if (le16(b, 20) != 1 || le16(b, 22) != 1 || le16(b, 34) != 16)
        return "not 16-bit mono PCM";
    std::uint32_t rate = le32(b, 24);
    if (rate == 0 || le32(b, 28) != rate * 2 || le16(b, 32) != 2)
        return "inconsistent rate fields";
    if (b.compare(36, 4, "data") != 0 || le32(b, 40) != b.size() - 44)
        return "data size does not match the file";
    return {};
}

// "{id}-{index:04}.wav" gives index; anything else gives -1.
long chunk_index(const fs::path& wav) {
    std::string stem = wav.stem().string();
    auto dash = stem.rfind('-');
    if (dash == std::string::npos || dash + 1 == stem.size())
        return -1;
    try {
        return std::stol(stem.substr(dash + 1));
    } catch (...) {
        return -1;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<std::string> tail = {"-bs", "1", "-bo", "1", "-nf", "-l", "en", "-nt"};
    if (args.size() != 12 || args[0] != "-m" || args[2] != "-f" ||
        std::vector<std::string>(args.begin() + 4, args.end()) != tail) {
        std::cerr << "fake-whisper: unexpected command line:";
        for (const auto& a : args)
            std::cerr << " [" << a << "]";
        std::cerr << "\n";
        return 2;
    }
    const fs::path model = args[1];
    const fs::path wav = args[3];
    if (!fs::is_regular_file(model)) {
        std::cerr << "error: failed to open model '" << model.string() << "'\n";
        return 3;
    }
    if (auto problem = check_wav(wav); !problem.empty()) {
        std::cerr << "error: bad WAV file '" << wav.string() << "': " << problem << "\n";
        return 4;
    }

    const fs::path dir = fs::path(argv[0]).parent_path();
    const long index = chunk_index(wav);
    std::ofstream(dir / "fake-whisper-calls.log", std::ios::app) << wav.stem().string() << "\n";

    nlohmann::json plan = nlohmann::json::object();
    if (std::ifstream in(dir / "fake-whisper.json"); in) {
        nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
        if (config.is_object()) {
            plan = config.value("default", nlohmann::json::object());
            auto chunks = config.value("chunks", nlohmann::json::object());
            if (auto it = chunks.find(wav.stem().string()); it != chunks.end())
                plan.update(*it);
            else if (auto by_index = chunks.find(std::to_string(index)); by_index != chunks.end())
                plan.update(*by_index);
        }
    }

    const bool quiet = plan.value("quiet", false);
    if (!quiet)
        std::cerr << "whisper_init_from_file_with_params_no_state: loading model (fake)\n"
                  << "system_info: n_threads = 4 (fake)\n";
    if (auto noise = plan.value("stderr_bytes", 0); noise > 0)
        std::cerr << std::string(static_cast<std::size_t>(noise), 'n') << "\n";
    if (auto text = plan.value("stdout_bytes", 0); text > 0) {
        std::cout << std::string(static_cast<std::size_t>(text), 't');
        std::cout.flush();
    }
    // Waiting ends when the test process that started us is gone, so a failed test never
    // leaves a fake behind.
    const pid_t parent = ::getppid();
    if (plan.value("child", false)) {
        std::cout.flush();
        std::cerr.flush();
        const pid_t child = ::fork();
        if (child == 0) {
            // Ends by itself a minute after the test is gone (it outlives its parent on
            // purpose).
            const pid_t test = parent;
            for (int i = 0; ::kill(test, 0) == 0 || i < 12000; ++i)
                ::usleep(5000);
            ::_exit(0);
        }
        std::ofstream(dir / "fake-whisper-children.log", std::ios::app) << child << "\n";
    }
    auto wait_while = [&](auto condition) {
        while (condition()) {
            if (::getppid() != parent)
                std::exit(125);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    if (plan.value("hang", false))
        wait_while([] { return true; });
    if (auto gate = plan.value("gate", std::string()); !gate.empty()) {
        // A test that failed before it opened the gate ends in a failure, not a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        wait_while([&] {
            if (std::chrono::steady_clock::now() < deadline)
                return !fs::exists(gate);
            std::cerr << "fake whisper-cli: the gate " << gate << " did not open within 60 s\n";
            std::exit(124);
        });
    }
    if (auto sig = plan.value("signal", 0); sig > 0)
        std::raise(sig);
    std::cout << plan.value("text", std::string());
    std::cout.flush();
    std::cerr << plan.value("stderr", std::string());
    const std::string hex = plan.value("stderr_hex", std::string());
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        std::cerr << static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (!quiet)
        std::cerr << "whisper_print_timings:    total time = 1.00 ms (fake)\n";
    return plan.value("exit", 0);
}
