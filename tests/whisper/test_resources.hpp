// A resource folder of a test's own: resources/whisper/bin/linux-x64/whisper-cli (the
// fake recogniser, or the real one the set-up built) and, when asked for, the fixture
// vocabulary-only model under the real model's file name. Removed with the object.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wav_read.hpp"

namespace quilm::testing {

namespace fs = std::filesystem;

struct TestResources {
    enum class Recogniser { Fake, Real, None };

    explicit TestResources(Recogniser recogniser = Recogniser::Fake, bool with_model = true) {
        paths = core::app_paths_under(root / "data", root / "exe");
        paths.local_data_dir = root / "local" / core::kAppIdentifier;
        fs::create_directories(bin_dir());
        fs::create_directories(model().parent_path());
        if (recogniser == Recogniser::Fake)
            fs::copy_file(QUILM_FAKE_WHISPER_CLI, binary());
        else if (recogniser == Recogniser::Real)
            fs::copy_file(fs::path(QUILM_WHISPER_BIN_DIR) / "whisper-cli", binary());
        if (with_model)
            fs::copy_file(fs::path(QUILM_FIXTURES_DIR) / "for-tests-ggml-tiny.en.bin", model());
    }
    TestResources(const TestResources&) = delete;
    TestResources& operator=(const TestResources&) = delete;

    fs::path bin_dir() const {
        return paths.resource_dir / "resources" / "whisper" / "bin" / "linux-x64";
    }
    fs::path binary() const { return bin_dir() / "whisper-cli"; }
    fs::path model() const {
        return paths.resource_dir / "resources" / "whisper" / "models" / "ggml-tiny.en-q5_0.bin";
    }
    fs::path recorder() const { return paths.app_data_dir / "mic-recorder"; }

    // What the fake recogniser does: {"default": {...}, "chunks": {"0": {...}}}.
    void plan(const nlohmann::json& plan) const {
        std::ofstream(bin_dir() / "fake-whisper.json") << plan.dump();
    }
    // The chunk files ("{id}-{index:04}") the fake recogniser was started on, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> stems;
        std::ifstream in(bin_dir() / "fake-whisper-calls.log");
        std::string line;
        while (std::getline(in, line))
            stems.push_back(line);
        return stems;
    }
    // Files left in the recorder folder.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(recorder(), ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path());
        return files;
    }

    test::TempDir folder{"res"};
    fs::path root = folder.path;
    core::AppPaths paths;
};

// Every log record while it lives, as "LEVEL target message".
struct LogCapture {
    LogCapture() {
        core::set_log_observer(
            [this](core::Level level, std::string_view target, std::string_view message) {
                std::lock_guard lock(mutex);
                lines.push_back(std::string(core::level_word(level)) + " " + std::string(target) +
                                " " + std::string(message));
            });
    }
    ~LogCapture() { core::set_log_observer(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool has_prefix(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Polls until the condition holds; false after `limit` (a test then fails instead of
// hanging).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quilm::testing
