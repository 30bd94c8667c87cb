/*
 * Registers the seven permission commands, each answering a fixed PermissionStatus turned into
 * ordered JSON; no operating-system permission is queried. `fixed` wraps a status function as a
 * command body that ignores its invocation, and the check and request commands of one permission
 * share a function, so both always answer alike.
 */
#include "permissions/permissions.hpp"

namespace quilm::permissions {

namespace {

core::CommandBody fixed(PermissionStatus (*status)()) {
    return [status](const core::Invocation&) -> core::CommandResult { return to_json(status()); };
}

// The microphone is granted to the web view when recording starts, so there is no
// settings page to open.
PermissionStatus microphone_settings_status() {
    // Unlike the other statuses, prompt_shown is false rather than absent and error carries text,
    // so this JSON holds false and a string where the others hold null.
    return {"not-determined", "microphone", false,
            "Microphone permission is requested when recording starts"};
}

PermissionStatus accessibility_settings_status() {
    return {"not-applicable", "input-monitoring", false, std::nullopt};
}

PermissionStatus fn_watcher_permission_status() {
    return {"not-applicable", "input-monitoring", std::nullopt, std::nullopt};
}

} // namespace

core::OrderedJson to_json(const PermissionStatus& status) {
    core::OrderedJson out;
    out["status"] = status.status;
    out["permission_type"] = status.permission_type;
    // Absent optionals become null rather than missing keys, so every answer has all four keys in
    // this order.
    out["prompt_shown"] = status.prompt_shown ? core::OrderedJson(*status.prompt_shown) : nullptr;
    out["error"] = status.error ? core::OrderedJson(*status.error) : nullptr;
    return out;
}

PermissionStatus microphone_permission_status() {
    return {"not-applicable", "microphone", std::nullopt, std::nullopt};
}

PermissionStatus accessibility_permission_status() {
    return {"not-applicable", "accessibility", std::nullopt, std::nullopt};
}

void register_commands(core::CommandTable& table) {
    table.add("check_microphone_permission", fixed(microphone_permission_status));
    table.add("request_microphone_permission", fixed(microphone_permission_status));
    table.add("open_microphone_settings", fixed(microphone_settings_status));
    table.add("check_accessibility_permission", fixed(accessibility_permission_status));
    table.add("request_accessibility_permission", fixed(accessibility_permission_status));
    table.add("open_accessibility_settings", fixed(accessibility_settings_status));
    table.add("probe_fn_watcher_permission", fixed(fn_watcher_permission_status));
}

} // namespace quilm::permissions
