// The web-view shell as the rest of the program sees it: windows found by label, the
// default window icon, events to the front end, application-wide state kept by type,
// the per-user folders, the save dialog and exit. The GTK implementation lives in
// *_linux.cpp files; a fake serves the tests.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json_read.hpp"
#include "core/paths.hpp"

namespace quilm::shell {

using Status = std::expected<void, std::string>;

struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_position(LogicalPosition position) = 0;
    virtual Status set_icon(const Icon& icon) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialogOptions {
    std::string title;
    std::string default_file_name;
    std::vector<FileFilter> filters;
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual Window* find_window(std::string_view label) = 0;
    virtual std::optional<Icon> default_window_icon() const = 0;
    // Sends an event with a JSON payload to the listeners of every window.
    virtual void emit_to_front_end(std::string_view event, const core::OrderedJson& payload) = 0;
    virtual const core::AppPaths& paths() const = 0;
    // Modal save dialog; nullopt when the user cancels. Blocks the calling worker while
    // the dialog runs on the main loop.
    virtual std::optional<std::filesystem::path>
    ask_save_path(const SaveDialogOptions& options) = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit_app(int code) = 0;
    // Ends the event loop and starts, in this process, the executable at the path the
    // program was started from (after an update, the new program).
    virtual void restart_app() = 0;

    // Application-wide state kept by type.
    template <class T> void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T> std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::any> state_;
};

} // namespace quilm::shell
