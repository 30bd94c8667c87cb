// The key watcher for the keyboard's Fn key. Only macOS has one: here the status reports
// whether its program file is present, starting always fails, and nothing ever runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/guarded.hpp"
#include "core/process.hpp"

namespace quilm::fnwatcher {

inline constexpr const char* kOnlyOnMacos = "FnWatcher is only available on macOS";

struct FnWatcherStatus {
    bool running = false;
    bool available = false;
    std::optional<std::int64_t> last_event_time;
};

core::OrderedJson to_json(const FnWatcherStatus& status);

struct FnWatcherState {
    std::optional<std::int64_t> last_event_time;
    std::optional<core::Child> child; // the key-watcher program with its pipes
    bool running = false;
};

// The process-wide state.
core::Guarded<FnWatcherState>& fn_watcher_state();

// <resource folder>/resources/fnwatcher/FnWatcher-x64
std::filesystem::path fn_watcher_path(const std::filesystem::path& resource_dir);

std::expected<FnWatcherStatus, std::string>
get_fn_watcher_status(const std::filesystem::path& resource_dir);
std::expected<void, std::string> stop_fn_watcher();

// get_fn_watcher_status, start_fn_watcher, stop_fn_watcher, open_keyboard_settings,
// get_fn_key_usage.
void register_commands(core::CommandTable& table);

} // namespace quilm::fnwatcher
