/*
 * Reports and stops the process-wide Fn-key watcher state and exposes it as front-end commands.
 * One guarded lock holds that state; nothing here starts a watcher, so the status and the stop act
 * on whatever the state already holds. The status command fails with "no application handle" when
 * the invocation carries no context.
 */
#include "fnwatcher/fnwatcher.hpp"

namespace quilm::fnwatcher {

core::OrderedJson to_json(const FnWatcherStatus& status) {
    core::OrderedJson out;
    out["running"] = status.running;
    out["available"] = status.available;
    out["last_event_time"] =
        status.last_event_time ? core::OrderedJson(*status.last_event_time) : nullptr;
    return out;
}

core::Guarded<FnWatcherState>& fn_watcher_state() {
    // A function-local static is built on the first call and shared by every later caller.
    static core::Guarded<FnWatcherState> state;
    return state;
}

std::filesystem::path fn_watcher_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "resources" / "fnwatcher" / "FnWatcher-x64";
}

std::expected<FnWatcherStatus, std::string>
get_fn_watcher_status(const std::filesystem::path& resource_dir) {
    auto state = fn_watcher_state().lock();
    if (!state)
        return std::unexpected(std::string(core::kPoisonedLockText));
    FnWatcherStatus status;
    // A file or a folder at the path counts; any error counts as absent.
    std::error_code ec;
    status.available = std::filesystem::exists(fn_watcher_path(resource_dir), ec) && !ec;
    status.running = (*state)->running;
    status.last_event_time = (*state)->last_event_time;
    return status;
}

std::expected<void, std::string> stop_fn_watcher() {
    auto state = fn_watcher_state().lock();
    if (!state)
        return std::unexpected(std::string(core::kPoisonedLockText));
    // Stopping an idle watcher succeeds without touching the state.
    if (!(*state)->running)
        return {};
    (*state)->running = false;
    // Moving out of an optional leaves it holding a moved-from child, so the next line empties it;
    // the kill and the wait then run while the lock is still held.
    std::optional<core::Child> child = std::move((*state)->child);
    (*state)->child.reset();
    if (child) {
        // Failures of either are ignored; dropping the child closes its pipes.
        (void)child->kill();
        (void)child->wait();
    }
    return {};
}

void register_commands(core::CommandTable& table) {
    table.add("get_fn_watcher_status", [](const core::Invocation& call) -> core::CommandResult {
        if (!call.context())
            return std::unexpected(std::string("no application handle"));
        auto status = get_fn_watcher_status(call.context()->paths().resource_dir);
        if (!status)
            return std::unexpected(status.error());
        return to_json(*status);
    });
    table.add("start_fn_watcher", [](const core::Invocation&) -> core::CommandResult {
        return std::unexpected(std::string(kOnlyOnMacos));
    });
    table.add("stop_fn_watcher", [](const core::Invocation&) -> core::CommandResult {
        if (auto r = stop_fn_watcher(); !r)
            return std::unexpected(r.error());
        return nullptr;
    });
    table.add("open_keyboard_settings",
              [](const core::Invocation&) -> core::CommandResult { return nullptr; });
    table.add("get_fn_key_usage",
              [](const core::Invocation&) -> core::CommandResult { return nullptr; });
}

} // namespace quilm::fnwatcher
