// What a command body may ask of the program around it: the per-user folders, events to
// the front end, the save dialog and application-wide state kept by type. The shell
// provides it; core/fake_context.hpp serves the tests.
#pragma once

#include <any>
#include <filesystem>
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

namespace quilm::core {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialogOptions {
    std::string title;
    std::string default_file_name;
    std::vector<FileFilter> filters;
};

class CommandContext {
public:
    virtual ~CommandContext() = default;

    virtual const AppPaths& paths() const = 0;
    // Sends an event with a JSON payload to the listeners of every window.
    virtual void emit_to_front_end(std::string_view event, const OrderedJson& payload) = 0;
    // Modal save dialog; nullopt when the user cancels. Blocks the calling worker while
    // the dialog runs on the main loop.
    virtual std::optional<std::filesystem::path>
    ask_save_path(const SaveDialogOptions& options) = 0;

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

} // namespace quilm::core
