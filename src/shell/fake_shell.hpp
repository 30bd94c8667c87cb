// A shell without a display for tests: windows record what was asked of them and can
// be told to fail.
#pragma once

#include <map>
#include <vector>

#include "shell/shell.hpp"

namespace quilm::shell {

class FakeWindow : public Window {
public:
    explicit FakeWindow(std::string label, bool visible = false)
        : visible(visible), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    Status show() override {
        return step("show", [&] { visible = true; });
    }
    Status hide() override {
        return step("hide", [&] { visible = false; });
    }
    Status unminimize() override {
        return step("unminimize", [] {});
    }
    Status set_focus() override {
        return step("set_focus", [] {});
    }
    Status set_position(LogicalPosition p) override {
        return step("set_position", [&] { position = p; });
    }
    Status set_icon(const Icon& i) override {
        return step("set_icon", [&] { icon = i; });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override {
        calls.push_back("current_monitor");
        if (auto it = failures.find("current_monitor"); it != failures.end())
            return std::unexpected(it->second);
        return monitor;
    }

    std::vector<std::string> calls;
    std::map<std::string, std::string> failures; // call name -> error text
    bool visible;
    std::optional<LogicalPosition> position;
    std::optional<Icon> icon;
    std::optional<Monitor> monitor;

private:
    template <class F> Status step(const char* name, F apply) {
        calls.push_back(name);
        if (auto it = failures.find(name); it != failures.end())
            return std::unexpected(it->second);
        apply();
        return {};
    }
    std::string label_;
};

class FakeShell : public Shell {
public:
    explicit FakeShell(core::AppPaths paths) : paths_(std::move(paths)) {}

    FakeWindow& add_window(const std::string& label, bool visible = false) {
        auto& w = windows_[label];
        w = std::make_unique<FakeWindow>(label, visible);
        return *w;
    }

    Window* find_window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }
    std::optional<Icon> default_window_icon() const override { return icon; }
    void emit_to_front_end(std::string_view event, const core::OrderedJson& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    const core::AppPaths& paths() const override { return paths_; }
    std::optional<std::filesystem::path> ask_save_path(const SaveDialogOptions& options) override {
        std::lock_guard lock(mutex_);
        dialogs.push_back(options);
        return save_answer;
    }
    void exit_app(int code) override { exit_code = code; }
    void restart_app() override { restarted = true; }

    std::optional<Icon> icon;
    std::vector<std::pair<std::string, core::OrderedJson>> events;
    std::vector<SaveDialogOptions> dialogs;
    std::optional<std::filesystem::path> save_answer;
    std::optional<int> exit_code;
    bool restarted = false;

private:
    std::mutex mutex_;
    core::AppPaths paths_;
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

} // namespace quilm::shell
