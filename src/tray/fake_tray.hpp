// A tray without a display for tests: it records what it was given and can be told to
// fail; the builder keeps the configuration so a test can click the menu and the icon.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray.hpp"

namespace quilm::tray {

struct FakeTrayRecord {
    std::vector<std::string> tooltips;
    std::vector<core::Icon> icons;
    std::map<std::string, std::string> failures; // "set_tooltip" / "set_icon" -> text
};

class FakeTray : public TrayHandle {
public:
    explicit FakeTray(std::shared_ptr<FakeTrayRecord> record) : record_(std::move(record)) {}

    shell::Status set_tooltip(const std::string& text) override {
        if (auto it = record_->failures.find("set_tooltip"); it != record_->failures.end())
            return std::unexpected(it->second);
        record_->tooltips.push_back(text);
        return {};
    }
    shell::Status set_icon(const core::Icon& icon) override {
        if (auto it = record_->failures.find("set_icon"); it != record_->failures.end())
            return std::unexpected(it->second);
        record_->icons.push_back(icon);
        return {};
    }

private:
    std::shared_ptr<FakeTrayRecord> record_;
};

struct FakeTrayBuilder {
    std::shared_ptr<FakeTrayRecord> record = std::make_shared<FakeTrayRecord>();
    std::shared_ptr<std::optional<TrayConfig>> config =
        std::make_shared<std::optional<TrayConfig>>();
    std::optional<std::string> failure; // the build fails with this text
    std::shared_ptr<int> builds = std::make_shared<int>(0);

    TrayBuilder builder() const {
        return [record = record, config = config, failure = failure, builds = builds](
                   TrayConfig c) -> std::expected<std::unique_ptr<TrayHandle>, std::string> {
            ++*builds;
            if (failure)
                return std::unexpected(*failure);
            *config = std::move(c);
            return std::make_unique<FakeTray>(record);
        };
    }
};

} // namespace quilm::tray
