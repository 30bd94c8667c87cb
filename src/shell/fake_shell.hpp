// A shell without a display for tests: windows record what was asked of them and can
// be told to fail; the events and save dialogs are recorded as by core::FakeContext.
#pragma once

#include <map>
#include <vector>

#include "core/fake_context.hpp"
#include "shell/shell.hpp"

namespace quilm::shell {

// Each call is recorded by name in `calls` before anything else, even when it fails. A name found
// in `failures` makes that call return its error text and leaves the window's state unchanged.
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
    Status set_icon(const core::Icon& i) override {
        return step("set_icon", [&] { icon = i; });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override {
        calls.push_back("current_monitor");
        if (auto it = failures.find("current_monitor"); it != failures.end())
            return std::unexpected(it->second);
        // The monitor the test set, where nullopt stands for no monitor.
        return monitor;
    }

    std::vector<std::string> calls;
    std::map<std::string, std::string> failures; // call name -> error text
    bool visible;
    std::optional<LogicalPosition> position;
    std::optional<core::Icon> icon;
    std::optional<Monitor> monitor;

private:
    // The failure check comes before `apply`, so a failed show leaves `visible` as it was.
    template <class F> Status step(const char* name, F apply) {
        calls.push_back(name);
        if (auto it = failures.find(name); it != failures.end())
            return std::unexpected(it->second);
        apply();
        return {};
    }
    std::string label_;
};

class FakeShell : public core::FakeContextOf<Shell> {
public:
    using FakeContextOf::FakeContextOf;

    // A label added again replaces the earlier window, so references to the old one dangle.
    FakeWindow& add_window(const std::string& label, bool visible = false) {
        auto& w = windows_[label];
        w = std::make_unique<FakeWindow>(label, visible);
        return *w;
    }

    // An unknown label gives nullptr.
    Window* find_window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }
    std::optional<core::Icon> default_window_icon() const override { return icon; }
    // exit_app and restart_app only record the request, so a test can check it without anything
    // stopping.
    void exit_app(int code) override { exit_code = code; }
    void restart_app() override { restarted = true; }

    std::optional<core::Icon> icon;
    std::optional<int> exit_code;
    bool restarted = false;

private:
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

} // namespace quilm::shell
