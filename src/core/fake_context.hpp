// A command context for tests: fixed folders, and the events and save dialogs asked of
// it recorded. FakeContextOf<Base> gives any interface built on CommandContext (the
// shell's) the same recording.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/command_context.hpp"

namespace quilm::core {

template <class Base> class FakeContextOf : public Base {
public:
    explicit FakeContextOf(AppPaths paths) : paths_(std::move(paths)) {}

    const AppPaths& paths() const override { return paths_; }
    void emit_to_front_end(std::string_view event, const OrderedJson& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    std::optional<std::filesystem::path> ask_save_path(const SaveDialogOptions& options) override {
        std::lock_guard lock(mutex_);
        dialogs.push_back(options);
        return save_answer;
    }

    std::vector<std::pair<std::string, OrderedJson>> events;
    std::vector<SaveDialogOptions> dialogs;
    std::optional<std::filesystem::path> save_answer; // the dialog's answer; nullopt cancels

private:
    std::mutex mutex_;
    AppPaths paths_;
};

using FakeContext = FakeContextOf<CommandContext>;

} // namespace quilm::core
