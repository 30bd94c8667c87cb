// Operating-system permissions. On this platform none needs a grant: every command
// answers a fixed PermissionStatus and opens nothing.
#pragma once

#include <optional>
#include <string>

#include "core/command.hpp"

namespace quilm::permissions {

struct PermissionStatus {
    std::string status; // "not-applicable" or "not-determined"
    std::string permission_type;
    std::optional<bool> prompt_shown;
    std::optional<std::string> error;
};

// Keys in declared order; absent values are null.
core::OrderedJson to_json(const PermissionStatus& status);

PermissionStatus microphone_permission_status();
PermissionStatus accessibility_permission_status();

// check_/request_microphone_permission, open_microphone_settings,
// check_/request_accessibility_permission, open_accessibility_settings,
// probe_fn_watcher_permission.
void register_commands(core::CommandTable& table);

} // namespace quilm::permissions
